// The window program's GUI with the real MIDI seam (JUCE's ALSA device lists
// and output, the program's own sequencer input) on the ALSA sequencer
// stand-in (preloaded by CTest): detection by the ALSA port name, a patch
// round trip, Dump All (also with the program's reader held back until its
// input queue overflows), the voice-card stream, and the Kelto unplugged and
// plugged in again under another client number. What reached
// the Kelto is read from the stand-in's state file; the stand-in is steered
// through its control file.
#include "app/KeltoUtilApplication.h"
#include "gui/GUI.h"
#include "gui/firmware/firmwarePage.h"
#include "gui/patch/patchPage.h"
#include "gui/patch/PatchLibraryWindow.h"
#include "patch/PatchBackup.h"
#include "patch/patchData.h"
#include "platform/RealSeams.h"
#include "GuiTestSupport.h"
#include "HexText.h"
#include "StandinState.h"

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

using kelto::test::envPath;
using kelto::test::readState;
using kelto::test::runFor;
using kelto::test::runUntil;
using kelto::test::StandinState;
using kelto::test::waitForState;
using Bytes = std::vector<uint8_t>;

namespace
{
// Hands the stand-in one command and waits until it has been carried out.
void command (const std::string& text)
{
    const int before = readState().number ("commands_done");
    {
        // Written beside it and renamed into place, so the stand-in never reads half a file.
        const auto path = envPath ("KELTO_ALSA_STANDIN_CONTROL");
        {
            std::ofstream out (path + ".new");
            out << text << "\n";
        }
        std::rename ((path + ".new").c_str(), path.c_str());
    }
    ASSERT_TRUE (waitForState ([&] (const StandinState& s) { return s.number ("commands_done") > before; }))
        << "the stand-in did not take \"" << text << "\"";
}

std::string hexOf (const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string h;
    for (auto b : bytes)
    {
        h += digits[b >> 4];
        h += digits[b & 15];
    }
    return h;
}

std::string patchKey (int bank, int slot, const char* what)
{
    char key[32];
    std::snprintf (key, sizeof (key), "patch_%c%02d_%s", 'A' + bank, slot, what);
    return key;
}

//==============================================================================
// The product's application object with its real MIDI and HID seams; only the
// file dialogs answer from the test.
class RealMidiApp : public KeltoUtilApplication
{
public:
    kelto::test::ScriptedFileDialogs dialogs;
    kelto::test::TempFolder backups; // what Send to Synth overwrites is kept here
    std::unique_ptr<kelto::RealMidiPorts> midi;
    std::unique_ptr<kelto::RealHidBus> hid;

protected:
    kelto::Seams createSeams() override
    {
        midi = std::make_unique<kelto::RealMidiPorts>();
        hid = std::make_unique<kelto::RealHidBus>();
        return { *midi, *hid, dialogs, {}, backups.get() };
    }

    void releaseSeams() override
    {
        midi.reset();
        hid.reset();
    }
};

class RealMidiPath : public ::testing::Test
{
protected:
    RealMidiPath()
    {
        app.initialise ({});
        gui = dynamic_cast<GUI*> (app.getMainWindow()->getContentComponent());
    }

    ~RealMidiPath() override
    {
        app.shutdown();
        savedWorkingDirectory.setAsCurrentWorkingDirectory();
    }

    void waitConnected()
    {
        ASSERT_TRUE (runUntil ([&] { return gui->getStatusLabel().getText() == "Kelto Connected"; }, 5000))
            << gui->getStatusLabel().getText();
    }

    // One input and one output of the program's own, each connected to the Kelto.
    static bool oneInputAndOneOutputOnTheKelto (const StandinState& s)
    {
        return s.number ("inputs_open") == 1 && s.number ("inputs_from_kelto") == 1
               && s.number ("outputs_open") == 1 && s.number ("outputs_to_kelto") == 1;
    }

    patchPage& page() { return gui->getPatchPage(); }

