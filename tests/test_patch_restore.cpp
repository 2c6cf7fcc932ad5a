// "Restore All" on the patch page against the emulated Kelto: folders of dumps
// sent back and read back, with the Kelto's patch faults, Cancel, bad folders,
// no device and a Kelto unplugged on the way. The real message loop runs; the
// emulator answers from its own thread.
#include "common/DurationText.h"
#include "patch/PatchBackup.h"
#include "patch/PatchLibrary.h"
#include "patch/PatchRestore.h"
#include "gui/patch/PatchLibraryWindow.h"
#include "gui/patch/patchPage.h"
#include "GuiTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

using kelto::emu::Mode;
using kelto::emu::PatchMemory;
using kelto::test::runFor;
using kelto::test::runUntil;
using kelto::test::TempFolder;

namespace
{
// Long enough for 384 patches with MIDI wire time on every message.
constexpr int kWholeRestoreMs = 300000;

juce::String factoryLine (int bank, int slot)
{
    patchData p;
    p.parseDump (PatchMemory::makeFactoryDump (bank, slot));
    return bankText (bank) + slotText (slot) + " " + p.name;
}

bool sameMemory (PatchMemory& a, int bank, int slot, const juce::MemoryBlock& expected)
{
    return a.getDump (bank, slot) == expected;
}

class RestoreFlow : public kelto::test::GuiTest
{
protected:
    RestoreFlow()
    {
        memory().setAnswerDelayMs (1);
        memory().setDumpIntervalMs (0);
    }

    void start (Mode mode = Mode::running)
    {
        kelto.setMode (mode);
        GuiTest::start();
        ASSERT_TRUE (show (1));
        mark();
    }

    PatchMemory& memory() { return kelto.getPatchMemory(); }
    patchPage& page() { return gui->getPatchPage(); }

    // Factory dumps of the given places, written as "Dump All" would name them.
    void writeFactoryFiles (const juce::File& folder, int firstPlace, int count)
    {
        for (int place = firstPlace; place < firstPlace + count; ++place)
        {
            patchData p;
            p.parseDump (PatchMemory::makeFactoryDump (place / 64, place % 64));
            ASSERT_TRUE (p.writeToFile (folder.getChildFile (p.getFileName())));
        }
    }

    // Clicks "Restore All" on the folder and waits for the summary's closing empty line.
    void restoreFrom (const juce::File& folder, int timeoutMs = 30000)
    {
        dialogs.answer (folder);
        page().getRestoreAllButton().triggerClick();
        // Before it starts, a restore backs up what it overwrites: 384 places
        // read first, which a busy machine can stretch past the default wait.
        ASSERT_TRUE (runUntil ([this] { return page().getRestore() != nullptr || logged().endsWith ("\n\n"); }, timeoutMs));
        ASSERT_TRUE (runUntil ([this] { return restoreEnded() && logged().endsWith ("\n\n"); }, timeoutMs)) << logged();
    }

    bool restoreEnded() const
    {
        auto* r = gui->getPatchPage().getRestore();
        return r == nullptr || ! r->isRunning();
    }

    // What the console says once Restore All has backed up what it overwrites.
    juce::String backedUpLine (int patches) const
    {
        const auto folders = patchBackup::list (backupRoot());
        return "Backed up " + juce::String (patches) + " patches in " + (folders.isEmpty() ? juce::String ("?") : folders[0].getFullPathName()) + "\n";
    }

    int dumpsReceived() const
    {
        int n = 0;
        for (const auto& m : kelto.getReceivedByDevice())
            if (m.message.getRawDataSize() == PatchMemory::kDumpSize)
                ++n;
        return n;
    }
};
} // namespace

