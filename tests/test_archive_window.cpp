// The Patch Archive's window on the emulated Kelto: opened from the keyboard,
// searched by name, tag and note; tags, notes and favourites kept on the sound
// so that they follow a patch the library moves and renames; the duplicates
// that leaves; an import on a thread of its own with progress and Cancel;
// export of a selection; delete after a question; a bank set compared with
// the Kelto and sent through the library's Send Changes.
#include "gui/patch/ArchiveWindow.h"
#include "gui/patch/PatchLibraryWindow.h"
#include "gui/patch/patchPage.h"
#include "archive/PatchArchive.h"
#include "patch/PatchBackup.h"
#include "GuiTestSupport.h"
#include "SmallDisk.h"

#include <gtest/gtest.h>

using kelto::emu::PatchMemory;
using kelto::test::runFor;
using kelto::test::runUntil;
using kelto::test::TempFolder;

namespace
{
juce::KeyPress key (int code, int mods = 0, juce::juce_wchar character = 0)
{
    return juce::KeyPress (code, juce::ModifierKeys (mods), character);
}

// A click as the button takes it: it answers on the message loop.
void click (juce::Button& b)
{
    b.triggerClick();
    runFor (100);
}

juce::StringArray these (std::initializer_list<juce::String> names)
{
    juce::StringArray list;
    for (const auto& n : names)
        list.add (n);
    return list;
}

juce::StringArray namesOf (const std::vector<archive::Entry>& entries)
{
    juce::StringArray names;
    for (const auto& e : entries)
        names.add (e.name);
    return names;
}

class ArchiveWindowTest : public kelto::test::GuiTest
{
protected:
    void SetUp() override
    {
        memory().setAnswerDelayMs (1);
        memory().setDumpIntervalMs (0);
        kelto.setWireSpeed (kelto::emu::EmulatedKelto::WireSpeed::none);
        ASSERT_TRUE (useArchive (data.getFile ("archive.sqlite")));
        GuiTest::start();
        ASSERT_TRUE (show (1));
        page().getLibraryButton().triggerClick();
        ASSERT_TRUE (runUntil ([this] { return page().getLibraryWindow() != nullptr && page().getLibraryWindow()->isShowing(); }));
        library().backupRoot = backups.get();
        library().sendOptions.answerTimeoutMs = 500;
        library().sendOptions.lateAnswerGraceMs = 0;
    }

    void TearDown() override
    {
        if (auto* modal = juce::Component::getCurrentlyModalComponent())
            modal->exitModalState (0);
        gui = nullptr;
        archive::recorder::stop();
    }

    bool useArchive (const juce::File& file)
    {
        const auto message = archive::recorder::use (file);
        EXPECT_TRUE (message.isEmpty()) << message;
        return archive::recorder::current() != nullptr;
    }

    PatchMemory& memory() { return kelto.getPatchMemory(); }
    patchPage& page() { return gui->getPatchPage(); }
    PatchLibraryView& library() { return page().getLibraryWindow()->getView(); }
    archive::Archive& archived() { return *archive::recorder::current(); }
    juce::MemoryBlock onKelto (int place) { return memory().getDump (place / 64, place % 64); }
    // A sound of its own, not the factory's at another place.
    std::vector<juce::uint8> ownSound (int seed)
    {
        auto parameters = memory().getParameters (0, 0);
        parameters[0] = (juce::uint8) ((parameters[0] + 1 + seed) & 0x7F);
        return parameters;
    }

    // A key as the window system delivers it: to the focused component.
    void type (const juce::KeyPress& k)
    {
        juce::Component* target = juce::Component::getCurrentlyModalComponent();
        if (target == nullptr)
            target = juce::Component::getCurrentlyFocusedComponent();
        ASSERT_NE (target, nullptr);
        ASSERT_NE (target->getPeer(), nullptr);
        target->getPeer()->handleKeyPress (k);
    }

    ArchiveView& openArchive()
    {
        library().getArchiveButton().triggerClick();
        EXPECT_TRUE (runUntil ([this] { return library().getArchiveWindow() != nullptr && library().getArchiveWindow()->isShowing(); }));
        return library().getArchiveWindow()->getView();
    }

    void readAll()
    {
        ASSERT_TRUE (runUntil ([this] { return gui->hasMidiOutput(); }, 3000));
        mark();
        library().getReadAllButton().triggerClick();
        ASSERT_TRUE (runUntil ([this] { return ! library().isBusy() && logged().contains ("Read All: 384 of 384 patches read."); }, 30000)) << logged();
    }

