// The Patch Library window on the emulated Kelto: Read All, edits held until
// the confirmation is answered, Send Changes with its backup and read-back,
// Undo Last Send, a backup compared beside the memory, and one drag done with
// real X11 input.
#include "gui/patch/PatchLibraryWindow.h"
#include "archive/PatchArchive.h"
#include "gui/patch/patchPage.h"
#include "patch/PatchBackup.h"
#include "GuiTestSupport.h"
#include "journal/Journal.h"

#include <gtest/gtest.h>

#include <cstdlib>

using kelto::emu::PatchMemory;
using kelto::test::runFor;
using kelto::test::runUntil;
using kelto::test::TempFolder;

namespace
{
class LibraryWindow : public kelto::test::GuiTest
{
protected:
    void SetUp() override
    {
        memory().setAnswerDelayMs (1);
        memory().setDumpIntervalMs (0);
        kelto.setWireSpeed (kelto::emu::EmulatedKelto::WireSpeed::none);
        GuiTest::start();
        ASSERT_TRUE (show (1));
        page().getLibraryButton().triggerClick();
        ASSERT_TRUE (runUntil ([this] { return page().getLibraryWindow() != nullptr && page().getLibraryWindow()->isShowing(); }));
        view().backupRoot = backups.get();
        view().sendOptions.answerTimeoutMs = 500;
        view().sendOptions.lateAnswerGraceMs = 0;
        mark();
    }

    PatchMemory& memory() { return kelto.getPatchMemory(); }
    patchPage& page() { return gui->getPatchPage(); }
    PatchLibraryView& view() { return page().getLibraryWindow()->getView(); }
    PatchLibrary& library() { return view().getLibrary(); }
    juce::MemoryBlock onKelto (int place) { return memory().getDump (place / 64, place % 64); }

    void readAll()
    {
        view().getReadAllButton().triggerClick();
        ASSERT_TRUE (runUntil ([this] { return view().getProgressWindow() != nullptr; }));
        ASSERT_TRUE (runUntil ([this] { return ! view().isBusy(); }, 30000));
    }

    // Send Changes or Undo to its end, with the summary it logged.
    juce::String runToEnd()
    {
        EXPECT_TRUE (runUntil ([this] { return view().isBusy(); }, 5000));
        EXPECT_TRUE (runUntil ([this] { return ! view().isBusy(); }, 30000));
        return logged();
    }

    TempFolder backups;
};
} // namespace

TEST_F (LibraryWindow, ReadAllFillsAll384Names)
{
    for (int p = 0; p < PatchLibrary::kPlaces; ++p)
        ASSERT_EQ (library().getState (p), PatchLibrary::State::notRead);
    readAll();
    ASSERT_EQ (library().countRead(), 384);
    for (int p = 0; p < PatchLibrary::kPlaces; ++p)
    {
        ASSERT_EQ (library().shownName (p), memory().getName (p / 64, p % 64)) << p;
        ASSERT_EQ (library().getState (p), PatchLibrary::State::asOnKelto) << p;
    }
    EXPECT_TRUE (logged().contains ("Read All: 384 of 384 patches read.")) << logged();
}

