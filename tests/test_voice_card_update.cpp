// A voice-card update from the user's side: the application's window on the
// emulated Kelto, a .hex file opened, "Update Firmware" pressed, the progress
// window, the console, the pause of detection; and the refusal without a MIDI
// output.
#include "GuiTestSupport.h"
#include "HexText.h"
#include "emulator/panels/EmulatorControlWindow.h"
#include "emulator/panels/VoiceCardPanel.h"
#include "gui/firmware/firmwarePage.h"
#include "journal/Journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using kelto::emu::EmulatedKelto;
using kelto::emu::Mode;
using kelto::test::runUntil;
using kelto::test::runFor;
using Bytes = std::vector<uint8_t>;

namespace
{
// 40 bytes of voice-card firmware v1.2 with 16-byte blocks: the header at
// address 0 (tag, version, three unused bytes, imageSize, blockSize), then
// 21 bytes of code. Three blocks, the last one 8 bytes and 8 of filler.
Bytes voiceCardImage()
{
    Bytes b { 'K', 'e', 'l', 't', 'o', 'V', 'C', '2', 1, 2, 0, 0, 0, 40, 0, 0, 0, 16, 0 };
    for (int i = 0; (int) b.size() < 40; ++i)
        b.push_back ((uint8_t) (0x31 * i + 5));
    return b;
}

struct AppRig : kelto::test::EmulatedSeams
{
    kelto::test::EmulatedApp app { *this };
    GUI* gui = nullptr;

    AppRig()
    {
        app.initialise ({});
        gui = dynamic_cast<GUI*> (app.getMainWindow()->getContentComponent());
    }

    ~AppRig() { app.shutdown(); }

    firmwarePage& page() { return gui->getFirmwarePage(); }

    void openVoiceCardFile()
    {
        const auto file = folder.getFile ("voice card.hex");
        file.replaceWithText (kelto::test::toHex (voiceCardImage()));
        app.dialogs.answer (file);
        page().getOpenButton().triggerClick();
        ASSERT_TRUE (runUntil ([this] { return page().isVoiceCardImageLoaded(); }));
    }

    juce::AlertWindow* progressWindow() const
    {
        auto& modal = *juce::ModalComponentManager::getInstance();
        return modal.getNumModalComponents() > 0 ? dynamic_cast<juce::AlertWindow*> (modal.getModalComponent (0)) : nullptr;
    }
};

juce::ProgressBar* findProgressBar (juce::Component& window)
{
    for (auto* child : window.getChildren())
        if (auto* bar = dynamic_cast<juce::ProgressBar*> (child))
            return bar;
    return nullptr;
}
} // namespace