    // Send Changes asked, confirmed and run to its end; its summary.
    juce::String sendChanges()
    {
        mark();
        library().getSendButton().triggerClick();
        EXPECT_TRUE (runUntil ([this] { return library().getConfirmation() != nullptr; }, 10000));
        if (library().getConfirmation() == nullptr)
            return {};
        library().answerConfirmation (true);
        EXPECT_TRUE (runUntil ([this] { return library().isBusy(); }, 5000));
        EXPECT_TRUE (runUntil ([this] { return ! library().isBusy(); }, 30000));
        return logged();
    }

    // Types a search as the user does and waits for the list it gives.
    std::vector<archive::Entry> searchFor (ArchiveView& view, const juce::String& text)
    {
        kelto::test::selectAll (view.getSearchBox());
        if (text.isEmpty())
            kelto::test::press (view.getSearchBox(), key (juce::KeyPress::deleteKey));
        else
            kelto::test::typeKeys (view.getSearchBox(), text);
        // A moment after the last key.
        EXPECT_TRUE (runUntil ([&] { return view.getLastSearch() == text; })) << view.getLastSearch();
        return view.getEntryList().getEntries();
    }

    TempFolder data, backups;
};
} // namespace

// Ctrl+Shift+A from the library's grid opens the archive with the keyboard in
// its Search box; what is typed there lists the patches whose name, tags or
// note hold it; the tag box and Favourites only narrow it.
TEST_F (ArchiveWindowTest, OpensFromTheKeyboardAndFindsByNameTagAndNote)
{
    memory().setPatch (0, 7, "Zither 1", ownSound (1));
    memory().setPatch (0, 8, "Zither 2", ownSound (2));
    readAll();
    auto& a = archived();
    const auto zither1 = a.history (7)[0].patchId, zither2 = a.history (8)[0].patchId, bass = a.history (0)[0].patchId;
    ASSERT_TRUE (a.tag (zither2, "stage").wasOk());
    ASSERT_TRUE (a.tag (bass, "stage").wasOk());
    ASSERT_TRUE (a.setNote (bass, "zithery low end").wasOk());
    ASSERT_TRUE (a.setFavourite (zither1, true).wasOk());

    library().getGrid().grabKeyboardFocus();
    ASSERT_TRUE (runUntil ([this] { return library().getGrid().hasKeyboardFocus (true); }));
    type (key ('a', juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier));
    ASSERT_NE (library().getArchiveWindow(), nullptr);
    auto& view = library().getArchiveWindow()->getView();
    ASSERT_TRUE (runUntil ([&] { return view.getSearchBox().hasKeyboardFocus (false); }));
    EXPECT_EQ ((int) view.getEntryList().getEntries().size(), 384); // newest first, everything until a text is typed
    EXPECT_TRUE (view.getStatusLabel().getText().contains ("384 found. 384 patches, 384 sightings, 0 bank sets; ")) << view.getStatusLabel().getText();
    EXPECT_TRUE (view.getStatusLabel().getText().contains (" on disk")) << view.getStatusLabel().getText();

    EXPECT_EQ (namesOf (searchFor (view, "zither")), these ({ "Zither 2", "Zither 1", memory().getName (0, 0) })); // its note says "zithery"
    EXPECT_EQ (namesOf (searchFor (view, "STAGE")), these ({ "Zither 2", memory().getName (0, 0) }));
    EXPECT_TRUE (view.getStatusLabel().getText().startsWith ("2 found.")) << view.getStatusLabel().getText();

    searchFor (view, "zither");
    view.getTagFilter().setText ("stage", juce::sendNotificationSync);
    EXPECT_EQ (namesOf (view.getEntryList().getEntries()), these ({ "Zither 2", memory().getName (0, 0) }));
    view.getTagFilter().setSelectedId (1, juce::sendNotificationSync); // any tag
    click (view.getFavouritesOnly());
    EXPECT_EQ (namesOf (view.getEntryList().getEntries()), juce::StringArray ("Zither 1"));

    // Ctrl+W closes the archive's window, not the library's.
    view.getSearchBox().grabKeyboardFocus();
    ASSERT_TRUE (runUntil ([&] { return view.getSearchBox().hasKeyboardFocus (false); }));
    type (key ('w', juce::ModifierKeys::commandModifier));
    EXPECT_FALSE (library().getArchiveWindow()->isVisible());
    EXPECT_TRUE (page().getLibraryWindow()->isVisible());
}