//==============================================================================
TEST_F (RestoreFlow, ButtonSharesTheTopCornerWithDumpAll)
{
    start();
    auto& restore = page().getRestoreAllButton();
    EXPECT_EQ (restore.getButtonText(), "Restore All");
    EXPECT_TRUE (restore.isEnabled());
    EXPECT_EQ (restore.getBounds(), juce::Rectangle<int> (524, 12, 76, 32));
    EXPECT_EQ (page().getDumpAllButton().getBounds(), juce::Rectangle<int> (442, 12, 76, 32));
    // In line with the last button of the row below, the library's.
    EXPECT_EQ (restore.getRight(), page().getLibraryButton().getRight());
    EXPECT_FALSE (restore.getBounds().intersects (page().getNameBox().getBounds()));
    EXPECT_EQ (restore.findColour (juce::TextButton::textColourOffId),
               page().getDumpAllButton().findColour (juce::TextButton::textColourOffId));
}

TEST_F (RestoreFlow, DumpAllFolderRestoresIntoClearedMemoryIdentically)
{
    start();
    dialogs.answer (folder.get());
    page().getDumpAllButton().triggerClick();
    const int total = PatchMemory::kBanks * PatchMemory::kSlots;
    ASSERT_TRUE (runUntil ([&] { return page().getDumpsWritten() == total; }, kWholeRestoreMs));
    EXPECT_TRUE (gui->getStatusLabel().getText().endsWith ("Dump All: 384 of 384")) << gui->getStatusLabel().getText();
    ASSERT_EQ (folder.get().getNumberOfChildFiles (juce::File::findFiles), total);
    // Dump All ends once the Kelto has been quiet for a while, with its count.
    ASSERT_TRUE (runUntil ([&] { return page().getDumpAll() != nullptr && ! page().getDumpAll()->isRunning(); }, 10000));
    EXPECT_TRUE (gui->getConsole().getText().endsWith ("F63 " + memory().getName (5, 63) + "\n\nReceived 384 of 384 patches.\n"
                                                       + "The files are in " + folder.get().getFullPathName() + ".\n\n"));

    const auto boxesBefore = page().getBankBox().getText() + page().getSlotBox().getText() + page().getNameBox().getText();
    const auto modeBefore = page().getRequestMode();
    memory().clearAllPatches();
    ASSERT_EQ (memory().getName (3, 7), "");
    kelto.clearTraffic();
    mark();

    restoreFrom (folder.get(), kWholeRestoreMs);

    EXPECT_EQ (logged(), backedUpLine (384) + "Restoring 384 patches from " + folder.get().getFileName() + "...\n384 restored, 384 identical.\n\n");
    for (int bank = 0; bank < PatchMemory::kBanks; ++bank)
        for (int slot = 0; slot < PatchMemory::kSlots; ++slot)
            ASSERT_TRUE (sameMemory (memory(), bank, slot, PatchMemory::makeFactoryDump (bank, slot))) << bank << "/" << slot;

    // Read first (the backup), then sent in bank and slot order, each dump
    // followed by the request for its place.
    auto received = kelto.getReceivedByDevice();
    const auto firstDump = std::find_if (received.begin(), received.end(),
                                         [] (const auto& m) { return m.message.getRawDataSize() == PatchMemory::kDumpSize; });
    received.erase (received.begin(), firstDump);
    ASSERT_EQ ((int) received.size(), 2 * total);
    for (int place = 0; place < total; ++place)
    {
        const auto& dump = received[(size_t) (2 * place)].message;
        const auto& request = received[(size_t) (2 * place + 1)].message;
        ASSERT_EQ (dump.getRawDataSize(), PatchMemory::kDumpSize);
        EXPECT_EQ (dump.getRawData()[4], 0x40 + place / 64);
        EXPECT_EQ (dump.getRawData()[5], place % 64);
        EXPECT_EQ (request.getRawDataSize(), 7);
        EXPECT_EQ (request.getRawData()[4], 0x50 + place / 64);
        EXPECT_EQ (request.getRawData()[5], place % 64);
    }

    // The read-backs went nowhere: no files, no boxes, the mode as it was.
    EXPECT_EQ (folder.get().getNumberOfChildFiles (juce::File::findFiles), total);
    EXPECT_EQ (page().getBankBox().getText() + page().getSlotBox().getText() + page().getNameBox().getText(), boxesBefore);
    EXPECT_EQ (page().getRequestMode(), modeBefore);
    EXPECT_EQ (page().getDumpsWritten(), total);
    EXPECT_TRUE (runUntil ([this] { return page().getRestoreWindow() == nullptr || ! page().getRestoreWindow()->isVisible(); }));
}

