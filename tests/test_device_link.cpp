// Device detection and the hand-off of incoming MIDI, through a GUI on the
// emulated Kelto with the real message loop and timer.
#include "GuiTestSupport.h"
#include "gui/patch/patchPage.h"

#include <gtest/gtest.h>

using kelto::emu::EmulatedKelto;
using kelto::emu::Mode;
using kelto::emu::PortEntry;
using kelto::test::runFor;
using kelto::test::runUntil;

namespace
{
const juce::String banner = "Vintrabel Kelto Firmware Update Utility v0.5\n\n";

// A patch dump as the Kelto sends it: bank A, slot 5, name "Bass 1", a short body.
juce::MidiMessage bassDump()
{
    std::vector<juce::uint8> body { 0x7D, 0x00, 0x7F, 0x40, 0x05 };
    const juce::String name = juce::String ("Bass 1").paddedRight (' ', 16);
    for (int i = 0; i < 16; ++i)
    {
        body.push_back ((juce::uint8) ((name[i] >> 4) & 0x0F));
        body.push_back ((juce::uint8) (name[i] & 0x0F));
    }
    for (int i = 0; i < 20; ++i)
        body.push_back ((juce::uint8) (i & 0x7F));
    return juce::MidiMessage::createSysExMessage (body.data(), (int) body.size());
}

struct Rig : kelto::test::EmulatedGui
{
    juce::String status() const { return gui->getStatusLabel().getText(); }
    bool statusBecomes (const juce::String& s, int timeoutMs = 3000) { return runUntil ([&] { return status() == s; }, timeoutMs); }
};
} // namespace

TEST (DeviceLink, StatusFollowsTheDeviceOnEveryTick)
{
    Rig rig;
    rig.kelto.setMode (Mode::running);
    rig.start();

    // The first search runs at once, but only the tick writes the status.
    EXPECT_TRUE (rig.gui->midiConnected);
    EXPECT_EQ (rig.status(), "");
    EXPECT_EQ (rig.gui->getConsole().getText(), banner);
    EXPECT_EQ (rig.gui->getTimerInterval(), 1000);

    EXPECT_TRUE (rig.statusBecomes ("Kelto Connected"));
    EXPECT_FALSE (rig.gui->bootloaderPresent);

    rig.kelto.setMode (Mode::unplugged);
    EXPECT_TRUE (rig.statusBecomes ("No Device Detected"));
    EXPECT_FALSE (rig.gui->midiConnected);
    EXPECT_FALSE (rig.gui->bootloaderPresent);

    rig.kelto.setMode (Mode::updateMode);
    EXPECT_TRUE (rig.statusBecomes ("Kelto Bootloader Connected"));
    EXPECT_TRUE (rig.gui->bootloaderPresent);

    // Back to normal operation: the MIDI ports win, and the bootloader flag
    // keeps the value of the last tick that looked for it.
    rig.kelto.setMode (Mode::running);
    EXPECT_TRUE (rig.statusBecomes ("Kelto Connected"));
    EXPECT_TRUE (rig.gui->midiConnected);
    EXPECT_TRUE (rig.gui->bootloaderPresent);

    // Nothing of this reaches the console.
    EXPECT_EQ (rig.gui->getConsole().getText(), banner);
}