TEST_F (LibraryWindow, EditsWaitForTheConfirmationThenAreBackedUpSentAndUndone)
{
    memory().setPatch (0, 20, "", memory().getParameters (0, 0)); // A20: a blank place
    readAll();
    std::map<int, juce::MemoryBlock> before;
    for (int p = 0; p < PatchLibrary::kPlaces; ++p)
        before[p] = onKelto (p);
    kelto.clearTraffic();

    auto& grid = view().getGrid();
    grid.dropOnto (5, 20, false);  // a move onto the blank place
    grid.dropOnto (6, 7, false);   // a swap
    grid.dropOnto (64, 65, true);  // a copy
    view().beginRename (128);
    ASSERT_NE (view().getRenameBox(), nullptr);
    view().getRenameBox()->setText ("Renamed");
    view().getRenameBox()->onReturnKey();

    const std::vector<int> expected { 5, 6, 7, 20, 65, 128 };
    std::vector<int> pendingPlaces;
    for (const auto& [place, dump] : library().getPending())
        pendingPlaces.push_back (place);
    EXPECT_EQ (pendingPlaces, expected);
    EXPECT_EQ (library().shownName (128), "Renamed");
    // Nothing reached the Kelto.
    EXPECT_TRUE (kelto.getReceivedByDevice().empty());
    for (int p : expected)
        EXPECT_EQ (onKelto (p), before[p]) << p;

    // The confirmation lists exactly those places, old name -> new name.
    view().getSendButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return view().getConfirmation() != nullptr; }));
    const auto lines = juce::StringArray::fromLines (library().overwritesText().trimEnd());
    ASSERT_EQ (lines.size(), (int) expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE (lines[(int) i].startsWith (kelto::Place::textOf (expected[i]) + " ")) << lines[(int) i];
    EXPECT_TRUE (library().overwritesText().contains ("C00 " + memory().getName (2, 0) + " \xe2\x86\x92 Renamed"));
    // Shown in the window as it is.
    bool shown = false;
    for (auto* c : view().getConfirmation()->getChildren())
        if (auto* t = dynamic_cast<juce::TextEditor*> (c))
            shown = shown || t->getText().contains ("A07 ");
    EXPECT_TRUE (shown);
    const auto pending = library().getPending();

    view().answerConfirmation (true);
    const auto summary = runToEnd();
    EXPECT_TRUE (summary.contains ("6 restored, 6 identical")) << summary;

    // The backup holds the old patches, the Kelto the new ones.
    const auto folders = patchBackup::list (backups.get());
    ASSERT_EQ (folders.size(), 1);
    const auto saved = bankFile::loadFolder (folders[0]);
    ASSERT_TRUE (saved.ok()) << saved.error;
    ASSERT_EQ ((int) saved.dumps.size(), (int) expected.size());
    for (int p : expected)
    {
        EXPECT_EQ (saved.dumps.at (p), before[p]) << p;
        EXPECT_EQ (onKelto (p), pending.at (p)) << p;
    }
    EXPECT_FALSE (library().hasPending());
    EXPECT_EQ (onKelto (64), before[64]);

    // Undo puts the old ones back.
    mark();
    view().getUndoButton().triggerClick();
    const auto undone = runToEnd();
    EXPECT_TRUE (undone.contains ("Undo Last Send:")) << undone;
    EXPECT_TRUE (undone.contains ("6 restored, 6 identical")) << undone;
    for (int p = 0; p < PatchLibrary::kPlaces; ++p)
        ASSERT_EQ (onKelto (p), before[p]) << p;
}

TEST_F (LibraryWindow, CancelledConfirmationSendsNothing)
{
    readAll();
    kelto.clearTraffic();
    view().getGrid().dropOnto (1, 2, true);
    view().getSendButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return view().getConfirmation() != nullptr; }));
    view().answerConfirmation (false);
    runFor (200);
    // The places were read again before the question; nothing was stored.
    for (const auto& m : kelto.getReceivedByDevice())
        EXPECT_NE (m.message.getRawDataSize(), PatchMemory::kDumpSize);
    EXPECT_EQ (memory().getDumpsStored(), 0);
    EXPECT_TRUE (library().hasPending());
    EXPECT_TRUE (patchBackup::list (backups.get()).isEmpty());
}