    void showPatchPage()
    {
        gui->getTabs().setCurrentTabIndex (1);
        ASSERT_TRUE (runUntil ([this] { return page().isShowing(); }));
    }

    void mark() { consoleMark = gui->getConsole().getText().length(); }
    juce::String logged() const { return gui->getConsole().getText().substring (consoleMark); }

    void click (juce::Button& button)
    {
        button.triggerClick();
        runFor (30);
    }

    void retype (juce::TextEditor& box, const juce::String& keys)
    {
        kelto::test::selectAll (box);
        kelto::test::typeKeys (box, keys);
        runFor (30);
    }

    // Fetches a patch through the boxes and "Load from Synth"; the console line it gave.
    juce::String fetch (const juce::String& bank, const juce::String& slot)
    {
        retype (page().getBankBox(), bank);
        retype (page().getSlotBox(), slot);
        mark();
        click (page().getLoadFromSynthButton());
        runUntil ([&] { return logged().contains ("Loaded"); }, 3000);
        runFor (300); // a second answer, if the message came in twice, would show by now
        return logged();
    }

    // One file per place, each byte for byte the dump the Kelto holds there.
    static void expectTheKeltosMemoryIn (const juce::File& folder)
    {
        const auto state = readState();
        for (int bank = 0; bank < 6; ++bank)
            for (int slot = 0; slot < 64; ++slot)
            {
                // The file is named without the blanks that pad the name to its length.
                const auto name = juce::String (state.get (patchKey (bank, slot, "name"))).trimEnd();
                const auto file = folder.getChildFile (juce::String::charToString ((juce::juce_wchar) ('A' + bank))
                                                       + juce::String (slot).paddedLeft ('0', 2) + " " + name + ".syx");
                juce::MemoryBlock data;
                ASSERT_TRUE (file.loadFileAsData (data)) << file.getFullPathName();
                const auto* d = static_cast<const uint8_t*> (data.getData());
                EXPECT_EQ (hexOf (Bytes (d, d + data.getSize())), state.get (patchKey (bank, slot, "dump"))) << file.getFileName();
            }
    }

    const juce::File savedWorkingDirectory = juce::File::getCurrentWorkingDirectory();
    RealMidiApp app;
    GUI* gui = nullptr;
    int consoleMark = 0;
};
} // namespace

//==============================================================================
TEST_F (RealMidiPath, DetectionFindsTheKeltoAmongRealAlsaPortNames)
{
    waitConnected();

    // The sequencer's order; JUCE's own ports are not listed. The upper-case port is not taken.
    const juce::StringArray expected { "Midi Through Port-0", "USB MIDI Interface MIDI 1", "Kelto MIDI 1", "KELTO Editor Out" };
    EXPECT_EQ (app.midi->getInputNames(), expected);
    EXPECT_EQ (app.midi->getOutputNames(), expected);

    ASSERT_TRUE (waitForState (oneInputAndOneOutputOnTheKelto));
    const auto state = readState();
    EXPECT_EQ (state.number ("kelto_client"), 20);
    // JUCE's client (the output), the input's own, and the one that asks the
    // sequencer whether an output is connected.
    EXPECT_EQ (state.number ("program_clients"), 3);
}