TEST_F (RestoreFlow, EachPatchFaultIsNamedInTheSummary)
{
    struct Case
    {
        const char* name;
        std::function<void (PatchMemory&)> setFault;
        int files;
        juce::String expected;
    };
    const juce::String a[] = { factoryLine (0, 0), factoryLine (0, 1), factoryLine (0, 2),
                               factoryLine (0, 3), factoryLine (0, 4), factoryLine (0, 5) };
    const std::vector<Case> cases {
        { "every third dump not stored", [] (PatchMemory& m) { m.setDropEveryNth (3); }, 6,
          "6 restored, 4 identical.\nRead back different: " + a[2] + ", " + a[5] + "\n\n" },
        { "every second stored one byte changed", [] (PatchMemory& m) { m.setAlterEveryNth (2); }, 6,
          "6 restored, 3 identical.\nRead back different: " + a[1] + ", " + a[3] + ", " + a[5] + "\n\n" },
        { "answers late", [] (PatchMemory& m) { m.setLateByMs (PatchRestore::kDefaultAnswerTimeoutMs + 1000); m.setAnswerLate (true); }, 2,
          "2 restored, 0 identical.\nNo answer in time: " + a[0] + ", " + a[1] + "\n\n" },
    };

    start();
    // The send and its read-back: the read and backup before it would meet the
    // same faults first (RestoreAllReadsAsksAndBacksUpFirst).
    page().restoreBacksUp = false;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder files;
        writeFactoryFiles (files.get(), 0, c.files);
        memory().clearAllPatches();
        memory().setDropEveryNth (0);
        memory().setAlterEveryNth (0);
        memory().setAnswerLate (false);
        c.setFault (memory());
        mark();

        restoreFrom (files.get());
        EXPECT_EQ (logged(), "Restoring " + juce::String (c.files) + " patches from " + files.get().getFileName() + "...\n" + c.expected);
    }

    // The late answers that come after the end are read-backs too: they fill nothing.
    runFor (PatchRestore::kDefaultAnswerTimeoutMs + 500);
    EXPECT_TRUE (kelto.waitUntilDelivered());
    runFor (100);
    EXPECT_FALSE (gui->getConsole().getText().contains ("Loaded patch"));
    EXPECT_EQ (page().getNameBox().getText(), "");
}

// How long after the end a late read-back came is counted to when it arrived,
// not to when the message thread got round to it: a window system that holds
// the message thread up at the end (Wine without a window manager takes 2 s
// for each top-level window it hides) must not turn a read-back into a loaded
// patch. One that arrives after the grace is an answer like any other.
TEST_F (RestoreFlow, LateReadBackCountsFromWhenItArrived)
{
    constexpr int timeoutMs = 500, graceMs = 1500;
    struct Case
    {
        const char* name;
        int arrivesAfterEndMs;
        bool taken;
    };
    const Case cases[] = {
        { "arrives within the grace, handled after it", 500, true },
        { "arrives after the grace", graceMs + 1000, false },
    };
    patchData first;
    first.parseDump (PatchMemory::makeFactoryDump (0, 0));

    start();
    page().restoreBacksUp = false; // the late answers are the read-backs'
    page().getRestoreOptions().answerTimeoutMs = timeoutMs;
    page().getRestoreOptions().lateAnswerGraceMs = graceMs;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder files;
        writeFactoryFiles (files.get(), 0, 1);
        memory().clearAllPatches();
        memory().setLateByMs (timeoutMs + c.arrivesAfterEndMs);
        memory().setAnswerLate (true);
        mark();

        restoreFrom (files.get());
        const double endedMs = juce::Time::getMillisecondCounterHiRes();
        ASSERT_TRUE (logged().endsWith ("\n1 restored, 0 identical.\nNo answer in time: " + factoryLine (0, 0) + "\n\n")) << logged();

        if (c.taken)
        {
            // The message thread is kept busy, without handling anything, while
            // the answer arrives and until the grace is over.
            ASSERT_TRUE (kelto.waitUntilDelivered (10000));
            const double busyUntilMs = endedMs + graceMs + 200;
            std::this_thread::sleep_for (std::chrono::microseconds (
                (juce::int64) (1000.0 * (busyUntilMs - juce::Time::getMillisecondCounterHiRes()))));
            // Handled in order: once this has run, so has the answer.
            auto flushed = std::make_shared<bool> (false);
            juce::MessageManager::callAsync ([flushed] { *flushed = true; });
            ASSERT_TRUE (runUntil ([flushed] { return *flushed; }));
            EXPECT_FALSE (logged().contains ("Loaded patch")) << logged();
            EXPECT_EQ (page().getNameBox().getText(), "");
        }
        else
        {
            ASSERT_TRUE (runUntil ([this] { return logged().contains ("Loaded patch"); }, graceMs + 10000)) << logged();
            EXPECT_TRUE (logged().endsWith ("No answer in time: " + factoryLine (0, 0) + "\n\nLoaded patch A00:" + first.name + "\n\n")) << logged();
            EXPECT_EQ (page().getNameBox().getText(), first.name);
        }
    }
}