TEST_F (LibraryWindow, FaultsOfTheKeltoShowInSendAndUndoSummaries)
{
    readAll();
    for (int p : { 30, 31, 32, 33 })
        ASSERT_TRUE (library().rename (p, "Faulty " + juce::String (p)));
    memory().setDropEveryNth (2);
    view().sendChanges();
    ASSERT_TRUE (runUntil ([this] { return view().getConfirmation() != nullptr; }));
    view().answerConfirmation (true);
    const auto sent = runToEnd();
    EXPECT_TRUE (sent.contains ("4 restored, 2 identical")) << sent;
    EXPECT_TRUE (sent.contains ("Read back different: ")) << sent;
    // Those not stored are still changes not sent.
    EXPECT_EQ (library().getPending().size(), 2u);

    memory().setDropEveryNth (0);
    memory().setAlterEveryNth (2);
    mark();
    view().getUndoButton().triggerClick();
    const auto undone = runToEnd();
    EXPECT_TRUE (undone.contains ("Undo Last Send:")) << undone;
    EXPECT_TRUE (undone.contains ("Read back different: ")) << undone;
}

TEST_F (LibraryWindow, ABackupWithThreeChangedPatchesMarksExactlyThose)
{
    readAll();
    auto dumps = library().contents();
    for (int p : { 9, 150, 300 })
    {
        patchData d;
        d.parseDump (dumps[p]);
        d.writeNameBytes ("Changed");
        dumps[p] = d.message;
    }
    TempFolder dir;
    ASSERT_TRUE (bankFile::save (dir.getFile ("backup.syx"), dumps).wasOk());
    dialogs.answer (dir.getFile ("backup.syx"));
    view().compareWithBackup();
    EXPECT_EQ (view().getGrid().marked, (std::set<int> { 9, 150, 300 }));
    EXPECT_TRUE (logged().contains ("3 of 384 places differ")) << logged();

    // Taken as pending edits.
    view().getGrid().selected = { 150, 300 };
    view().takeSelected();
    EXPECT_EQ (library().getPending().size(), 2u);
    EXPECT_EQ (library().shownName (150), "Changed");

    // The same backup as a folder of dumps.
    ASSERT_TRUE (bankFile::saveFolder (dir.getFile ("folder"), dumps).wasOk());
    dialogs.answer (dir.getFile ("folder").getChildFile (patchData().getFileName()).getSiblingFile ("A00 " + library().keltoName (0) + ".syx"));
    view().compareWithBackup();
    EXPECT_EQ (view().getGrid().marked, (std::set<int> { 9, 150, 300 }));
}

TEST_F (LibraryWindow, RestoreAllTakesABankFile)
{
    std::map<int, juce::MemoryBlock> dumps;
    for (int p : { 3, 4 })
    {
        patchData d;
        d.parseDump (onKelto (p));
        d.writeNameBytes ("From Bank " + juce::String (p));
        dumps[p] = d.message;
    }
    TempFolder dir;
    ASSERT_TRUE (bankFile::save (dir.getFile ("bank.syx"), dumps).wasOk());
    page().getLibraryWindow()->setVisible (false);
    dialogs.answer (dir.getFile ("bank.syx"));
    page().getRestoreAllButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return page().getRestore() != nullptr && ! page().getRestore()->isRunning(); }, 20000));
    EXPECT_TRUE (runUntil ([this] { return logged().contains ("2 restored, 2 identical"); })) << logged();
    EXPECT_EQ (memory().getName (0, 3).trimEnd(), "From Bank 3");

    // A bank file with a broken dump is refused, and nothing goes out.
    auto broken = bankFile::make (dumps);
    broken.setSize (broken.getSize() - 1);
    ASSERT_TRUE (dir.getFile ("broken.syx").replaceWithData (broken.getData(), broken.getSize()));
    kelto.clearTraffic();
    mark();
    dialogs.answer (dir.getFile ("broken.syx"));
    page().getRestoreAllButton().triggerClick();
    runFor (200);
    EXPECT_TRUE (logged().contains ("Dump 2 ")) << logged();
    EXPECT_TRUE (kelto.getReceivedByDevice().empty());
}

