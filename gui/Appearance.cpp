/*
 * Moves the zoom along the steps of kZoomSteps and maps the stored palette name to a colour
 * scheme. The current zoom is the desktop's global scale factor, with no copy here, so each step
 * starts from what is on screen. A zoom change is applied first and stored after; choosePalette
 * only stores, and the choice takes effect through applyKeptPalette.
 */
#include "gui/Appearance.h"

#include <cmath>

namespace appearance
{
namespace
{
const juce::String kZoom { "zoom" };
const juce::String kPalette { "palette" };
// keptPalette searches this list, so a choice missing from it could be stored but would be read
// back as dark.
constexpr PaletteChoice kChoices[] = { PaletteChoice::dark, PaletteChoice::light, PaletteChoice::highContrast, PaletteChoice::system };

// Half of the last decimal that setZoom stores. A factor of 0.6699 counts as the step 0.67, so
// zooming in goes on to 0.75 instead of to 0.67.
bool isStep (float zoom, float step) { return std::abs (zoom - step) < 0.005f; }
} // namespace

// A zoom between steps goes to the next one up, 0.7 to 0.75; from the top step on, the result
// stays 3.0.
float nextZoomIn (float zoom)
{
    for (auto step : kZoomSteps)
        if (step > zoom && ! isStep (zoom, step))
            return step;
    return kZoomSteps[std::size (kZoomSteps) - 1];
}

// Searches from the largest step down, so 0.7 gives 0.67; from the lowest step on, the result
// stays 0.5.
float nextZoomOut (float zoom)
{
    for (auto it = std::rbegin (kZoomSteps); it != std::rend (kZoomSteps); ++it)
        if (*it < zoom && ! isStep (zoom, *it))
            return *it;
    return kZoomSteps[0];
}

float keptZoom (const KeltoSettings& settings)
{
    const auto text = settings.appearanceValue (kZoom);
    const auto zoom = text.getFloatValue();
    // getFloatValue alone would read "1.5x" as 1.5, hence the test of the characters. A value
    // between steps, such as 1.2, is accepted.
    if (text.isEmpty() || ! text.containsOnly ("0123456789.") || zoom < kZoomSteps[0] - 0.005f
        || zoom > kZoomSteps[std::size (kZoomSteps) - 1] + 0.005f)
        return 1.0f;
    return zoom;
}

void applyZoom (float zoom)
{
    juce::Desktop::getInstance().setGlobalScaleFactor (zoom);
}

float currentZoom()
{
    return juce::Desktop::getInstance().getGlobalScaleFactor();
}

bool setZoom (KeltoSettings& settings, float zoom)
{
    applyZoom (zoom);
    // Two decimals hold every step exactly as listed, 0.67 and 1.25 included.
    return settings.rememberAppearance (kZoom, juce::String (zoom, 2));
}

bool zoomIn (KeltoSettings& settings) { return setZoom (settings, nextZoomIn (currentZoom())); }
bool zoomOut (KeltoSettings& settings) { return setZoom (settings, nextZoomOut (currentZoom())); }
bool resetZoom (KeltoSettings& settings) { return setZoom (settings, 1.0f); }

bool handleZoomKey (const juce::KeyPress& key, KeltoSettings& settings)
{
    const auto mods = key.getModifiers();
    // Alt is left out because Windows reports AltGr as Ctrl with Alt, and AltGr types characters
    // on many layouts.
    if (! mods.isCommandDown() || mods.isAltDown())
        return false;
    // '+' is Shift '=' on most layouts; the keypad's keys too.
    const auto code = key.getKeyCode();
    const auto character = key.getTextCharacter();
    if (code == '=' || code == '+' || character == '+' || character == '=' || code == juce::KeyPress::numberPadAdd)
        zoomIn (settings);
    else if (code == '-' || character == '-' || code == juce::KeyPress::numberPadSubtract)
        zoomOut (settings);
    else if (code == '0' || code == juce::KeyPress::numberPad0)
        resetZoom (settings);
    else
        return false;
    return true;
}

// These strings are what the settings hold: after a change to one, a choice stored under the old
// name reads back as dark.
juce::String paletteName (PaletteChoice choice)
{
    switch (choice)
    {
        case PaletteChoice::dark: return "dark";
        case PaletteChoice::light: return "light";
        case PaletteChoice::highContrast: return "highContrast";
        case PaletteChoice::system: return "system";
    }
    return "dark";
}

juce::String paletteMenuText (PaletteChoice choice)
{
    switch (choice)
    {
        case PaletteChoice::dark: return "Dark";
        case PaletteChoice::light: return "Light";
        case PaletteChoice::highContrast: return "High Contrast";
        case PaletteChoice::system: return "As the System (Dark or Light)";
    }
    return "Dark";
}

PaletteChoice keptPalette (const KeltoSettings& settings)
{
    const auto name = settings.appearanceValue (kPalette);
    // The comparison is exact, case included; an empty or unknown name falls through to dark.
    for (auto choice : kChoices)
        if (paletteName (choice) == name)
            return choice;
    return PaletteChoice::dark;
}

palette::Scheme schemeFor (PaletteChoice choice, bool systemIsDark)
{
    switch (choice)
    {
        case PaletteChoice::dark: return palette::Scheme::dark;
        case PaletteChoice::light: return palette::Scheme::light;
        case PaletteChoice::highContrast: return palette::Scheme::highContrast;
        case PaletteChoice::system: return systemIsDark ? palette::Scheme::dark : palette::Scheme::light;
    }
    return palette::Scheme::dark;
}

void applyKeptPalette (const KeltoSettings& settings)
{
    const auto choice = keptPalette (settings);
    // Asked only when it matters: JUCE reads it from the desktop's settings.
    const bool systemIsDark = choice == PaletteChoice::system && juce::Desktop::getInstance().isDarkModeActive();
    palette::use (schemeFor (choice, systemIsDark));
}

bool choosePalette (KeltoSettings& settings, PaletteChoice choice)
{
    return settings.rememberAppearance (kPalette, paletteName (choice));
}
} // namespace appearance