// Tags, a note and the favourite set in the archive's window stay with the
// sound: the library moves the patch and renames it, Send Changes stores it,
// and the entry that comes back carries them. The rename leaves the same
// sound under two names, which the duplicate finder lists.
TEST_F (ArchiveWindowTest, TagsNotesAndFavouritesFollowAPatchTheLibraryMovesAndRenames)
{
    memory().setPatch (0, 7, "Zither 1", ownSound (1));
    memory().setPatch (0, 20, "", ownSound (2)); // a blank place
    readAll();
    auto& view = openArchive();
    ASSERT_EQ ((int) searchFor (view, "Zither 1").size(), 1);
    view.getEntryList().selectRow (0);
    auto& panel = view.getEntryPanel();
    ASSERT_TRUE (panel.getTagsBox().isEnabled());
    kelto::test::typeKeys (panel.getTagsBox(), "keeper, stage");
    kelto::test::press (panel.getTagsBox(), key (juce::KeyPress::returnKey));
    kelto::test::typeKeys (panel.getNoteBox(), "from the 2019 album");
    kelto::test::press (panel.getNoteBox(), key (juce::KeyPress::returnKey));
    click (panel.getFavouriteButton());
    const auto id = view.getEntryList().getEntries()[0].id;
    const auto kept = archived().entry (id);
    ASSERT_TRUE (kept.has_value());
    EXPECT_EQ (kept->tags, juce::StringArray ({ "keeper", "stage" }));
    EXPECT_EQ (kept->note, "from the 2019 album");
    EXPECT_TRUE (kept->favourite);
    // The row says so, as a screen reader reads it.
    EXPECT_TRUE (view.getEntryList().describeRow (0).contains ("Zither 1, last at A07, seen 1 time, last ")) << view.getEntryList().describeRow (0);
    EXPECT_TRUE (view.getEntryList().describeRow (0).endsWith (", tags keeper, stage, favourite, note from the 2019 album"))
        << view.getEntryList().describeRow (0);

    // Moved onto the blank place and renamed there, then sent.
    ASSERT_TRUE (library().getLibrary().move (7, 20));
    ASSERT_TRUE (library().getLibrary().rename (20, "Zither Moved"));
    library().refresh();
    EXPECT_TRUE (sendChanges().contains ("identical")) << logged();
    ASSERT_EQ (memory().getName (0, 20).trimEnd(), "Zither Moved");

    view.refresh();
    const auto found = searchFor (view, "moved");
    ASSERT_EQ (found.size(), 1u);
    EXPECT_NE (found[0].id, id); // another name: another entry, the old name kept
    EXPECT_EQ (found[0].lastPlace, 20);
    EXPECT_EQ (found[0].tags, juce::StringArray ({ "keeper", "stage" }));
    EXPECT_EQ (found[0].note, "from the 2019 album");
    EXPECT_TRUE (found[0].favourite);
    view.getEntryList().selectRow (0);
    EXPECT_EQ (panel.getTagsBox().getText(), "keeper, stage");
    EXPECT_TRUE (panel.getFavouriteButton().getToggleState());

    view.getTabs().setCurrentTabIndex (1);
    click (view.getFindDuplicatesButton());
    const auto& rows = view.getDuplicateList().getEntries();
    EXPECT_EQ (namesOf (rows), juce::StringArray ({ "Zither Moved", "Zither 1" }));
    EXPECT_TRUE (view.getDuplicateList().describeRow (0).startsWith ("Zither Moved, same sound, 2 names")) << view.getDuplicateList().describeRow (0);
}