// A Kelto with two USB-MIDI cables: its first cable's input is heard and its
// output is the same cable's, never the input of one cable and the output of
// the other (the last matching output was taken, so the program read one
// port and wrote another).
TEST (DeviceLink, TheKeltosInputAndOutputArePairedAndTheOutputKept)
{
    Rig rig;
    rig.kelto.setInputPorts ({ { "Midi Through", false }, { "Kelto MIDI 1", true }, { "Kelto MIDI 2", true } });
    rig.kelto.setOutputPorts ({ { "Kelto MIDI 1", true }, { "Other Synth", false }, { "Kelto MIDI 2", true } });
    rig.start();

    EXPECT_TRUE (rig.gui->midiConnected);
    EXPECT_EQ (rig.kelto.getEnabledInputs(), juce::StringArray ("Kelto MIDI 1"));
    EXPECT_EQ (rig.kelto.getCallbackCount ("Kelto MIDI 1"), 1);
    EXPECT_EQ (rig.kelto.getCallbackCount ("Kelto MIDI 2"), 0);

    // The input's own cable is the output opened, and the only one.
    EXPECT_EQ (rig.kelto.getOutputsOpened(), 1);
    EXPECT_EQ (rig.kelto.getOutputsOpen(), 1);
    ASSERT_TRUE (rig.gui->hasMidiOutput());
    EXPECT_TRUE (rig.gui->getLink().send (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100)));
    const auto traffic = rig.kelto.getOutputTraffic();
    ASSERT_EQ (traffic.size(), 1u);
    EXPECT_EQ (traffic[0].portName, "Kelto MIDI 1");

    // It is kept while it is connected: the next passes open no other (each
    // opening is a new port and connection, announced to every MIDI program);
    // the input is not enabled a second time.
    ASSERT_TRUE (kelto::test::waitForDetectionPasses (rig.kelto, 2));
    EXPECT_EQ (rig.kelto.getOutputsOpened(), 1);
    EXPECT_EQ (rig.kelto.getOutputsOpen(), 1);
    EXPECT_EQ (rig.kelto.getEnabledInputs(), juce::StringArray ("Kelto MIDI 1"));
    EXPECT_EQ (rig.kelto.getCallbackCount ("Kelto MIDI 1"), 1);
}

TEST (DeviceLink, PortNamesMatchOnlyInTheirOwnCase)
{
    Rig rig;
    rig.kelto.setInputPorts ({ { "KELTO USB", false }, { "kelto usb", false } });
    rig.kelto.setOutputPorts ({ { "KELTO USB", false } });
    rig.start();

    EXPECT_FALSE (rig.gui->midiConnected);
    EXPECT_FALSE (rig.gui->hasMidiOutput());
    EXPECT_TRUE (rig.kelto.getEnabledInputs().isEmpty());
    EXPECT_TRUE (rig.statusBecomes ("No Device Detected"));
}

TEST (DeviceLink, AnOutputThatCannotBeOpenedLeavesNoOutput)
{
    Rig rig;
    rig.kelto.setOutputOpenFails (true);
    rig.start();

    EXPECT_TRUE (rig.gui->midiConnected);
    EXPECT_FALSE (rig.gui->hasMidiOutput());
    EXPECT_EQ (rig.kelto.getOutputsOpen(), 0);
    EXPECT_TRUE (rig.statusBecomes ("Kelto Connected"));

    rig.kelto.setOutputOpenFails (false);
    EXPECT_TRUE (runUntil ([&] { return rig.gui->hasMidiOutput(); }, 3000));
}

TEST (DeviceLink, SysexReachesThePatchPageWhicheverTabShows)
{
    Rig rig;
    rig.start();
    ASSERT_EQ (rig.gui->getTabs().getCurrentTabIndex(), 0);

    // A note from the Kelto reaches nothing.
    rig.kelto.sendFromDevice (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 90));
    ASSERT_TRUE (rig.kelto.waitUntilDelivered());
    runFor (200);
    EXPECT_EQ (rig.gui->getConsole().getText(), banner);

    // A patch dump arrives from the emulator's MIDI thread while the firmware tab shows.
    rig.kelto.sendFromDevice (bassDump());
    EXPECT_TRUE (runUntil ([&] { return rig.gui->getConsole().getText() != banner; }));
    EXPECT_EQ (rig.gui->getConsole().getText(), banner + "Loaded patch A05:Bass 1          \n\n");
    EXPECT_EQ (rig.gui->getTabs().getCurrentTabIndex(), 0);
}

TEST (DeviceLink, AMessagePostedAfterTheGuiIsGoneDoesNothing)
{
    Rig rig;
    rig.start();

    // The MIDI thread posts, then the GUI (and its link) goes before the
    // message loop gets to it.
    rig.kelto.sendFromDevice (bassDump());
    ASSERT_TRUE (rig.kelto.waitUntilDelivered());
    rig.gui.reset();
    runFor (100); // must neither crash nor touch freed memory (checked in the sanitizer build)

    // And after the GUI is gone the emulator has no one left to call.
    EXPECT_EQ (rig.kelto.getCallbackCount (EmulatedKelto::kPortName), 0);
}