TEST_F (RealMidiPath, PatchFetchedRenamedAndSentBack)
{
    waitConnected();
    showPatchPage();

    const auto before = readState();
    const auto name = before.get (patchKey (2, 12, "name"));
    ASSERT_FALSE (name.empty());
    const auto text = fetch ("c", "12");
    EXPECT_EQ (text, "Waiting for response...\nLoaded patch C12:" + juce::String (name) + "\n\n");

    // The 295-byte dump reached the program as the kernel splits it: events of 256 bytes at most.
    const auto afterFetch = readState();
    EXPECT_EQ (afterFetch.number ("largest_event_to_readers"), 256);
    EXPECT_EQ (page().getPatch().message.getSize(), 295u);

    retype (page().getNameBox(), "Real Path");
    retype (page().getBankBox(), "e");
    retype (page().getSlotBox(), "40");
    mark();
    click (page().getSendToSynthButton());
    // E40 holds another patch: read first through the stand-in, the question
    // answered yes by the scripted dialogs, backed up, then sent.
    ASSERT_TRUE (runUntil ([this] { return ! page().isSending(); }, 5000));
    const auto kept = patchBackup::list (app.backups.get());
    ASSERT_EQ (kept.size(), 1);
    const auto oldName = juce::String (before.get (patchKey (4, 40, "name"))).trimEnd();
    EXPECT_EQ (logged(), "Sending...\nBacked up E40 " + oldName + " in " + kept[0].getFullPathName() + "\nComplete.\n\n");
    ASSERT_EQ (app.dialogs.questions.size(), 1u);
    EXPECT_TRUE (app.dialogs.questions[0].message.endsWith ("E40 " + oldName + " \xe2\x86\x92 Real Path")) << app.dialogs.questions[0].message;
    juce::MemoryBlock backedUp;
    ASSERT_TRUE (kept[0].getChildFile ("E40 " + oldName + ".syx").loadFileAsData (backedUp));
    const auto* b = static_cast<const uint8_t*> (backedUp.getData());
    EXPECT_EQ (hexOf (Bytes (b, b + backedUp.getSize())), before.get (patchKey (4, 40, "dump")));

    ASSERT_TRUE (waitForState ([] (const StandinState& s) { return s.get (patchKey (4, 40, "name")) == "Real Path       "; }))
        << readState().get (patchKey (4, 40, "name"));
    const auto after = readState();
    EXPECT_EQ (after.number ("patch_rejected"), 0) << after.get ("patch_reject");
    EXPECT_EQ (after.number ("patch_dumps_stored"), before.number ("patch_dumps_stored") + 1);
    // Same parameters as the fetched patch: only the name and the place changed.
    EXPECT_EQ (after.get (patchKey (4, 40, "dump")).substr (76), before.get (patchKey (2, 12, "dump")).substr (76));
    EXPECT_EQ (after.get (patchKey (2, 12, "dump")), before.get (patchKey (2, 12, "dump")));
}

TEST_F (RealMidiPath, DumpAllWritesEveryPatch)
{
    if (! envPath ("KELTO_ALSA_STANDIN_READER_DELAY_MS").empty())
        GTEST_SKIP() << "the reader is held back in this run: DumpAllWithTheReaderHeldBack";

    waitConnected();
    showPatchPage();
    kelto::test::TempFolder folder;
    app.dialogs.answer (folder.get());
    click (page().getDumpAllButton());

    const int total = 6 * 64;
    ASSERT_TRUE (runUntil ([&] { return folder.get().getNumberOfChildFiles (juce::File::findFiles, "*.syx") == total; }, 20000))
        << folder.get().getNumberOfChildFiles (juce::File::findFiles, "*.syx");
    runFor (100);
    expectTheKeltosMemoryIn (folder.get());
}

// Run by CTest a second time with KELTO_ALSA_STANDIN_READER_DELAY_MS=30: the
// program's MIDI input is held 30 ms an event while the Kelto sends a dump
// every 10 ms, its input queue overflows and the sequencer reports the loss.
// Every file written is still the patch the Kelto holds at that place (an input
// that went on gathering across the loss joined the start of one dump to the end
// of a later one and wrote that), and what was lost is asked for again.
TEST_F (RealMidiPath, DumpAllWithTheReaderHeldBack)
{
    if (envPath ("KELTO_ALSA_STANDIN_READER_DELAY_MS").empty())
        GTEST_SKIP() << "needs the stand-in's reader held back";

    waitConnected();
    showPatchPage();
    kelto::test::TempFolder folder;
    app.dialogs.answer (folder.get());
    mark();
    click (page().getDumpAllButton());
    ASSERT_TRUE (runUntil ([&] { return page().getDumpAll() != nullptr && ! page().getDumpAll()->isRunning(); }, 150000));

    const auto state = readState();
    ASSERT_GT (state.number ("input_overflows_reported"), 0) << "the input queue never overflowed: nothing was tested";
    EXPECT_EQ (folder.get().getNumberOfChildFiles (juce::File::findFiles, "*.syx"), 6 * 64);
    EXPECT_TRUE (logged().contains ("Received 384 of 384 patches.\nRequested again one at a time: ")) << logged();
    expectTheKeltosMemoryIn (folder.get());
}