#if JUCE_LINUX
// A patch dragged with the real mouse, through the X server: xdotool moves the
// pointer, presses, drags and lets go over another place.
TEST_F (LibraryWindow, DragWithTheRealMouseSwapsTwoPlaces)
{
    if (std::system ("command -v xdotool > /dev/null") != 0)
        GTEST_SKIP() << "xdotool is not installed";
    readAll();
    auto& grid = view().getGrid();
    const auto from = grid.localPointToGlobal (grid.cellBounds (2).getCentre());
    const auto to = grid.localPointToGlobal (grid.cellBounds (4).getCentre());
    const auto a02 = library().keltoName (2), a04 = library().keltoName (4);
    runFor (300);

    auto xdo = [] (const juce::String& args) { return std::system (("xdotool " + args).toRawUTF8()); };
    ASSERT_EQ (xdo ("mousemove " + juce::String (from.x) + " " + juce::String (from.y)), 0);
    runFor (150);
    ASSERT_EQ (xdo ("mousedown 1"), 0);
    runFor (150);
    for (int step = 1; step <= 4; ++step)
    {
        ASSERT_EQ (xdo ("mousemove " + juce::String (from.x) + " " + juce::String (from.y + (to.y - from.y) * step / 4)), 0);
        runFor (100);
    }
    ASSERT_EQ (xdo ("mouseup 1"), 0);
    ASSERT_TRUE (runUntil ([this] { return library().hasPending(); }, 3000));
    EXPECT_EQ (library().shownName (4), a02);
    EXPECT_EQ (library().shownName (2), a04);
    EXPECT_EQ (library().getPending().size(), 2u);
    EXPECT_EQ (memory().getName (0, 4), a04); // not yet on the Kelto
}
#endif

//==============================================================================
// A store from the patch page reaches the library; and a place changed behind
// everyone's back (the Kelto's own panel) is read again before Send Changes
// asks, so the question names what is really overwritten, and says that it is
// not what the library showed.
TEST_F (LibraryWindow, TheLibraryHearsOfEveryStoreAndReadsAgainBeforeItAsks)
{
    readAll();
    auto& p = page();
    p.getBankBox().setText ("A", true);
    p.getSlotBox().setText ("5", true);
    p.getLoadFromSynthButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return p.getSendToSynthButton().isEnabled(); }));
    p.getSlotBox().setText ("9", true);
    p.getNameBox().setText ("Main Send", true);
    p.getSendToSynthButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return ! p.isSending() && logged().endsWith ("Complete.\n\n"); }, 10000)) << logged();
    EXPECT_EQ (library().keltoName (9), "Main Send");
    EXPECT_EQ (library().getState (9), PatchLibrary::State::asOnKelto);

    memory().setPatch (0, 9, "Panel Edit", memory().getParameters (0, 9));
    ASSERT_TRUE (library().rename (9, "Lib Name"));
    view().refresh();
    mark();
    view().getSendButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return view().getConfirmation() != nullptr; }));
    juce::String shown;
    for (auto* c : view().getConfirmation()->getChildren())
        if (auto* t = dynamic_cast<juce::TextEditor*> (c))
            shown << t->getText();
    EXPECT_TRUE (shown.contains ("A09 Panel Edit \xe2\x86\x92 Lib Name")) << shown;
    EXPECT_TRUE (shown.contains ("A09 holds \"Panel Edit\", not \"Main Send\" as the library showed")) << shown;
    EXPECT_TRUE (logged().contains ("A09 holds \"Panel Edit\", not \"Main Send\" as the library showed")) << logged();
    view().answerConfirmation (false);
}