TEST (VoiceCardUpdate, WholeFlowFromOpenFileToComplete)
{
    AppRig rig;
    auto& gui = *rig.gui;
    auto& kelto = rig.app.kelto;
    ASSERT_TRUE (runUntil ([&] { return gui.getStatusLabel().getText() == "Kelto Connected"; }));

    rig.openVoiceCardFile();
    const auto afterLoad = gui.getConsole().getText();
    ASSERT_TRUE (afterLoad.endsWith ("Loading file voice card.hex\nKelto voice card firmware v1.2 (CRC: 0x"
                                     + rig.page().getImage().getChecksumText() + ")\n\n"))
        << afterLoad;

    kelto.clearTraffic();
    const int outputsBefore = kelto.getOutputsOpened();
    rig.page().getUpdateButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return gui.updateInProgress.load(); }));

    // Launched: button off, detection stopped, the modal window up with its title and bar.
    EXPECT_EQ (gui.getConsole().getText(), afterLoad + "Updating...");
    EXPECT_FALSE (rig.page().getUpdateButton().isEnabled());
    EXPECT_TRUE (gui.updateInProgress);
    EXPECT_FALSE (gui.isTimerRunning());
    auto* window = rig.progressWindow();
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getName(), "Updating...");
    EXPECT_TRUE (window->isVisible());
    EXPECT_EQ (window->getNumButtons(), 0);
    auto* bar = findProgressBar (*window);
    ASSERT_NE (bar, nullptr);

    // A quit request during the stream does not quit: a dialog says why.
    rig.app.getMainWindow()->closeButtonPressed();
    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    ASSERT_TRUE (runUntil ([&] { return rig.progressWindow() != nullptr && rig.progressWindow() != window; }));
    EXPECT_EQ (rig.progressWindow()->getName(), "A firmware update is running");
    rig.progressWindow()->exitModalState (0);
    ASSERT_TRUE (runUntil ([&] { return rig.progressWindow() == window; }));

    // Follow the stream: the bar steps through offset / dataEnd, no detection
    // pass opens a new output, nothing is written to the console. The bar is
    // set just before each block goes out, so with b blocks at the Kelto it
    // shows block b-1's or block b's offset. One slow turn of the loop may miss
    // a step; every look it gets must still agree with what the Kelto has.
    const double steps[] = { 0.0, 0.4, 0.8, 1.0 };
    auto allowed = [&] (int blocks, double p)
    {
        return p == steps[juce::jlimit (0, 3, blocks)] || (blocks > 0 && p == steps[blocks - 1]);
    };
    std::vector<double> progressSeen;
    const bool finished = runUntil ([&]
    {
        if (gui.updateInProgress)
        {
            const int blocksBefore = kelto.getVoiceCard().getLastStream().blocks;
            const double p = bar->getAccessibilityHandler()->getValueInterface()->getCurrentValue();
            const int blocksAfter = kelto.getVoiceCard().getLastStream().blocks;
            EXPECT_TRUE (allowed (blocksBefore, p) || allowed (blocksAfter, p))
                << "progress " << p << " with " << blocksBefore << ".." << blocksAfter << " blocks at the Kelto";
            if (progressSeen.empty() || progressSeen.back() != p)
                progressSeen.push_back (p);
            EXPECT_EQ (kelto.getOutputsOpened(), outputsBefore);
            EXPECT_EQ (gui.getConsole().getText(), afterLoad + "Updating...");
        }
        return ! gui.updateInProgress;
    }, 15000);
    ASSERT_TRUE (finished);

    // Forward only, through the steps, and it did move while the blocks went out.
    EXPECT_TRUE (std::is_sorted (progressSeen.begin(), progressSeen.end()));
   #if ! JUCE_WINDOWS
    // Under Wine closing the explanation above holds the message thread 2 s
    // (docs/windows-notes.md), longer than this stream's blocks take, so there
    // the middle steps can pass unseen.
    EXPECT_TRUE (std::any_of (progressSeen.begin(), progressSeen.end(), [] (double p) { return p > 0.0 && p < 1.0; }))
        << "the bar never showed a block's offset";
   #endif
    EXPECT_EQ (gui.getConsole().getText(), afterLoad + "Updating...Complete.\n\n");
    EXPECT_EQ (rig.progressWindow(), nullptr);
    EXPECT_TRUE (gui.isTimerRunning());
    EXPECT_EQ (gui.getTimerInterval(), 1000);
    EXPECT_FALSE (rig.page().getUpdateButton().isEnabled());

    // What the Kelto got: begin, three blocks, end, and the image intact.
    const auto stream = kelto.getVoiceCard().getLastStream();
    EXPECT_TRUE (stream.isCleanAndComplete()) << stream.violations.joinIntoString ("\n");
    EXPECT_EQ (stream.messages, 5);
    EXPECT_EQ (stream.blocks, 3);
    EXPECT_EQ (stream.blockSize, 16);
    const auto image = voiceCardImage();
    ASSERT_EQ (stream.image.size(), 48u);
    EXPECT_EQ (Bytes (stream.image.begin(), stream.image.begin() + 40), image);
    EXPECT_EQ (Bytes (stream.image.begin() + 40, stream.image.end()), Bytes (8, 0x00));

    // The emulated edition's control window shows the stream in its own tab.
    kelto::emu::EmulatorControlWindow::Content controls (kelto);
    auto& tabs = controls.getPanels();
    const int tab = tabs.getTabNames().indexOf ("Voice card");
    ASSERT_GE (tab, 0);
    auto* panel = dynamic_cast<kelto::emu::VoiceCardPanel*> (tabs.getTabContentComponent (tab));
    ASSERT_NE (panel, nullptr);
    EXPECT_TRUE (panel->getSummary().startsWith ("Last stream: complete\nBlocks received: 3 of 16 bytes, 48 bytes in all\n"
                                                 "Violations: 0\nGaps between messages: min 5"))
        << panel->getSummary();

    // Detection runs again and keeps the output the update went out on, still
    // connected: no other is opened.
    ASSERT_TRUE (kelto::test::waitForDetectionPasses (kelto, 2));
    EXPECT_TRUE (gui.hasMidiOutput());
    EXPECT_EQ (kelto.getOutputsOpened(), outputsBefore);
}