// A new owner's steps through the real MIDI path: A07 fetched, renamed and
// given slot 9, sent; then a Dump All; then Send to Synth again. The boxes
// still say A09 "Pluck Bright", so that is what goes, to A09, and nothing else
// (the last dump of the Dump All once took the boxes' place and went to F63).
TEST_F (RealMidiPath, AfterDumpAllSendToSynthSendsWhatTheBoxesShow)
{
    waitConnected();
    showPatchPage();
    ASSERT_TRUE (fetch ("a", "7").contains ("Loaded"));
    retype (page().getNameBox(), "Pluck Bright");
    retype (page().getSlotBox(), "9");
    click (page().getSendToSynthButton());
    ASSERT_TRUE (runUntil ([this] { return ! page().isSending(); }, 5000));
    ASSERT_TRUE (waitForState ([] (const StandinState& st) { return st.get (patchKey (0, 9, "name")) == "Pluck Bright    "; }));

    kelto::test::TempFolder folder;
    app.dialogs.answer (folder.get());
    click (page().getDumpAllButton());
    ASSERT_TRUE (runUntil ([&] { return page().getDumpAll() != nullptr && ! page().getDumpAll()->isRunning(); }, 20000));
    EXPECT_EQ (folder.get().getNumberOfChildFiles (juce::File::findFiles, "*.syx"), 6 * 64);
    EXPECT_FALSE (gui->getStatusLabel().getText().contains ("Dump All")) << gui->getStatusLabel().getText();
    EXPECT_TRUE (page().getBankBox().getText().equalsIgnoreCase ("A")) << page().getBankBox().getText();
    EXPECT_EQ (page().getSlotBox().getText().getIntValue(), 9);
    EXPECT_EQ (page().getNameBox().getText().trimEnd(), "Pluck Bright");

    const auto before = readState();
    const int questions = (int) app.dialogs.questions.size();
    mark();
    click (page().getSendToSynthButton());
    ASSERT_TRUE (runUntil ([this] { return ! page().isSending(); }, 5000));
    runFor (300);
    const auto after = readState();
    // A09 already holds it: no question, one dump stored, to A09 alone.
    EXPECT_EQ ((int) app.dialogs.questions.size(), questions);
    EXPECT_EQ (after.number ("patch_dumps_stored"), before.number ("patch_dumps_stored") + 1);
    EXPECT_EQ (after.get (patchKey (0, 9, "dump")), before.get (patchKey (0, 9, "dump")));
    EXPECT_EQ (after.get (patchKey (5, 63, "dump")), before.get (patchKey (5, 63, "dump")));
    EXPECT_FALSE (logged().contains ("F63")) << logged();
    EXPECT_EQ (after.number ("patch_rejected"), 0) << after.get ("patch_reject");
}