TEST_F (RestoreFlow, CancelStopsBetweenTwoPatches)
{
    start();
    writeFactoryFiles (folder.get(), 0, 64);
    memory().clearAllPatches();
    memory().setAnswerDelayMs (20);

    dialogs.answer (folder.get());
    page().getRestoreAllButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return page().getRestore() != nullptr && page().getRestore()->getSentCount() >= 3; }));

    auto* window = page().getRestoreWindow();
    ASSERT_NE (window, nullptr);
    EXPECT_TRUE (window->isCurrentlyModal());
    EXPECT_EQ (window->getName(), "Restoring patches");
    EXPECT_TRUE (page().getRestoreMessage().contains (" of 64\n")) << page().getRestoreMessage();
    EXPECT_TRUE (page().getRestoreMessage().contains ("Time left: ")) << page().getRestoreMessage();
    window->triggerButtonClick ("Cancel");

    ASSERT_TRUE (runUntil ([this] { return restoreEnded() && logged().endsWith ("\n\n"); }));
    const int sent = page().getRestore()->getSentCount();
    ASSERT_GT (sent, 0);
    ASSERT_LT (sent, 64);
    const auto last = bankText (0) + slotText (sent - 1);
    const auto firstNotSent = bankText (0) + slotText (sent);

    EXPECT_EQ (logged(), backedUpLine (64) + "Restoring 64 patches from " + folder.get().getFileName() + "...\n"
                         + "Restore cancelled after " + juce::String (sent) + " of 64 patches.\n"
                         + juce::String (sent) + " restored, " + juce::String (sent) + " identical.\n"
                         + "Sent: A00" + (sent > 1 ? "-" + last : juce::String()) + "\n"
                         + "Not sent: " + firstNotSent + (sent < 63 ? "-A63" : "") + "\n\n");
    EXPECT_TRUE (kelto.waitUntilDelivered());
    EXPECT_EQ (dumpsReceived(), sent);
    EXPECT_EQ (memory().getDumpsStored(), sent);
    EXPECT_FALSE (page().getRestoreWindow()->isVisible());
}

