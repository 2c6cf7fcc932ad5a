#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The program's one fixed palette.
namespace palette
{
inline const juce::Colour base03 { 0xFF002B36 }; // dark background
inline const juce::Colour base02 { 0xFF073642 }; // darker band
inline const juce::Colour base01 { 0xFF586E75 }; // muted
inline const juce::Colour base0 { 0xFF839496 };  // text
inline const juce::Colour base1 { 0xFF93A1A1 };  // text, captions
inline const juce::Colour base3 { 0xFFEEE8D5 };  // light text
inline const juce::Colour cyan { 0xFF2AA198 };   // accent

// The pages' buttons: no fill of their own (the tab's colour shows through, the
// look and feel still darkens it on hover and press), light text either way.
inline void colourPageButton (juce::TextButton& button)
{
    button.setColour (juce::TextButton::buttonColourId, juce::Colour (0x00073642));
    button.setColour (juce::TextButton::buttonOnColourId, base01);
    button.setColour (juce::TextButton::textColourOffId, base3);
    button.setColour (juce::TextButton::textColourOnId, base3);
}
} // namespace palette