TEST_F (RealMidiPath, VoiceCardStreamTakenWithHalfSecondGaps)
{
    waitConnected();

    // 40 bytes of voice-card firmware with 16-byte blocks: three blocks, the last with 8 bytes of filler.
    Bytes image { 'K', 'e', 'l', 't', 'o', 'V', 'C', '2', 1, 2, 0, 0, 0, 40, 0, 0, 0, 16, 0 };
    for (int i = 0; (int) image.size() < 40; ++i)
        image.push_back ((uint8_t) (0x31 * i + 5));
    kelto::test::TempFolder folder;
    const auto file = folder.getFile ("voice card.hex");
    ASSERT_TRUE (file.replaceWithText (kelto::test::toHex (image)));
    app.dialogs.answer (file);
    click (gui->getFirmwarePage().getOpenButton());
    ASSERT_TRUE (runUntil ([&] { return gui->getFirmwarePage().isVoiceCardImageLoaded(); }));

    click (gui->getFirmwarePage().getUpdateButton());
    ASSERT_TRUE (runUntil ([&] { return gui->updateInProgress.load(); }));
    ASSERT_TRUE (runUntil ([&] { return ! gui->updateInProgress.load(); }, 10000));
    EXPECT_TRUE (gui->getConsole().getText().endsWith ("Updating...Complete.\n\n"));

    ASSERT_TRUE (waitForState ([] (const StandinState& s) { return s.get ("vc_ended") == "1"; }));
    const auto state = readState();
    EXPECT_EQ (state.number ("vc_violations"), 0) << state.get ("vc_violation");
    EXPECT_EQ (state.number ("vc_messages"), 5);
    EXPECT_EQ (state.number ("vc_blocks"), 3);
    EXPECT_GE (state.real ("vc_min_gap_ms"), 500.0);
    auto padded = image;
    padded.resize (48, 0x00);
    EXPECT_EQ (state.get ("vc_image"), hexOf (padded));
}

TEST_F (RealMidiPath, UnpluggedAndPluggedInAgainUnderAnotherClientNumber)
{
    waitConnected();
    showPatchPage();
    ASSERT_TRUE (waitForState (oneInputAndOneOutputOnTheKelto));
    const int firstClient = readState().number ("kelto_client");

    // Back as the next USB card: a new client number, the same port name.
    command ("replug");
    EXPECT_EQ (readState().number ("kelto_client"), firstClient + 4);
    ASSERT_TRUE (waitForState (oneInputAndOneOutputOnTheKelto, 5000))
        << "inputs_open=" << readState().number ("inputs_open") << " outputs_open=" << readState().number ("outputs_open");
    auto text = fetch ("a", "1");
    EXPECT_EQ (text.indexOf ("Loaded"), text.lastIndexOf ("Loaded")) << text;
    EXPECT_TRUE (text.contains ("Loaded patch A01:")) << text;
    EXPECT_TRUE (oneInputAndOneOutputOnTheKelto (readState()));

    // Gone for a while, then back under the number it first had.
    command ("unplug");
    ASSERT_TRUE (runUntil ([&] { return gui->getStatusLabel().getText() == "No Device Detected"; }, 5000));
    // The output goes as soon as detection misses the Kelto, so that the next
    // connection opens a fresh one rather than keeping a handle from before.
    EXPECT_FALSE (gui->hasMidiOutput());
    EXPECT_TRUE (waitForState ([] (const StandinState& s) { return s.number ("outputs_open") == 0; }))
        << "outputs_open=" << readState().number ("outputs_open");
    command ("plug 1");
    EXPECT_EQ (readState().number ("kelto_client"), firstClient);
    waitConnected();
    ASSERT_TRUE (waitForState (oneInputAndOneOutputOnTheKelto, 5000))
        << "inputs_open=" << readState().number ("inputs_open") << " inputs_from_kelto=" << readState().number ("inputs_from_kelto");
    text = fetch ("b", "2");
    EXPECT_EQ (text.indexOf ("Loaded"), text.lastIndexOf ("Loaded")) << text;
    EXPECT_TRUE (text.contains ("Loaded patch B02:")) << text;
}