TEST (VoiceCardUpdate, NoMidiOutputGivesAnErrorAndSendsNothing)
{
    struct Case
    {
        const char* what;
        std::function<void (EmulatedKelto&)> breakOutput;
    };

    const std::vector<Case> cases {
        { "Kelto unplugged", [] (EmulatedKelto& k) { k.setMode (Mode::unplugged); } },
        { "output cannot be opened", [] (EmulatedKelto& k) { k.setOutputOpenFails (true); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        kelto::test::EmulatedGui rig;
        auto& kelto = rig.kelto;
        c.breakOutput (kelto);
        auto& gui = rig.start();
        EXPECT_FALSE (gui.hasMidiOutput());

        const auto file = rig.folder.getFile ("vc.hex");
        file.replaceWithText (kelto::test::toHex (voiceCardImage()));
        rig.dialogs.answer (file);
        auto& page = gui.getFirmwarePage();
        page.getOpenButton().triggerClick();
        ASSERT_TRUE (runUntil ([&] { return page.isVoiceCardImageLoaded(); }));
        const auto afterLoad = gui.getConsole().getText();

        kelto.clearTraffic();
        page.getUpdateButton().triggerClick();
        EXPECT_TRUE (runUntil ([&] { return gui.getConsole().getText() == afterLoad + "\nMIDI Output Error\n"; }))
            << gui.getConsole().getText();
        EXPECT_TRUE (kelto.getOutputTraffic().empty());
        EXPECT_EQ (kelto.getVoiceCard().getLastStream().messages, 0);
        EXPECT_TRUE (page.getUpdateButton().isEnabled());
        EXPECT_FALSE (gui.updateInProgress);
        EXPECT_TRUE (gui.isTimerRunning());
        EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
    }
}

//==============================================================================
// The computer stays awake from the first message to the last, and the
// journal keeps how the update ended; both when it completes and when the
// Kelto goes in the middle of it.
namespace
{
void updateKeepingAwake (bool unplugInTheMiddle)
{
    auto& journal = kelto::Journal::get();
    const auto savedFolder = journal.getFolder();
    kelto::test::TempFolder state;
    journal.useFolder (state.get());

    AppRig rig;
    ASSERT_TRUE (runUntil ([&] { return rig.gui->getStatusLabel().getText() == "Kelto Connected"; }));
    rig.openVoiceCardFile();
    rig.page().getUpdateButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return rig.progressWindow() != nullptr; }));
    EXPECT_EQ (rig.sleep.getHeld(), 1);
    if (unplugInTheMiddle)
        rig.app.kelto.setMode (Mode::unplugged);
    ASSERT_TRUE (runUntil ([&] { return ! rig.gui->updateInProgress && rig.progressWindow() == nullptr; }, 20000));

    EXPECT_EQ (rig.sleep.getHeld(), 0);
    EXPECT_EQ (rig.sleep.getEvents(), (std::vector<juce::String> { "take the firmware update", "release the firmware update" }));

    ASSERT_TRUE (journal.flush());
    const auto entries = kelto::Journal::read (state.get());
    ASSERT_FALSE (entries.empty());
    const auto& last = entries.back();
    EXPECT_EQ (last.what, kelto::journalText::voiceCardFlash);
    EXPECT_EQ (last.subject, "Kelto voice card firmware v1.2 (CRC: 0x" + rig.page().getImage().getChecksumText() + ") from voice card.hex");
    if (unplugInTheMiddle)
        EXPECT_TRUE (last.result.startsWith ("failed: the Kelto was disconnected ")) << last.result;
    else
        EXPECT_EQ (last.result, "complete");
    const auto label = rig.page().getLastFlashedLabel().getText();
    EXPECT_TRUE (label.contains ("; voice cards v1.2 (voice card.hex), " + last.time.formatted ("%Y-%m-%d %H:%M") + ", "
                                 + (unplugInTheMiddle ? "did not complete" : "completed")))
        << label;

    journal.useFolder (savedFolder);
}
} // namespace

TEST (VoiceCardUpdate, KeepsTheComputerAwakeAndJournalsACompleteUpdate) { updateKeepingAwake (false); }
TEST (VoiceCardUpdate, KeepsTheComputerAwakeAndJournalsAnUpdateCutOff) { updateKeepingAwake (true); }

// The window's update with the Kelto unplugged after its second block: the
// console says after which block it stopped instead of "Complete.", and no end
// message went out.
TEST (VoiceCardUpdate, SaysAfterWhichBlockTheKeltoWasDisconnected)
{
    AppRig rig;
    auto& kelto = rig.app.kelto;
    kelto.setWireSpeed (EmulatedKelto::WireSpeed::none);
    ASSERT_TRUE (runUntil ([&] { return rig.gui->getStatusLabel().getText() == "Kelto Connected"; }));
    rig.openVoiceCardFile();
    const auto before = rig.gui->getConsole().getText();

    std::atomic<bool> giveUp { false };
    std::thread unplugger ([&kelto, &giveUp]
    {
        // Begin and two data messages at the Kelto, then it goes.
        for (int i = 0; i < 1000 && ! giveUp && kelto.getVoiceCard().getLastStream().blocks < 2; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        kelto.setMode (Mode::unplugged);
    });
    rig.page().getUpdateButton().triggerClick();
    const bool started = runUntil ([&] { return rig.gui->updateInProgress.load(); });
    const bool ended = started && runUntil ([&] { return ! rig.gui->updateInProgress && rig.progressWindow() == nullptr; }, 20000);
    giveUp = true;
    unplugger.join();
    ASSERT_TRUE (started);
    ASSERT_TRUE (ended);

    EXPECT_EQ (rig.gui->getConsole().getText().substring (before.length()),
               "Updating...Failed: the Kelto was disconnected after block 2 of 3. The voice cards did not get the whole "
               "firmware and no end message: connect the Kelto and run the update again from the start.\n\n");
    EXPECT_EQ (kelto.getVoiceCard().getLastStream().blocks, 2);
    EXPECT_FALSE (kelto.getVoiceCard().getLastStream().ended);
}
