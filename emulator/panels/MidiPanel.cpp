/*
 * Shows and sets the wire speed of the Kelto's MIDI input and lists the messages it refused. The
 * speed goes from the combo box to the Kelto, while the list comes back through refresh, run once
 * at construction and then on each change message.
 */
#include "emulator/panels/MidiPanel.h"

namespace kelto::emu
{

MidiPanel::MidiPanel (EmulatedKelto& k) : kelto (k)
{
    addAndMakeVisible (speedLabel);
    addAndMakeVisible (speedBox);
    speedBox.addItem ("DIN MIDI, 31250 bit/s", 1);
    speedBox.addItem ("USB full speed", 2);
    speedBox.addItem ("No wire time", 3);
    // The ids start at 1 because a ComboBox uses 0 for no selection. This mapping and the one in
    // onChange must agree. It is the only place where the panel reads the speed; refresh leaves
    // the box alone.
    speedBox.setSelectedId (kelto.getWireSpeed() == EmulatedKelto::WireSpeed::din   ? 1
                            : kelto.getWireSpeed() == EmulatedKelto::WireSpeed::usb ? 2
                                                                                    : 3,
                            juce::dontSendNotification);
    speedBox.onChange = [this]
    {
        const int id = speedBox.getSelectedId();
        kelto.setWireSpeed (id == 2 ? EmulatedKelto::WireSpeed::usb
                            : id == 3 ? EmulatedKelto::WireSpeed::none
                                      : EmulatedKelto::WireSpeed::din);
    };

    addAndMakeVisible (summary);
    addAndMakeVisible (violations);
    violations.setMultiLine (true);
    violations.setReadOnly (true);
    violations.setScrollbarsShown (true);

    addAndMakeVisible (clearButton);
    clearButton.onClick = [this] { kelto.clearMidiViolations(); };

    kelto.addChangeListener (this);
    refresh();
}

MidiPanel::~MidiPanel()
{
    kelto.removeChangeListener (this);
}

void MidiPanel::refresh()
{
    // Count and text come from one local copy, so they agree with each other.
    const auto list = kelto.getMidiViolations();
    summary.setText ("Messages not accepted: " + juce::String (list.size()), juce::dontSendNotification);
    violations.setText (list.joinIntoString ("\n"), false);
}

void MidiPanel::resized()
{
    auto area = getLocalBounds().reduced (8);
    auto row = area.removeFromTop (26);
    speedLabel.setBounds (row.removeFromLeft (170));
    speedBox.setBounds (row.removeFromLeft (200).reduced (0, 2));
    area.removeFromTop (4);
    summary.setBounds (area.removeFromTop (22));
    // Taken off the bottom before the text box is placed, which then gets what is left.
    clearButton.setBounds (area.removeFromBottom (28).removeFromLeft (120).reduced (2));
    violations.setBounds (area.reduced (0, 2));
}

} // namespace kelto::emu