// Unplugged and plugged in again at once during a voice-card update, back under
// the same client number with the same port name, as real Linux gives a device
// that returns as the same card: the update stops and says so. The output's
// connection went with the old port (the kernel drops a port's subscriptions
// with it) and the new port has none of ours, so the next message must not be
// counted as sent; nothing but the connection itself shows the change.
TEST_F (RealMidiPath, ReplugUnderTheSameClientNumberStopsAVoiceCardUpdate)
{
    waitConnected();
    // Eight 16-byte blocks: over 4 s of half-second gaps.
    Bytes image { 'K', 'e', 'l', 't', 'o', 'V', 'C', '2', 1, 2, 0, 0, 0, 128, 0, 0, 0, 16, 0 };
    for (int i = 0; (int) image.size() < 128; ++i)
        image.push_back ((uint8_t) (0x31 * i + 5));
    kelto::test::TempFolder folder;
    const auto file = folder.getFile ("voice card.hex");
    ASSERT_TRUE (file.replaceWithText (kelto::test::toHex (image)));
    app.dialogs.answer (file);
    click (gui->getFirmwarePage().getOpenButton());
    ASSERT_TRUE (runUntil ([&] { return gui->getFirmwarePage().isVoiceCardImageLoaded(); }));
    const int client = readState().number ("kelto_client");

    mark();
    click (gui->getFirmwarePage().getUpdateButton());
    ASSERT_TRUE (runUntil ([&] { return gui->updateInProgress.load(); }));
    ASSERT_TRUE (waitForState ([] (const StandinState& s) { return s.number ("vc_blocks") >= 2; }, 10000));
    command ("unplug\nplug");
    EXPECT_EQ (readState().number ("kelto_client"), client);
    ASSERT_TRUE (runUntil ([&] { return ! gui->updateInProgress.load(); }, 15000));

    EXPECT_FALSE (logged().contains ("Complete.")) << logged();
    EXPECT_TRUE (logged().contains ("the Kelto was disconnected after block")) << logged();
    EXPECT_NE (readState().get ("vc_ended"), "1");
}

// Back at once under the same client number, while idle: no look sees the
// Kelto missing, but the kernel dropped the input's connection with the old
// port, as the output's. The window connects both again: what is fetched
// afterwards arrives, through one input and one output. (The input stayed
// "enabled" on a port the Kelto no longer sent to: nothing answered again.)
TEST_F (RealMidiPath, AfterAReplugUnderTheSameClientNumberTheKeltoIsHeardAgain)
{
    waitConnected();
    showPatchPage();
    ASSERT_TRUE (waitForState (oneInputAndOneOutputOnTheKelto));
    const int client = readState().number ("kelto_client");
    command ("unplug\nplug");
    EXPECT_EQ (readState().number ("kelto_client"), client);
    ASSERT_TRUE (waitForState (oneInputAndOneOutputOnTheKelto, 5000))
        << "inputs_from_kelto=" << readState().number ("inputs_from_kelto") << " outputs_to_kelto=" << readState().number ("outputs_to_kelto");
    const auto text = fetch ("c", "3");
    EXPECT_TRUE (text.contains ("Loaded patch C03:")) << text;
}

// The library's Send Changes through the real MIDI path, re-plugged under the
// same client number on its way: it stops there as failed, says what was sent
// and what not, and the Kelto holds exactly the patches said to be sent.
TEST_F (RealMidiPath, LibrarySendChangesStopsAtAReplugUnderTheSameClientNumber)
{
    waitConnected();
    showPatchPage();
    auto& view = page().openLibrary().getView();
    view.sendOptions.answerTimeoutMs = 1000;
    view.getReadAllButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return view.getLibrary().countRead() == 384 && ! view.isBusy(); }, 30000));
    for (int p = 100; p < 160; ++p)
        ASSERT_TRUE (view.getLibrary().rename (p, "Replug " + juce::String (p)));
    view.refresh();
    mark();
    const int storedBefore = readState().number ("patch_dumps_stored");
    view.getSendButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return view.getConfirmation() != nullptr; }, 20000));
    view.answerConfirmation (true);
    ASSERT_TRUE (waitForState ([&] (const StandinState& s) { return s.number ("patch_dumps_stored") >= storedBefore + 3; }, 20000));
    command ("unplug\nplug");
    ASSERT_TRUE (runUntil ([&] { return ! view.isBusy(); }, 20000));
    runFor (300);

    const auto said = logged();
    EXPECT_TRUE (said.contains ("Send stopped: the Kelto was disconnected after ")) << said;
    EXPECT_TRUE (said.contains ("Not sent: ")) << said;
    EXPECT_FALSE (said.contains ("60 restored")) << said;
    const int sent = said.fromFirstOccurrenceOf ("disconnected after ", false, false).getIntValue();
    const int stored = readState().number ("patch_dumps_stored") - storedBefore;
    EXPECT_TRUE (stored == sent || stored == sent + 1) << sent << " said sent, " << stored << " stored";
    EXPECT_GE (view.getLibrary().getPending().size(), (size_t) (60 - stored));
}