// An import runs on a thread of its own: the window goes on (its progress
// window counts the files) while the archive is held by another program, and
// Cancel stops it between two files; what came before stays, each patch once.
TEST_F (ArchiveWindowTest, AnImportShowsProgressAndStopsAtCancelWhileTheWindowGoesOn)
{
    auto& view = openArchive();
    const auto folder = data.getFile ("old patches");
    ASSERT_TRUE (folder.createDirectory());
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i)
    {
        patchData p; // 150 files hold a patch another file holds too
        p.parseDump (memory().getDump (0, (i % 250) % 64));
        p.writeNameBytes ("Old " + juce::String (i % 250));
        ASSERT_TRUE (folder.getChildFile ("p" + juce::String (i).paddedLeft ('0', 4) + ".syx").replaceWithData (p.message.getData(), p.message.getSize()));
    }

    // Another program (keltoutil) writing: the import's first batch waits for it.
    sqlite::Database other;
    ASSERT_TRUE (other.open (archived().getFile(), false).wasOk());
    ASSERT_TRUE (other.exec ("BEGIN IMMEDIATE").wasOk());

    mark();
    view.importPaths ({ folder });
    ASSERT_NE (view.getProgressWindow(), nullptr);
    EXPECT_TRUE (view.getProgressWindow()->isCurrentlyModal());
    ASSERT_TRUE (runUntil ([&] { return view.getProgressWindow()->getDescription().endsWith (" 100 of 400 files"); }))
        << view.getProgressWindow()->getDescription();
    EXPECT_TRUE (view.isImporting());
    EXPECT_TRUE (logged().contains ("Importing " + folder.getFullPathName() + " into the patch archive...")) << logged();

    type (key (juce::KeyPress::escapeKey)); // the progress window's Cancel
    ASSERT_TRUE (other.exec ("COMMIT").wasOk());
    ASSERT_TRUE (runUntil ([&] { return ! view.isImporting(); }, 20000));
    EXPECT_EQ (view.getProgressWindow(), nullptr);
    EXPECT_TRUE (logged().contains ("Imported 100 patches from 100 files, 100 of them new to the archive. Cancelled: 300 of 400 files were not looked at."))
        << logged();
    EXPECT_EQ (archived().stats().patches, 100);
    EXPECT_EQ ((int) view.getEntryList().getEntries().size(), 100);

    // Again, to the end: the 100 files already in add nothing.
    mark();
    view.importPaths ({ folder });
    ASSERT_TRUE (runUntil ([&] { return ! view.isImporting(); }, 30000));
    EXPECT_TRUE (logged().contains ("Imported 400 patches from 400 files, 150 of them new to the archive (100 seen there already from the same, unchanged files)."))
        << logged();
    EXPECT_EQ (archived().stats().patches, 250);
}

// The selection written as a folder of dumps or as one bank file; entries
// deleted only after the question, never one a bank set holds; the archive
// says how much disk it takes.
TEST_F (ArchiveWindowTest, ExportAndDeleteTheSelectionAfterAsking)
{
    readAll();
    auto& view = openArchive();
    searchFor (view, "1");
    const auto before = view.getEntryList().getEntries();
    ASSERT_GE (before.size(), 3u);
    view.getEntryList().getTable().selectRangeOfRows (0, 1);
    ASSERT_EQ (view.getEntryList().selectedEntries().size(), 2u);
    const auto chosen = view.getEntryList().selectedEntries();

    const auto folder = data.getFile ("picks");
    dialogs.answer (folder);
    mark();
    click (view.getEntryPanel().getExportButton());
    EXPECT_TRUE (logged().contains ("Wrote 2 patches into " + folder.getFullPathName())) << logged();
    for (const auto& e : chosen)
    {
        juce::MemoryBlock bytes;
        EXPECT_TRUE (folder.getChildFile (kelto::Place::textOf (e.lastPlace) + " " + e.name + ".syx").loadFileAsData (bytes));
        EXPECT_EQ (bytes, e.dump);
    }
    const auto bank = data.getFile ("picks.syx");
    dialogs.answer (bank);
    click (view.getEntryPanel().getExportButton());
    const auto read = bankFile::load (bank);
    ASSERT_TRUE (read.ok()) << read.error;
    EXPECT_EQ (read.dumps.size(), 2u);

    // Declined: nothing goes.
    dialogs.answerConfirm (false);
    mark();
    click (view.getEntryPanel().getDeleteButton());
    ASSERT_FALSE (dialogs.questions.empty());
    EXPECT_TRUE (dialogs.questions.back().message.startsWith ("Delete 2 patches and 2 sightings of them from the patch archive?"))
        << dialogs.questions.back().message;
    EXPECT_TRUE (dialogs.questions.back().message.contains (kelto::Place::textOf (chosen[0].lastPlace) + "  " + chosen[0].name + "  (seen 1 time)"));
    EXPECT_TRUE (logged().contains ("Nothing was deleted from the patch archive."));
    EXPECT_EQ (archived().stats().patches, 384);

    // Kept in a bank set: refused, naming the set.
    ASSERT_TRUE (archived().saveBankSet ("Live", { { chosen[0].lastPlace, chosen[0].dump } }).wasOk());
    mark();
    const auto questions = dialogs.questions.size();
    click (view.getEntryPanel().getDeleteButton());
    EXPECT_EQ (dialogs.questions.size(), questions);
    EXPECT_TRUE (logged().contains ("is kept in the bank set \"Live\". Delete that set first.")) << logged();
    ASSERT_TRUE (archived().removeBankSet ("Live").wasOk());

    dialogs.answerConfirm (true);
    mark();
    click (view.getEntryPanel().getDeleteButton());
    EXPECT_TRUE (logged().contains ("Deleted 2 patches and their history from the patch archive.")) << logged();
    EXPECT_EQ (archived().stats().patches, 382);
    for (const auto& e : chosen)
        EXPECT_FALSE (archived().entry (e.id).has_value());
    EXPECT_EQ (view.getEntryList().getEntries().size(), before.size() - 2);
    EXPECT_TRUE (view.getStatusLabel().getText().contains ("382 patches, ")) << view.getStatusLabel().getText();
}

