#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The program's flat, square look: filled rectangles for buttons, an underline
// for text boxes and the front tab, thin strips for progress bars.
class SquareLookAndFeel : public juce::LookAndFeel_V3
{
public:
    SquareLookAndFeel() = default;
};