// Run by CTest a second time with KELTO_ALSA_STANDIN_UNPLUGGED=1.
TEST_F (RealMidiPath, StartsWithTheKeltoUnplugged)
{
    if (envPath ("KELTO_ALSA_STANDIN_UNPLUGGED") != "1")
        GTEST_SKIP() << "needs the stand-in started with the Kelto unplugged";

    ASSERT_TRUE (runUntil ([&] { return gui->getStatusLabel().getText() == "No Device Detected"; }, 5000));
    auto state = readState();
    EXPECT_EQ (state.number ("kelto_client"), -1);
    EXPECT_EQ (state.number ("inputs_open") + state.number ("outputs_open"), 0);

    command ("plug");
    waitConnected();
    ASSERT_TRUE (waitForState (oneInputAndOneOutputOnTheKelto));
}

// Run by CTest a second time with KELTO_ALSA_STANDIN_OUTPUT_FAILS=1: the
// sequencer refuses the connection to the Kelto's port. JUCE opens its own
// port all the same and does not pass the refusal on; the program asks the
// sequencer, finds its port unconnected and holds no output, so a request
// says that no device is there instead of waiting for an answer that cannot come.
TEST_F (RealMidiPath, OutputConnectionRefused)
{
    if (envPath ("KELTO_ALSA_STANDIN_OUTPUT_FAILS") != "1")
        GTEST_SKIP() << "needs the stand-in started with outputs refused";

    waitConnected();
    showPatchPage();
    ASSERT_TRUE (waitForState ([] (const StandinState& s) { return s.number ("output_connections_refused") > 0; }));
    EXPECT_FALSE (gui->hasMidiOutput());
    const auto text = fetch ("a", "0");
    EXPECT_EQ (text, "No device detected.\n\n");
    // The port JUCE made for the refused output is closed again at once.
    EXPECT_TRUE (waitForState ([] (const StandinState& s) { return s.number ("outputs_open") == 0; }))
        << "outputs_open=" << readState().number ("outputs_open");
    const auto state = readState();
    EXPECT_EQ (state.number ("outputs_to_kelto"), 0);
    EXPECT_EQ (state.number ("sysex_at_kelto"), 0);
    EXPECT_EQ (state.number ("inputs_from_kelto"), 1);
}

// Run by CTest a second time with KELTO_ALSA_STANDIN_INPUT_FAILS=1: the sequencer
// refuses the connection from the Kelto's port (another program holds its raw
// MIDI input). JUCE opens the input all the same; the window asks the sequencer,
// says the input is in use instead of "Kelto Connected", and a request says that
// no device is there instead of waiting for an answer that cannot come.
TEST_F (RealMidiPath, InputConnectionRefused)
{
    if (envPath ("KELTO_ALSA_STANDIN_INPUT_FAILS") != "1")
        GTEST_SKIP() << "needs the stand-in started with inputs refused";

    ASSERT_TRUE (runUntil ([&] { return gui->getStatusLabel().getText() == "Kelto MIDI Input in Use by Another Program"; }, 5000))
        << gui->getStatusLabel().getText();
    ASSERT_TRUE (waitForState ([] (const StandinState& s) { return s.number ("input_connections_refused") > 0; }));
    showPatchPage();
    EXPECT_FALSE (gui->hasMidiOutput());
    EXPECT_EQ (fetch ("a", "0"), "No device detected.\n\n");
    EXPECT_EQ (readState().number ("sysex_at_kelto"), 0);
    EXPECT_EQ (gui->getStatusLabel().getText(), "Kelto MIDI Input in Use by Another Program");
}

