#pragma once

#include "emulator/EmulatedKelto.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kelto::emu
{

// The emulated edition's second window: switches the emulated Kelto between
// unplugged, running and update mode, and shows its fault switches and state.
class EmulatorControlWindow : public juce::DocumentWindow
{
public:
    explicit EmulatorControlWindow (EmulatedKelto& kelto);
    ~EmulatorControlWindow() override;
    void closeButtonPressed() override;

    // The content: the mode switch on top, one tab per emulated part below.
    class Content : public juce::Component,
                    private juce::ChangeListener
    {
    public:
        explicit Content (EmulatedKelto& kelto);
        ~Content() override;

        void resized() override;
        void paint (juce::Graphics& g) override;

        juce::TabbedComponent& getPanels() { return panels; }

    private:
        void changeListenerCallback (juce::ChangeBroadcaster*) override;
        void refresh();

        EmulatedKelto& kelto;
        juce::Label modeLabel;
        juce::TextButton unpluggedButton { "Unplugged" }, runningButton { "Running" }, updateButton { "Update mode" };
        juce::ToggleButton outputFailsToggle { "MIDI output cannot be opened" };
        juce::TabbedComponent panels { juce::TabbedButtonBar::TabsAtTop };
    };

private:
    // The program's own look is made for its main window (two tabs, each half
    // the bar); this window keeps JUCE's standard look so all its tabs show.
    juce::LookAndFeel_V4 plainLook;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EmulatorControlWindow)
};

} // namespace kelto::emu
