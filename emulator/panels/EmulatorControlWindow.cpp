/*
 * Builds a window whose content both drives one EmulatedKelto and follows it. A click calls a
 * setter on the Kelto; in the other direction, a change message from the Kelto runs refresh, which
 * reads mode and fault state back into the buttons. The tab panels work on parts of the same
 * object, so it has to outlive this window.
 */
#include "emulator/panels/EmulatorControlWindow.h"

#include "emulator/panels/BootloaderPanel.h"
#include "emulator/panels/MidiPanel.h"
#include "emulator/panels/PatchMemoryPanel.h"
#include "emulator/panels/VoiceCardPanel.h"

namespace kelto::emu
{

EmulatorControlWindow::EmulatorControlWindow (EmulatedKelto& kelto)
    : DocumentWindow ("Emulated Kelto", juce::Colours::darkgrey, DocumentWindow::minimiseButton, true)
{
    // Set before the content is added so that the children, which inherit their look from this
    // window, are laid out and drawn with it from the start.
    setLookAndFeel (&plainLook);
    setUsingNativeTitleBar (true);
    // The window owns the content and, through the true argument, takes its size from it: 520 by
    // 480, as the Content constructor sets.
    setContentOwned (new Content (kelto), true);
    setResizable (true, false);
    setTopLeftPosition (20, 20);
    setVisible (true);
}

EmulatorControlWindow::~EmulatorControlWindow()
{
    // The content goes first, while plainLook still exists. Left to the base class destructor, it
    // would outlive plainLook, which is a member of this class.
    clearContentComponent();
    setLookAndFeel (nullptr);
}

// Closing it would leave the emulated Kelto without controls; the main window ends the program.
void EmulatorControlWindow::closeButtonPressed() { setMinimised (true); }

EmulatorControlWindow::Content::Content (EmulatedKelto& k) : kelto (k)
{
    addAndMakeVisible (modeLabel);
    modeLabel.setText ("Kelto:", juce::dontSendNotification);

    // One shared radio group makes the three buttons exclusive: turning one on turns the other two
    // off.
    for (auto* b : { &unpluggedButton, &runningButton, &updateButton })
    {
        addAndMakeVisible (*b);
        b->setClickingTogglesState (true);
        b->setRadioGroupId (1);
    }
    unpluggedButton.onClick = [this] { kelto.setMode (Mode::unplugged); };
    runningButton.onClick = [this] { kelto.setMode (Mode::running); };
    updateButton.onClick = [this] { kelto.setMode (Mode::updateMode); };

    addAndMakeVisible (outputFailsToggle);
    outputFailsToggle.onClick = [this] { kelto.setOutputOpenFails (outputFailsToggle.getToggleState()); };

    // One tab per emulated part of the instrument.
    addAndMakeVisible (panels);
    panels.addTab ("Patches", juce::Colours::darkgrey, new PatchMemoryPanel (kelto.getPatchMemory()), true);
    panels.addTab ("Bootloader", juce::Colours::darkgrey, new BootloaderPanel (kelto.getBootloader()), true);
    panels.addTab ("Voice card", juce::Colours::darkgrey, new VoiceCardPanel (kelto.getVoiceCard()), true);
    panels.addTab ("MIDI", juce::Colours::darkgrey, new MidiPanel (kelto), true);

    kelto.addChangeListener (this);
    setSize (520, 480);
    // Change messages only report later changes, so the state at opening has to be read once here.
    refresh();
}

EmulatorControlWindow::Content::~Content()
{
    kelto.removeChangeListener (this);
}

void EmulatorControlWindow::Content::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
}

void EmulatorControlWindow::Content::resized()
{
    // At 520 by 480 the margins leave 504 by 464; the rows and gaps above the tabs take 60, so the
    // panels get a height of 404.
    auto area = getLocalBounds().reduced (8);
    auto row = area.removeFromTop (28);
    modeLabel.setBounds (row.removeFromLeft (60));
    for (auto* b : { &unpluggedButton, &runningButton, &updateButton })
        b->setBounds (row.removeFromLeft (110).reduced (2, 0));
    area.removeFromTop (4);
    outputFailsToggle.setBounds (area.removeFromTop (24));
    area.removeFromTop (4);
    panels.setBounds (area);
}

void EmulatorControlWindow::Content::changeListenerCallback (juce::ChangeBroadcaster*)
{
    refresh();
}

void EmulatorControlWindow::Content::refresh()
{
    const auto mode = kelto.getMode();
    // Set without notification, as a notified toggle would run onClick and send the mode just read
    // back to the Kelto.
    unpluggedButton.setToggleState (mode == Mode::unplugged, juce::dontSendNotification);
    runningButton.setToggleState (mode == Mode::running, juce::dontSendNotification);
    updateButton.setToggleState (mode == Mode::updateMode, juce::dontSendNotification);
    outputFailsToggle.setToggleState (kelto.getOutputOpenFails(), juce::dontSendNotification);
}

} // namespace kelto::emu
