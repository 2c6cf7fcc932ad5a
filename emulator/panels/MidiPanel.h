#pragma once

#include "emulator/EmulatedKelto.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kelto::emu
{

// The Kelto's MIDI input in the control window: how fast bytes reach it, and
// every message from the computer that it did not accept.
class MidiPanel : public juce::Component,
                  private juce::ChangeListener
{
public:
    explicit MidiPanel (EmulatedKelto& kelto);
    ~MidiPanel() override;

    void resized() override;

    juce::ComboBox& getSpeedBox() { return speedBox; }
    juce::String getSummary() const { return summary.getText(); }
    juce::String getViolationsText() const { return violations.getText(); }

    void refresh();

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override { refresh(); }

    EmulatedKelto& kelto;
    juce::Label speedLabel { {}, "MIDI from the computer:" };
    juce::ComboBox speedBox;
    juce::Label summary;
    juce::TextEditor violations;
    juce::TextButton clearButton { "Clear" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiPanel)
};

} // namespace kelto::emu