TEST_F (RestoreFlow, FoldersThatCannotBeRestoredAsTheyAreSayWhy)
{
    start();
    writeFactoryFiles (folder.get(), 0, 2);
    folder.getFile ("notes.txt").replaceWithText ("not a patch");
    folder.getFile ("broken.syx").replaceWithText ("F0 nothing");
    // One file, two dumps: it would go out as one message with an F7 inside.
    auto twoDumps = PatchMemory::makeFactoryDump (0, 9);
    twoDumps.append (PatchMemory::makeFactoryDump (0, 10).getData(), (size_t) PatchMemory::kDumpSize);
    folder.getFile ("bank.syx").replaceWithData (twoDumps.getData(), twoDumps.getSize());
    folder.getFile ("A01 copy.syx").replaceWithData (PatchMemory::makeFactoryDump (0, 1).getData(), (size_t) PatchMemory::kDumpSize);

    restoreFrom (folder.get());
    EXPECT_EQ (logged(), "More than one file for A01: A01 Warm Pad 1.syx, A01 copy.syx\n"
                         "Nothing was sent: keep one file for each bank and slot.\n\n");
    EXPECT_TRUE (kelto.getReceivedByDevice().empty());

    folder.getFile ("A01 copy.syx").deleteFile();
    memory().clearAllPatches();
    mark();
    restoreFrom (folder.get());
    EXPECT_EQ (logged(), backedUpLine (2) + "Restoring 2 patches from " + folder.get().getFileName() + "...\n"
                         "2 restored, 2 identical.\n"
                         "Skipped, not a patch dump: broken.syx, notes.txt\n"
                         "Left out, a bank file (restore it on its own): bank.syx (2 patches)\n\n");

    TempFolder empty;
    empty.getFile ("readme.txt").replaceWithText ("hello");
    mark();
    kelto.clearTraffic();
    restoreFrom (empty.get());
    EXPECT_EQ (logged(), "No patch dumps in " + empty.get().getFullPathName() + ".\nSkipped, not a patch dump: readme.txt\n\n");
    EXPECT_TRUE (kelto.getReceivedByDevice().empty());
}

TEST_F (RestoreFlow, WithoutADeviceNothingIsSent)
{
    start (Mode::unplugged);
    writeFactoryFiles (folder.get(), 0, 3);
    restoreFrom (folder.get());
    EXPECT_EQ (logged(), "No device detected.\n\n");
    EXPECT_EQ (page().getRestore(), nullptr);
    EXPECT_EQ (page().getRestoreWindow(), nullptr);
    EXPECT_TRUE (kelto.getOutputTraffic().empty());

    // A cancelled folder dialog does nothing at all.
    mark();
    dialogs.cancelNext();
    page().getRestoreAllButton().triggerClick();
    runFor (50);
    EXPECT_EQ (logged(), "");
}

TEST_F (RestoreFlow, UnpluggedMidwayStopsAndSaysWhatWasSent)
{
    start();
    writeFactoryFiles (folder.get(), 0, 64);
    memory().clearAllPatches();
    memory().setAnswerDelayMs (20);

    dialogs.answer (folder.get());
    page().getRestoreAllButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return page().getRestore() != nullptr && page().getRestore()->getSentCount() >= 3; }));
    kelto.setMode (Mode::unplugged);

    ASSERT_TRUE (runUntil ([this] { return restoreEnded() && logged().endsWith ("\n\n"); }, 15000));
    const auto* restore = page().getRestore();
    EXPECT_EQ (restore->getEnding(), PatchRestore::Ending::deviceLost);
    const int sent = restore->getSentCount();
    ASSERT_LT (sent, 64);

    const auto text = logged();
    EXPECT_TRUE (text.contains ("Restore stopped: the Kelto was disconnected after " + juce::String (sent) + " of 64 patches.\n")) << text;
    EXPECT_TRUE (text.contains ("\nSent: A00-" + bankText (0) + slotText (sent - 1) + "\n")) << text;
    EXPECT_TRUE (text.contains ("\nNot sent: " + bankText (0) + slotText (sent) + "-A63\n")) << text;
    // What reached the Kelto before it went is stored; nothing after.
    EXPECT_LE (memory().getDumpsStored(), sent);
    for (int slot = sent; slot < 64; ++slot)
        EXPECT_EQ (memory().getName (0, slot), "") << slot;
}

// Restore All keeps the computer from sleeping while it runs and lets it go
// when it ends: finished, cancelled or cut off.
enum class RestoreEnding { finished, cancelled, unplugged };
class RestoreKeepsAwake : public RestoreFlow, public ::testing::WithParamInterface<RestoreEnding>
{
};