// A whole memory kept as a set; the Kelto changed since; the set compared
// with what the library read marks exactly the places changed, and sent as
// changes goes out through Send Changes: asked, backed up, read back.
TEST_F (ArchiveWindowTest, ABankSetIsComparedWithTheKeltoAndSentThroughSendChanges)
{
    readAll();
    std::map<int, juce::MemoryBlock> kept;
    for (int p = 0; p < PatchLibrary::kPlaces; ++p)
        kept[p] = onKelto (p);
    auto& view = openArchive();
    view.getTabs().setCurrentTabIndex (2);
    kelto::test::typeKeys (view.getSetNameBox(), "Live 2026");
    mark();
    click (view.getKeepLibraryButton());
    EXPECT_TRUE (logged().contains ("Kept 384 places as the bank set \"Live 2026\".")) << logged();
    EXPECT_EQ (view.selectedSetName(), "Live 2026");
    EXPECT_EQ (archived().bankSet ("Live 2026")->dumps, kept);

    // Changed on the Kelto (its own panel), and read again.
    for (int p : { 3, 70, 300 })
        memory().setPatch (p / 64, p % 64, "Changed " + juce::String (p), memory().getParameters (0, 1));
    readAll();

    mark();
    click (view.getCompareSetButton());
    EXPECT_EQ (library().getGrid().marked, (std::set<int> { 3, 70, 300 }));
    EXPECT_TRUE (logged().contains ("Compared with the bank set \"Live 2026\": 3 of 384 places differ.")) << logged();

    click (view.getSendSetButton());
    EXPECT_TRUE (logged().contains ("Took the bank set \"Live 2026\" into the library: 3 of its 384 places are changes not yet sent.")) << logged();
    std::vector<int> pending;
    for (const auto& [place, dump] : library().getLibrary().getPending())
        pending.push_back (place);
    EXPECT_EQ (pending, (std::vector<int> { 3, 70, 300 }));
    EXPECT_NE (onKelto (3), kept[3]); // nothing sent before the question

    EXPECT_TRUE (sendChanges().contains ("3 restored, 3 identical")) << logged();
    for (int p = 0; p < PatchLibrary::kPlaces; ++p)
        ASSERT_EQ (onKelto (p), kept[p]) << p;
    const auto folders = patchBackup::list (backups.get());
    ASSERT_EQ (folders.size(), 1);
    EXPECT_EQ (bankFile::loadFolder (folders[0]).dumps.size(), 3u); // what they held, backed up
    EXPECT_TRUE (archived().history (70)[0].onKeltoNow);

    // Deleted after asking; its patches stay.
    dialogs.answerConfirm (true);
    click (view.getDeleteSetButton());
    EXPECT_TRUE (archived().bankSets().empty());
    EXPECT_EQ (archived().stats().patches, 384 + 3);
}

// Without an archive (it could not be opened) the window says so and offers
// nothing; a write the disk refuses is said in the console.
TEST_F (ArchiveWindowTest, AnArchiveThatCannotBeUsedIsSaid)
{
    kelto::test::SmallDisk disk ("16m");
    if (! disk.mounted)
        GTEST_SKIP() << disk.refusal;
    ASSERT_TRUE (useArchive (disk.getFile ("archive.sqlite")));
    readAll();
    auto& view = openArchive();
    searchFor (view, "");
    view.getEntryList().selectRow (0);
    // The next write must grow the write-ahead log, and there is no room.
    const auto checkpoint = archived().database().exec ("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE (checkpoint.wasOk()) << checkpoint.getErrorMessage();
    disk.fill();
    mark();
    kelto::test::typeKeys (view.getEntryPanel().getNoteBox(), "full disk");
    kelto::test::press (view.getEntryPanel().getNoteBox(), key (juce::KeyPress::returnKey));
    runFor (200); // Return is taken on the message loop
    EXPECT_TRUE (logged().contains ("The patch archive could not keep it: database or disk is full.")) << logged();

    archive::recorder::stop();
    view.refresh();
    EXPECT_TRUE (view.getStatusLabel().getText().startsWith ("The patch archive is not open")) << view.getStatusLabel().getText();
    EXPECT_FALSE (view.getSearchBox().isEnabled());
    EXPECT_TRUE (view.getEntryList().getEntries().empty());
}