// Undo Last Send puts back exactly what the last send overwrote, as it was
// read then: a dump put into the backup folder afterwards (for B07) is no
// part of it. It asks first, and it is still there after a restart.
TEST_F (LibraryWindow, UndoPutsBackWhatTheLastSendOverwroteAndAsksFirst)
{
    readAll();
    const auto a05 = onKelto (5), b07 = onKelto (71);
    ASSERT_TRUE (library().rename (5, "Sent Once"));
    view().refresh();
    view().getSendButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return view().getConfirmation() != nullptr; }));
    view().answerConfirmation (true);
    runToEnd();
    ASSERT_EQ (PatchLibrary::nameOf (onKelto (5)), "Sent Once");
    const auto folder = patchBackup::list (backups.get())[0];

    // Someone keeps another patch for B07 in that folder.
    patchData other;
    other.parseDump (b07);
    other.writeNameBytes ("Not Sent");
    ASSERT_TRUE (other.writeToFile (folder.getChildFile ("B07 Not Sent.syx")).wasOk());

    // What the next run of the program finds: a view made afresh on the same
    // backups has the same undo, from the record the send left, not from
    // anything the old view holds.
    {
        PatchLibraryView fresh (*gui);
        fresh.backupRoot = backups.get();
        fresh.refresh();
        EXPECT_TRUE (fresh.getUndoButton().isEnabled());
        EXPECT_EQ (fresh.getUndoFolder(), folder);
    }

    for (const bool answer : { false, true })
    {
        SCOPED_TRACE (answer ? "yes" : "no");
        dialogs.answerConfirm (answer);
        const auto questionsBefore = dialogs.questions.size();
        const int storedBefore = memory().getDumpsStored();
        mark();
        view().getUndoButton().triggerClick();
        ASSERT_TRUE (runUntil ([this] { return ! view().isBusy() && logged().endsWith ("\n\n"); }, 20000)) << logged();
        ASSERT_EQ (dialogs.questions.size(), questionsBefore + 1) << logged();
        EXPECT_EQ (dialogs.questions.back().title, "Undo Last Send");
        EXPECT_TRUE (dialogs.questions.back().message.endsWith (juce::String (juce::CharPointer_UTF8 ("A05 Sent Once \xe2\x86\x92 "))
                                                                + PatchLibrary::nameOf (a05)))
            << dialogs.questions.back().message;
        EXPECT_EQ (memory().getDumpsStored() - storedBefore, answer ? 1 : 0);
        EXPECT_EQ (PatchLibrary::nameOf (onKelto (5)), answer ? PatchLibrary::nameOf (a05) : juce::String ("Sent Once"));
        EXPECT_EQ (onKelto (71), b07);
    }
    EXPECT_EQ (onKelto (5), a05);
}

// The backup before Send Changes is written off the message thread: while it
// is written the window goes on answering, and a Cancel pressed then sends
// nothing.
TEST_F (LibraryWindow, CancelWhileTheBackupIsWrittenSendsNothing)
{
    readAll();
    for (int p : { 10, 11, 12 })
        ASSERT_TRUE (library().rename (p, "Held " + juce::String (p)));
    view().refresh();

    juce::WaitableEvent entered, release;
    patchBackup::BackgroundSave::beforeWriting = [&]
    {
        entered.signal();
        release.wait (10000);
    };
    view().getSendButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return view().getConfirmation() != nullptr; }));
    view().answerConfirmation (true);
    // The message loop runs while the backup is held.
    ASSERT_TRUE (runUntil ([&] { return entered.wait (0); }, 10000));
    ASSERT_NE (view().getProgressWindow(), nullptr);
    EXPECT_TRUE (view().getProgressWindow()->isCurrentlyModal());
    view().getProgressWindow()->triggerButtonClick ("Cancel");
    runFor (100);
    release.signal();
    const auto summary = runToEnd();
    patchBackup::BackgroundSave::beforeWriting = nullptr;

    EXPECT_TRUE (summary.contains ("Cancelled: nothing was sent.")) << summary;
    EXPECT_EQ (memory().getDumpsStored(), 0);
    EXPECT_EQ (library().getPending().size(), 3u);
}

