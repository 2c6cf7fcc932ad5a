#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class GUI;

// A window of the program beside the main one (the Patch Library, the Patch
// Archive): resizable, closed by hiding it, with the main window's zoom keys,
// and able to give a control the keyboard once it is the active window.
class SideWindow : public juce::DocumentWindow
{
public:
    SideWindow (const juce::String& title, GUI& gui);

    void closeButtonPressed() override { setVisible (false); }
    // The same zoom keys as the main window's.
    bool keyPressed (const juce::KeyPress& key) override;

    // Gives c the keyboard, now or, for a window just shown, once the window
    // system has made it the active window (which first focuses its first control).
    void focusOn (juce::Component& c);
    void activeWindowStatusChanged() override;

protected:
    GUI& gui;

private:
    juce::Component::SafePointer<juce::Component> focusWhenActive;
};