TEST_P (RestoreKeepsAwake, UntilItEnds)
{
    start();
    writeFactoryFiles (folder.get(), 0, 64);
    memory().clearAllPatches();
    memory().setAnswerDelayMs (20);

    dialogs.answer (folder.get());
    page().getRestoreAllButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return page().getRestore() != nullptr && page().getRestore()->getSentCount() >= 3; }));
    EXPECT_EQ (sleep.getHeld(), 1);
    EXPECT_EQ (sleep.getEvents(), std::vector<juce::String> { "take Restore All" });
    if (GetParam() == RestoreEnding::cancelled)
        page().getRestoreWindow()->triggerButtonClick ("Cancel");
    if (GetParam() == RestoreEnding::unplugged)
        kelto.setMode (Mode::unplugged);
    ASSERT_TRUE (runUntil ([this] { return restoreEnded() && logged().endsWith ("\n\n"); }, 60000)) << logged();

    EXPECT_EQ (sleep.getHeld(), 0);
    EXPECT_EQ (sleep.getEvents(), (std::vector<juce::String> { "take Restore All", "release Restore All" }));
}

INSTANTIATE_TEST_SUITE_P (Endings, RestoreKeepsAwake,
                          ::testing::Values (RestoreEnding::finished, RestoreEnding::cancelled, RestoreEnding::unplugged));

// Dump All: held from the request until it has gone quiet, then let go.
TEST_F (RestoreFlow, DumpAllKeepsTheComputerAwakeUntilItEnds)
{
    start();
    dialogs.answer (folder.get());
    page().getDumpAllButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return page().getDumpsWritten() > 0; }, 30000));
    EXPECT_EQ (sleep.getHeld(), 1);
    ASSERT_TRUE (runUntil ([&] { return page().getDumpAll() != nullptr && ! page().getDumpAll()->isRunning(); }, kWholeRestoreMs));
    EXPECT_EQ (sleep.getHeld(), 0);
    EXPECT_EQ (sleep.getEvents(), (std::vector<juce::String> { "take Dump All", "release Dump All" }));
}

//==============================================================================
// The restore without a window, as the command line drives it.
TEST (PatchRestoreLogic, WithoutVerifyingItSendsInPlaceOrderAndSaysSo)
{
    kelto::emu::EmulatedKelto kelto;
    kelto.getPatchMemory().setAnswerDelayMs (0);
    kelto.getPatchMemory().clearAllPatches();
    TempFolder folder;

    // Names that sort the other way round from the places they hold.
    const int places[] = { 70, 3, 65 };
    const char* names[] = { "a.syx", "b.syx", "c.syx" };
    for (int i = 0; i < 3; ++i)
    {
        const auto dump = PatchMemory::makeFactoryDump (places[i] / 64, places[i] % 64);
        folder.getFile (names[i]).replaceWithData (dump.getData(), dump.getSize());
    }

    auto plan = dumpFiles::scan (folder.get());
    ASSERT_EQ (dumpFiles::refusal (plan), "");
    ASSERT_EQ (plan.patches.size(), 3u);
    EXPECT_EQ (plan.patches[0].file.getFileName(), "b.syx");
    EXPECT_EQ (plan.patches[2].file.getFileName(), "a.syx");

    auto output = kelto.openOutput (0);
    PatchRestore restore (std::move (plan), { false, PatchRestore::kDefaultAnswerTimeoutMs });
    std::vector<int> started;
    bool finished = false;
    restore.send = [&] (const juce::MidiMessage& m) { output->sendMessageNow (m); return true; };
    restore.onPatchStarting = [&] (int i) { started.push_back (i); };
    restore.onFinished = [&] { finished = true; };
    restore.start();
    ASSERT_TRUE (runUntil ([&] { return finished; }));

    EXPECT_EQ (restore.getSummary(), "3 sent, not read back.\n\n");
    EXPECT_EQ (started, (std::vector<int> { 0, 1, 2 }));
    const auto received = kelto.getReceivedByDevice();
    ASSERT_EQ (received.size(), 3u); // no requests
    EXPECT_EQ (received[0].message.getRawData()[5], 3);
    EXPECT_EQ (received[1].message.getRawData()[5], 1);
    EXPECT_EQ (received[2].message.getRawData()[5], 6);
    for (int place : places)
        EXPECT_EQ (kelto.getPatchMemory().getDump (place / 64, place % 64), PatchMemory::makeFactoryDump (place / 64, place % 64));
}