// A late answer after Cancel in Send Changes is the Kelto's patch at that
// place: the library takes it, the patch page's boxes never show it.
TEST_F (LibraryWindow, ALateAnswerAfterCancelStaysOutOfThePatchPage)
{
    readAll();
    view().sendOptions.lateAnswerGraceMs = 5000;
    ASSERT_TRUE (library().rename (5, "Cancelled"));
    view().refresh();
    view().getSendButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return view().getConfirmation() != nullptr; }));
    memory().setLateByMs (400);
    memory().setAnswerLate (true);
    view().answerConfirmation (true);
    ASSERT_TRUE (runUntil ([this] { return view().getProgressWindow() != nullptr && view().getProgressWindow()->isCurrentlyModal(); }));
    view().getProgressWindow()->triggerButtonClick ("Cancel");
    runToEnd();
    ASSERT_TRUE (kelto.waitUntilDelivered (5000));
    runFor (300);
    EXPECT_FALSE (logged().contains ("Loaded patch")) << logged();
    EXPECT_EQ (page().getNameBox().getText(), "");
    EXPECT_EQ (memory().getDumpsStored(), 0);
}

// The slips: "Took 1 patch"; the library's Save says where and that unsent
// edits are in it; a copied place can be pasted twice; the backups folder
// opens from the window.
TEST_F (LibraryWindow, SmallThingsSaidAsTheyAre)
{
    readAll();
    auto dumps = library().contents();
    TempFolder dir;
    ASSERT_TRUE (bankFile::save (dir.getFile ("backup.syx"), dumps).wasOk());
    dialogs.answer (dir.getFile ("backup.syx"));
    view().compareWithBackup();
    view().getGrid().selected = { 3 };
    mark();
    view().takeSelected();
    EXPECT_EQ (logged(), "Took 1 patch from the backup as changes not yet sent.\n\n");

    auto& grid = view().getGrid();
    grid.selected = { 20 };
    grid.clipboard = 20, grid.clipboardIsCut = false;
    grid.paste (30);
    grid.paste (31);
    EXPECT_EQ (library().shownName (30), library().shownName (20));
    EXPECT_EQ (library().shownName (31), library().shownName (20));

    ASSERT_TRUE (library().rename (40, "Unsent"));
    grid.selected.clear();
    dialogs.answer (dir.getFile ("saved.syx"));
    mark();
    view().getSaveButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return logged().endsWith ("\n\n"); }));
    EXPECT_EQ (logged(), "Saved 384 patches to " + dir.getFile ("saved.syx").getFullPathName()
                             + "\nAs the library shows them: 3 of them are changes not yet sent to the Kelto.\n\n");

    view().getBackupsButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return ! dialogs.shownFolders.empty(); }));
    ASSERT_EQ (dialogs.shownFolders.size(), 1u);
    EXPECT_EQ (dialogs.shownFolders[0], backups.get());
}

// Send Changes stopped halfway speaks of itself, not of a restore.
TEST_F (LibraryWindow, SendChangesCancelledHalfwaySaysSo)
{
    readAll();
    for (int p = 100; p < 120; ++p)
        ASSERT_TRUE (library().rename (p, "Halfway " + juce::String (p)));
    view().refresh();
    memory().setAnswerDelayMs (20);
    view().getSendButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return view().getConfirmation() != nullptr; }, 10000));
    view().answerConfirmation (true);
    ASSERT_TRUE (runUntil ([this] { return memory().getDumpsStored() >= 2; }, 10000));
    view().getProgressWindow()->triggerButtonClick ("Cancel");
    const auto summary = runToEnd();
    EXPECT_TRUE (summary.contains ("Send cancelled after ")) << summary;
    EXPECT_FALSE (summary.contains ("Restore")) << summary;
}

