#pragma once

#include "gui/Palette.h"
#include "gui/Settings.h"

#include <juce_gui_basics/juce_gui_basics.h>

// How big and in which colours the windows are drawn, as the user chose and
// the settings keep: zoom in, out and back to 100 % (Ctrl +, Ctrl -, Ctrl 0),
// and the palette.
namespace appearance
{
// 100 % and the steps between 50 % and 300 %.
inline constexpr float kZoomSteps[] = { 0.5f, 0.67f, 0.75f, 0.8f, 0.9f, 1.0f, 1.1f, 1.25f, 1.5f, 1.75f, 2.0f, 2.5f, 3.0f };

float nextZoomIn (float zoom);
float nextZoomOut (float zoom);
// The zoom kept in the settings; 1 when none was, or one out of range.
float keptZoom (const KeltoSettings& settings);

// Each scales every window of the program, dialogs too, and keeps the zoom.
// False when the settings file could not be written (the zoom still changes).
bool zoomIn (KeltoSettings& settings);
bool zoomOut (KeltoSettings& settings);
bool resetZoom (KeltoSettings& settings);
bool setZoom (KeltoSettings& settings, float zoom);
// Scales the windows without keeping it.
void applyZoom (float zoom);
float currentZoom();

// Ctrl + (or Ctrl =), Ctrl - and Ctrl 0: done and true; any other key false.
bool handleZoomKey (const juce::KeyPress& key, KeltoSettings& settings);

enum class PaletteChoice
{
    dark,
    light,
    highContrast,
    system // light or dark as the system's dark mode is, where JUCE can read it
};

juce::String paletteName (PaletteChoice choice); // as kept in the settings
juce::String paletteMenuText (PaletteChoice choice);
PaletteChoice keptPalette (const KeltoSettings& settings); // dark when none was
palette::Scheme schemeFor (PaletteChoice choice, bool systemIsDark);
// Makes the kept choice the palette of the windows made from now on.
void applyKeptPalette (const KeltoSettings& settings);
bool choosePalette (KeltoSettings& settings, PaletteChoice choice);
} // namespace appearance