TEST (PatchRestoreLogic, DurationTexts)
{
    const std::pair<double, const char*> table[] = { { 0.2, "0 s" }, { 12.4, "12 s" }, { 59.6, "1 min 00 s" },
                                                     { 65.0, "1 min 05 s" }, { 3600.0, "60 min 00 s" }, { -3.0, "0 s" } };
    for (const auto& [seconds, text] : table)
        EXPECT_EQ (durationText (seconds), text) << seconds;
}

// The button's dialog takes a folder or a file: a bank file (one .syx holding
// many dumps) goes back like a folder, each patch read back; one that is not
// whole valid dumps is refused, with the reason, before anything is sent.
TEST_F (RestoreFlow, RestoreAllTakesABankFileFromItsDialog)
{
    start();
    kelto::test::TempFolder files;
    std::map<int, juce::MemoryBlock> dumps;
    for (int place : { 3, 70, 200 })
        dumps[place] = PatchMemory::makeFactoryDump (place / 64, place % 64);
    ASSERT_TRUE (bankFile::save (files.getFile ("bank.syx"), dumps).wasOk());
    auto cut = bankFile::make (dumps);
    cut.setSize (cut.getSize() - 2);
    ASSERT_TRUE (files.getFile ("cut.syx").replaceWithData (cut.getData(), cut.getSize()));
    memory().clearAllPatches();
    kelto.clearTraffic();

    restoreFrom (files.getFile ("cut.syx"));
    EXPECT_EQ (dialogs.requests.back().kind, "fileOrDirectory");
    EXPECT_EQ (dialogs.requests.back().title, juce::String (juce::CharPointer_UTF8 ("Restore from\xe2\x80\xa6")));
    EXPECT_EQ (dialogs.requests.back().okText, "Restore");
    EXPECT_EQ (dialogs.requests.back().patterns, "*.syx");
    EXPECT_TRUE (logged().startsWith ("cut.syx: Dump 3 (at byte ")) << logged();
    EXPECT_TRUE (logged().endsWith ("\nNothing was sent.\n\n")) << logged();
    EXPECT_TRUE (kelto.getReceivedByDevice().empty());

    mark();
    restoreFrom (files.getFile ("bank.syx"));
    EXPECT_EQ (logged(), backedUpLine (3) + "Restoring 3 patches from bank.syx...\n3 restored, 3 identical.\n\n");
    for (const auto& [place, dump] : dumps)
        EXPECT_TRUE (sameMemory (memory(), place / 64, place % 64, dump)) << place;
    EXPECT_EQ (dumpsReceived(), 3);
}