// Send Changes keeps its promise through the output it started on: a message
// the system refuses, the Kelto gone on the way, and a Kelto unplugged and back
// at once (a new connection, which detection never sees missing), each end the
// send there, as failed, saying what went and what did not; the changes not
// sent stay pending, and the Kelto holds exactly what was said to be sent (or
// the one patch on its way besides). It counted a refused message as sent and
// asked only whether an output was open.
TEST_F (LibraryWindow, SendChangesStopsWhenItsConnectionFails)
{
    readAll();
    enum class Fault { refused, vanished, replugged };
    for (auto fault : { Fault::refused, Fault::vanished, Fault::replugged })
    {
        const juce::String what = fault == Fault::refused ? "Refused " : fault == Fault::vanished ? "Vanished " : "Replug ";
        SCOPED_TRACE (what.toStdString());
        for (int p = 200; p < 220; ++p)
            ASSERT_TRUE (library().rename (p, what + juce::String (p)));
        view().refresh();
        memory().setAnswerDelayMs (20);
        const int storedBefore = memory().getDumpsStored();
        mark();
        view().getSendButton().triggerClick();
        ASSERT_TRUE (runUntil ([this] { return view().getConfirmation() != nullptr; }, 10000)) << logged();
        view().answerConfirmation (true);
        ASSERT_TRUE (runUntil ([&] { return memory().getDumpsStored() >= storedBefore + 2; }, 10000));
        if (fault == Fault::refused)
            kelto.setSendsRefused (true);
        else
            kelto.setMode (kelto::emu::Mode::unplugged);
        if (fault == Fault::replugged)
            kelto.setMode (kelto::emu::Mode::running);
        const auto summary = runToEnd();
        kelto.setSendsRefused (false);
        kelto.setMode (kelto::emu::Mode::running);
        const int stored = memory().getDumpsStored() - storedBefore;
        EXPECT_LT (stored, 20);
        EXPECT_TRUE (summary.contains ("Send stopped: the Kelto was disconnected after ")) << summary;
        EXPECT_FALSE (summary.contains ("20 restored")) << summary;
        // What the Kelto got, and what not, by place.
        EXPECT_TRUE (summary.contains ("Sent: D08")) << summary;
        EXPECT_TRUE (summary.contains ("Not sent: ")) << summary;
        const int sent = summary.fromFirstOccurrenceOf ("disconnected after ", false, false).getIntValue();
        EXPECT_TRUE (stored == sent || stored == sent + 1) << sent << " said sent, " << stored << " stored";
        // Whatever did not reach the Kelto is still to send.
        EXPECT_GE (library().getPending().size(), (size_t) (20 - stored)) << summary;
        EXPECT_TRUE (runUntil ([this] { return gui->hasMidiOutput(); }, 5000));
        library().discardAll();
        // A place whose read-back the end cut short is no longer known: read again.
        view().readAll();
        ASSERT_TRUE (runUntil ([this] { return ! view().isBusy(); }, 30000));
    }
}

// Send Changes and Undo Last Send keep the computer awake while they run, and
// let go when they end, also when cancelled halfway; each is journalled with
// the places it went to and its summary.
TEST_F (LibraryWindow, SendChangesAndUndoKeepTheComputerAwakeAndAreJournalled)
{
    auto& journal = kelto::Journal::get();
    const auto savedFolder = journal.getFolder();
    TempFolder state;
    journal.useFolder (state.get());

    readAll();
    for (int p = 100; p < 120; ++p)
        ASSERT_TRUE (library().rename (p, "Halfway " + juce::String (p)));
    view().refresh();
    memory().setAnswerDelayMs (20);
    view().getSendButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return view().getConfirmation() != nullptr; }, 10000));
    view().answerConfirmation (true);
    ASSERT_TRUE (runUntil ([this] { return memory().getDumpsStored() >= 2; }, 10000));
    EXPECT_EQ (sleep.getHeld(), 1);
    view().getProgressWindow()->triggerButtonClick ("Cancel");
    const auto cancelled = runToEnd();
    EXPECT_EQ (sleep.getHeld(), 0);

    memory().setAnswerDelayMs (1);
    mark();
    view().getUndoButton().triggerClick();
    const auto undone = runToEnd();
    EXPECT_TRUE (undone.contains ("Undo Last Send:")) << undone;
    EXPECT_EQ (sleep.getHeld(), 0);
    EXPECT_EQ (sleep.getEvents(), (std::vector<juce::String> { "take Send Changes", "release Send Changes", "take Undo Last Send",
                                                               "release Undo Last Send" }));

    ASSERT_TRUE (journal.flush());
    std::vector<kelto::Journal::Entry> sends;
    for (const auto& e : kelto::Journal::read (state.get()))
        if (e.what == "Send Changes" || e.what == "Undo Last Send")
            sends.push_back (e);
    ASSERT_EQ (sends.size(), 2u);
    EXPECT_EQ (sends[0].what, "Send Changes");
    EXPECT_TRUE (sends[0].subject.startsWith ("B36, B37, B38")) << sends[0].subject; // places 100, 101, 102
    EXPECT_TRUE (sends[0].result.contains ("Send cancelled after ")) << sends[0].result;
    EXPECT_EQ (sends[1].what, "Undo Last Send");

    journal.useFolder (savedFolder);
}

