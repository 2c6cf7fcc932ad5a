#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The program's palette: the dark one unless another was chosen
// (gui/Appearance.h). Each colour is named for its place in the dark one; the
// others fill the same roles. Read when a window is made.
namespace palette
{
enum class Scheme
{
    dark,
    light,
    highContrast
};

inline juce::Colour base03 { 0xFF002B36 }; // background
inline juce::Colour base02 { 0xFF073642 }; // band, alerts
inline juce::Colour base01 { 0xFF586E75 }; // muted
inline juce::Colour base0 { 0xFF839496 };  // text
inline juce::Colour base1 { 0xFF93A1A1 };  // text, captions
inline juce::Colour base3 { 0xFFEEE8D5 };  // strong text (light on the dark background)
inline juce::Colour cyan { 0xFF2AA198 };   // accent

// Makes scheme the palette of every window made from now on.
inline void use (Scheme scheme)
{
    struct Colours
    {
        juce::uint32 b03, b02, b01, b0, b1, b3, accent;
    };
    // Light: the dark one's light counterparts, text darkened to keep at least
    // 4.5:1 against the background. High contrast: white and yellow on black.
    static constexpr Colours schemes[] = {
        { 0xFF002B36, 0xFF073642, 0xFF586E75, 0xFF839496, 0xFF93A1A1, 0xFFEEE8D5, 0xFF2AA198 },
        { 0xFFFDF6E3, 0xFFEEE8D5, 0xFF93A1A1, 0xFF4A5D64, 0xFF3B4D54, 0xFF002B36, 0xFF1B7069 },
        { 0xFF000000, 0xFF1A1A1A, 0xFFC0C0C0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFF00 },
    };
    const auto& c = schemes[(int) scheme];
    base03 = juce::Colour (c.b03);
    base02 = juce::Colour (c.b02);
    base01 = juce::Colour (c.b01);
    base0 = juce::Colour (c.b0);
    base1 = juce::Colour (c.b1);
    base3 = juce::Colour (c.b3);
    cyan = juce::Colour (c.accent);
}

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