//==============================================================================
// Restore All from its button asks first, as every other overwrite does: what
// the places hold is read, the question names the folder, how many places it
// overwrites and how many of them hold another patch; no sends nothing; yes
// backs the old patches up (said in the console) and Undo Last Send in the
// library puts exactly those back.
TEST_F (RestoreFlow, RestoreAllReadsAsksAndBacksUpFirst)
{
    start();
    writeFactoryFiles (folder.get(), 0, 4);
    // The Kelto holds other patches at A01 and A02 now.
    memory().setPatch (0, 1, "Newer 1", memory().getParameters (0, 1));
    memory().setPatch (0, 2, "Newer 2", memory().getParameters (0, 2));
    std::map<int, juce::MemoryBlock> before;
    for (int slot = 0; slot < 4; ++slot)
        before[slot] = memory().getDump (0, slot);

    struct Case
    {
        const char* what;
        bool answer;
    };
    for (const auto& c : { Case { "no", false }, Case { "yes", true } })
    {
        SCOPED_TRACE (c.what);
        dialogs.answerConfirm (c.answer);
        const auto questionsBefore = dialogs.questions.size();
        const int storedBefore = memory().getDumpsStored();
        mark();
        restoreFrom (folder.get());

        ASSERT_EQ (dialogs.questions.size(), questionsBefore + 1);
        const auto& q = dialogs.questions.back();
        EXPECT_EQ (q.title, "Restore All");
        EXPECT_EQ (q.okText, "Restore");
        EXPECT_EQ (q.message, "Restore from " + folder.get().getFullPathName() + "?\n\n"
                              "It overwrites 4 places on the Kelto; 2 of them hold another patch now.\n"
                              "What they hold now is backed up first; Undo Last Send in the Patch Library puts it back.");
        if (! c.answer)
        {
            EXPECT_EQ (logged(), "Restore not started: nothing was sent.\n\n");
            EXPECT_EQ (memory().getDumpsStored(), storedBefore);
            EXPECT_TRUE (patchBackup::list (backupRoot()).isEmpty());
            continue;
        }
        ASSERT_EQ (patchBackup::list (backupRoot()).size(), 1);
        EXPECT_EQ (bankFile::loadFolder (patchBackup::list (backupRoot())[0]).dumps, before);
        EXPECT_EQ (logged(), backedUpLine (4) + "Restoring 4 patches from " + folder.get().getFileName() + "...\n4 restored, 4 identical.\n\n");
        EXPECT_EQ (memory().getDump (0, 1), PatchMemory::makeFactoryDump (0, 1));
    }

    // Undone from the library: the question first, then the Kelto as it was.
    auto& view = page().openLibrary().getView();
    ASSERT_TRUE (view.getUndoButton().isEnabled());
    const auto questionsBefore = dialogs.questions.size();
    mark();
    view.getUndoButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return ! view.isBusy() && logged().endsWith ("\n\n"); }, 20000)) << logged();
    ASSERT_EQ (dialogs.questions.size(), questionsBefore + 1);
    EXPECT_EQ (dialogs.questions.back().title, "Undo Last Send");
    EXPECT_TRUE (logged().contains ("4 restored, 4 identical.")) << logged();
    for (const auto& [slot, dump] : before)
        EXPECT_EQ (memory().getDump (0, slot), dump) << slot;
}

// A bank file the library saved into a Dump All folder is named as what it
// is, and left out: its patches are the folder's own single dumps.
TEST_F (RestoreFlow, ABankFileBesideTheDumpsIsLeftOutAsABankFile)
{
    start();
    page().restoreBacksUp = false;
    writeFactoryFiles (folder.get(), 0, 2);
    std::map<int, juce::MemoryBlock> whole;
    for (int place = 0; place < PatchMemory::kBanks * PatchMemory::kSlots; ++place)
        whole[place] = PatchMemory::makeFactoryDump (place / 64, place % 64);
    ASSERT_TRUE (bankFile::save (folder.getFile ("Kelto bank.syx"), whole).wasOk());
    restoreFrom (folder.get());
    EXPECT_EQ (logged(), "Restoring 2 patches from " + folder.get().getFileName() + "...\n2 restored, 2 identical.\n"
                         "Left out, a bank file (restore it on its own): Kelto bank.syx (384 patches)\n\n");
}

// Cancel while Restore All reads what it would overwrite: nothing is backed
// up, nothing sent.
TEST_F (RestoreFlow, CancelWhileReadingFirstSendsNothing)
{
    start();
    writeFactoryFiles (folder.get(), 0, 64);
    memory().setAnswerDelayMs (20);
    dialogs.answer (folder.get());
    page().getRestoreAllButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return page().getPrepareWindow() != nullptr && page().getPrepareWindow()->isCurrentlyModal(); }));
    page().getPrepareWindow()->triggerButtonClick ("Cancel");
    ASSERT_TRUE (runUntil ([this] { return ! page().isPreparingRestore() && logged().endsWith ("\n\n"); }, 10000)) << logged();
    EXPECT_EQ (logged(), "Restore not started: nothing was sent.\n\n");
    EXPECT_TRUE (dialogs.questions.empty());
    EXPECT_TRUE (patchBackup::list (backupRoot()).isEmpty());
    // The answer that was on its way when Cancel came is nobody's patch to show.
    ASSERT_TRUE (kelto.waitUntilDelivered());
    runFor (300);
    EXPECT_FALSE (logged().contains ("Loaded patch")) << logged();
    EXPECT_EQ (page().getNameBox().getText(), "");
    EXPECT_EQ (dumpsReceived(), 0);
    EXPECT_EQ (page().getRestore(), nullptr);
}