// A place's history from the patch archive: each version with its date, name
// and how it came, the Kelto's own marked; an older one taken goes out as a
// change, through the confirmation, the backup and the read-back.
TEST_F (LibraryWindow, AnOlderVersionFromThePlacesHistoryIsSentAsAChange)
{
    TempFolder data;
    ASSERT_TRUE (archive::recorder::use (data.getFile ("archive.sqlite")).isEmpty());
    readAll();
    const auto original = onKelto (7);
    const auto originalName = PatchLibrary::nameOf (original);
    view().beginRename (7);
    ASSERT_NE (view().getRenameBox(), nullptr);
    view().getRenameBox()->setText ("Newer");
    view().getRenameBox()->onReturnKey();
    view().getSendButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return view().getConfirmation() != nullptr; }));
    view().answerConfirmation (true);
    ASSERT_TRUE (runToEnd().contains ("1 restored, 1 identical"));

    view().showHistory (7);
    ASSERT_NE (view().getHistoryWindow(), nullptr);
    auto* list = view().getHistoryList();
    ASSERT_NE (list, nullptr);
    juce::StringArray items;
    for (int i = 0; i < list->getNumItems(); ++i)
        items.add (list->getItemText (i));
    ASSERT_GE (items.size(), 3) << items.joinIntoString ("\n");
    EXPECT_TRUE (items[0].contains ("  Newer  (read back)  as on the Kelto now")) << items.joinIntoString ("\n");
    for (int i = 1; i < items.size(); ++i)
        EXPECT_FALSE (items[i].contains ("as on the Kelto now")) << items[i];
    const int readAllLine = items.size() - 1;
    EXPECT_TRUE (items[readAllLine].contains ("  " + originalName + "  (Read All)")) << items.joinIntoString ("\n");
    EXPECT_TRUE (items[readAllLine].startsWith (juce::Time::getCurrentTime().formatted ("%Y-%m-%d "))) << items[readAllLine];

    list->setSelectedItemIndex (readAllLine);
    view().answerHistory (true);
    EXPECT_EQ (view().getHistoryWindow(), nullptr);
    ASSERT_EQ (library().getPending().count (7), 1u);
    EXPECT_EQ (library().getPending().at (7), original);
    EXPECT_NE (onKelto (7), original); // nothing sent before the confirmation

    mark();
    view().getSendButton().triggerClick();
    ASSERT_TRUE (runUntil ([this] { return view().getConfirmation() != nullptr; }));
    EXPECT_TRUE (library().overwritesText().contains ("A07 Newer")) << library().overwritesText();
    view().answerConfirmation (true);
    const auto summary = runToEnd();
    EXPECT_TRUE (summary.contains ("1 restored, 1 identical")) << summary;
    EXPECT_EQ (onKelto (7), original);
    EXPECT_EQ (patchBackup::list (backups.get()).size(), 2);
    const auto h = archive::recorder::current()->history (7);
    EXPECT_TRUE (h[0].onKeltoNow);
    EXPECT_EQ (h[0].name, originalName);
    archive::recorder::stop();
}