TEST (DeviceLink, PausedDetectionKeepsStatusAndOutputUntilResumed)
{
    Rig rig;
    rig.start();
    ASSERT_TRUE (rig.statusBecomes ("Kelto Connected"));

    // Detection at another interval than its own: the pause must hand that one back.
    rig.gui->startTimer (700);
    const int saved = rig.gui->pauseDetection();
    EXPECT_EQ (saved, 700);
    EXPECT_TRUE (rig.gui->updateInProgress);
    EXPECT_FALSE (rig.gui->isTimerRunning());

    const int opened = rig.kelto.getOutputsOpened();

    // Paused, detection does not look at all (where it would have, twice over).
    const int listings = rig.kelto.getInputListings();
    rig.kelto.setMode (Mode::unplugged);
    runFor (2 * saved + 100);
    EXPECT_EQ (rig.kelto.getInputListings(), listings);
    EXPECT_EQ (rig.status(), "Kelto Connected");
    EXPECT_TRUE (rig.gui->midiConnected);
    EXPECT_EQ (rig.kelto.getOutputsOpen(), 1);
    EXPECT_EQ (rig.kelto.getOutputsOpened(), opened);

    rig.gui->resumeDetection (saved);
    EXPECT_FALSE (rig.gui->updateInProgress);
    EXPECT_TRUE (rig.gui->isTimerRunning());
    EXPECT_EQ (rig.gui->getTimerInterval(), 700);
    EXPECT_TRUE (rig.statusBecomes ("No Device Detected"));
}

// Two Keltos: the window uses neither until one is chosen in the status line,
// where the choice shows only while there are several; the choice is kept by
// the Kelto's name for the next start.
TEST (DeviceLink, OfSeveralKeltosTheOneChosenIsUsedAndRemembered)
{
    Rig rig;
    const std::vector<PortEntry> two { { "Kelto MIDI 1", true }, { "Kelto MIDI 1", false, "other" } };
    rig.kelto.setInputPorts (two);
    rig.kelto.setOutputPorts (two);
    rig.start();
    ASSERT_TRUE (rig.show (1));
    ASSERT_TRUE (rig.statusBecomes ("2 Keltos Connected: Choose One"));
    auto& choice = rig.gui->getKeltoChoice();
    EXPECT_TRUE (choice.isShowing());
    ASSERT_EQ (choice.getNumItems(), 2);
    EXPECT_EQ (choice.getItemText (0), "Kelto MIDI 1 (the emulated Kelto)");
    EXPECT_EQ (choice.getItemText (1), "Kelto MIDI 1 #2 (other)");
    EXPECT_FALSE (rig.gui->hasMidiOutput());

    // Nothing goes anywhere before the choice.
    rig.mark();
    auto& page = rig.gui->getPatchPage();
    kelto::test::typeKeys (page.getBankBox(), "a");
    kelto::test::typeKeys (page.getSlotBox(), "5");
    page.getLoadFromSynthButton().triggerClick();
    EXPECT_TRUE (runUntil ([&] { return rig.logged().isNotEmpty(); }));
    EXPECT_TRUE (rig.logged().contains ("Several Keltos are connected (Kelto MIDI 1 (the emulated Kelto), Kelto MIDI 1 #2 (other)): choose one at the right of the status line."))
        << rig.logged();
    EXPECT_TRUE (rig.kelto.getOutputTraffic().empty());

    choice.setSelectedId (1, juce::sendNotificationSync);
    ASSERT_TRUE (rig.statusBecomes ("Kelto Connected"));
    ASSERT_TRUE (rig.gui->hasMidiOutput());
    EXPECT_EQ (rig.gui->getSettings().chosenKelto(), "Kelto MIDI 1");
    rig.mark();
    page.getLoadFromSynthButton().triggerClick();
    EXPECT_TRUE (runUntil ([&] { return rig.logged().contains ("Loaded patch A05:"); })) << rig.logged();
    for (const auto& m : rig.kelto.getOutputTraffic())
        EXPECT_EQ (m.portId, "Kelto MIDI 1");

    // One Kelto left: no choice to show.
    rig.kelto.setInputPorts ({ two[1] });
    rig.kelto.setOutputPorts ({ two[1] });
    EXPECT_TRUE (runUntil ([&] { return ! choice.isVisible(); }, 3000));

    // Both back, and a new start: the one chosen before is used at once.
    rig.kelto.setInputPorts (two);
    rig.kelto.setOutputPorts (two);
    rig.start();
    EXPECT_TRUE (rig.gui->hasMidiOutput());
    EXPECT_EQ (rig.kelto.getEnabledInputs(), juce::StringArray ("Kelto MIDI 1"));
}