// The first port of the process opened from a thread other than the main one, as
// a job or an updater thread may: JUCE's sequencer client is then made by that
// thread, and the sequencer reports the thread's id as the client's pid (not the
// process's). The output is still taken as connected and what is sent on it
// reaches the Kelto. Run by CTest on its own, so that no client of JUCE's exists
// before (in the whole run it may share the main thread's and shows nothing).
TEST (RealMidiPorts, FirstPortOpenedFromAWorkerThread)
{
    juce::ScopedJuceInitialiser_GUI juce;
    kelto::RealMidiPorts ports;
    // The state file may be an earlier run's: it goes, and a client opened and
    // closed here (not JUCE's) makes the stand-in write its own afresh.
    std::remove (envPath ("KELTO_ALSA_STANDIN_STATE").c_str());
    snd_seq_t* probe = nullptr;
    ASSERT_EQ (snd_seq_open (&probe, "default", SND_SEQ_OPEN_OUTPUT, 0), 0);
    snd_seq_close (probe);
    ASSERT_TRUE (waitForState ([] (const StandinState& s) { return ! s.values.empty(); }));
    const auto before = readState().number ("patch_requests_answered");

    int worker = 0;
    bool opened = false, sent = false, ownedByTheWorker = false;
    const int index = ports.getOutputNames().indexOf ("Kelto MIDI 1");
    std::unique_ptr<kelto::MidiOutputPort> output;
    std::thread ([&]
                 {
                     worker = (int) ::gettid();
                     output = ports.openOutput (index);
                     opened = output != nullptr;
                     if (! opened)
                         return;

                     // Is JUCE's client, with the port just opened, the worker's?
                     snd_seq_t* seq = nullptr;
                     if (snd_seq_open (&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) == 0)
                     {
                         snd_seq_client_info_t* info = nullptr;
                         snd_seq_client_info_alloca (&info);
                         snd_seq_client_info_set_client (info, -1);
                         while (snd_seq_query_next_client (seq, info) == 0)
                             ownedByTheWorker = ownedByTheWorker || snd_seq_client_info_get_pid (info) == worker;
                         snd_seq_close (seq);
                     }

                     sent = output->sendMessageNow (makePatchRequest ("A", "0"));
                 })
        .join();

    ASSERT_NE (worker, (int) ::getpid());
    ASSERT_TRUE (opened) << "the output opened from the worker thread was taken as not connected";
    ASSERT_TRUE (ownedByTheWorker) << "the sequencer's client was not opened by the worker thread: nothing tested";
    EXPECT_TRUE (sent) << "the send on the output opened from the worker thread failed";
    EXPECT_TRUE (waitForState ([&] (const StandinState& s) { return s.number ("patch_requests_answered") > before; }))
        << "the request did not reach the Kelto";

    // The worker has ended, and JUCE's client, kept by the open output, still
    // carries its id: another output opened on it now is ours all the same.
    auto again = ports.openOutput (index);
    ASSERT_NE (again, nullptr) << "an output on the client of a thread that has ended was taken as not connected";
    EXPECT_TRUE (again->sendMessageNow (makePatchRequest ("A", "1")));
    EXPECT_TRUE (waitForState ([&] (const StandinState& s) { return s.number ("patch_requests_answered") > before + 1; }));
}
