// The library's core: edits held as place -> dump, the confirmation's list,
// bank files, the dated backups, and Send Changes / Undo against the emulated
// Kelto through its MIDI seam (no window).
#include "archive/PatchArchive.h"
#include "patch/LibraryExchange.h"
#include "patch/PatchDumpAll.h"
#include "patch/PatchBackup.h"
#include "patch/PatchLibrary.h"
#include "patch/Place.h"
#include "emulator/EmulatedKelto.h"
#include "SmallDisk.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <set>

using kelto::test::runUntil;
using kelto::test::TempFolder;
namespace emu = kelto::emu;

namespace
{
juce::MemoryBlock dumpOf (emu::EmulatedKelto& k, int place) { return k.getPatchMemory().getDump (place / 64, place % 64); }

juce::MemoryBlock factoryDump (int place)
{
    static emu::EmulatedKelto kelto;
    return dumpOf (kelto, place);
}

// The archive the core records into, for one test, in a folder of its own.
struct ScopedArchive
{
    ScopedArchive() { EXPECT_TRUE (archive::recorder::use (dir.getFile ("archive.sqlite")).isEmpty()); }
    ~ScopedArchive() { archive::recorder::stop(); }
    archive::Archive* operator->() const { return archive::recorder::current(); }
    archive::Archive& operator*() const { return *archive::recorder::current(); }
    TempFolder dir;
};

// A library holding the emulated Kelto's memory as read.
PatchLibrary libraryOf (emu::EmulatedKelto& k)
{
    PatchLibrary lib;
    for (int p = 0; p < PatchLibrary::kPlaces; ++p)
        EXPECT_TRUE (lib.setFromKelto (dumpOf (k, p)));
    return lib;
}

// The program's end of the MIDI seam: sends to the Kelto, hands what it
// answers to the message thread.
struct Link : juce::MidiInputCallback
{
    explicit Link (emu::EmulatedKelto& k) : kelto (k)
    {
        kelto.setWireSpeed (emu::EmulatedKelto::WireSpeed::none);
        kelto.getPatchMemory().setDumpIntervalMs (0);
        out = kelto.openOutput (0);
        kelto.enableInput (emu::EmulatedKelto::kPortName);
        kelto.addInputCallback (emu::EmulatedKelto::kPortName, this);
    }
    ~Link() override { kelto.removeInputCallback (emu::EmulatedKelto::kPortName, this); }

    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& m) override
    {
        if (! m.isSysEx())
            return;
        juce::MemoryBlock block (m.getRawData(), (size_t) m.getRawDataSize());
        juce::MessageManager::callAsync ([this, block, alive = std::weak_ptr<bool> (token)]
                                         {
                                             if (! alive.expired() && sink)
                                                 sink (block);
                                         });
    }

    std::function<bool (const juce::MidiMessage&)> sender()
    {
        return [this] (const juce::MidiMessage& m)
        {
            out->sendMessageNow (m);
            return true;
        };
    }

    emu::EmulatedKelto& kelto;
    std::unique_ptr<kelto::MidiOutputPort> out;
    std::function<void (const juce::MemoryBlock&)> sink;
    std::shared_ptr<bool> token = std::make_shared<bool> (true);
};

// Runs one PatchSend of the dumps to the end; returns it for inspection.
std::unique_ptr<PatchSend> runSend (Link& link, std::map<int, juce::MemoryBlock> dumps, const juce::File& root)
{
    PatchRestore::Options options;
    options.answerTimeoutMs = 500;
    options.lateAnswerGraceMs = 0;
    auto s = std::make_unique<PatchSend> (std::move (dumps), root, options);
    s->send = link.sender();
    s->deviceConnected = [] { return true; };
    bool done = false;
    s->onFinished = [&done] { done = true; };
    link.sink = [p = s.get()] (const juce::MemoryBlock& b) { p->handleSysex (b, juce::Time::getMillisecondCounterHiRes()); };
    s->start();
    EXPECT_TRUE (runUntil ([&] { return done; }, 20000));
    link.sink = nullptr;
    return s;
}

std::vector<int> placesOf (const std::vector<PatchLibrary::Overwrite>& list)
{
    std::vector<int> v;
    for (const auto& o : list)
        v.push_back (o.place);
    return v;
}
} // namespace

TEST (PatchLibrary, EditsArePendingAndTheConfirmationListsExactlyTheirPlaces)
{
    emu::EmulatedKelto kelto;
    auto& mem = kelto.getPatchMemory();
    mem.setPatch (0, 9, "", std::vector<juce::uint8> (mem.getParameters (0, 0).size(), 0)); // A09 blank: an empty place
    auto lib = libraryOf (kelto);
    const auto a05 = lib.keltoName (5), a06 = lib.keltoName (6), a07 = lib.keltoName (7);
    ASSERT_TRUE (a05.isNotEmpty() && a05 != a06);

    ASSERT_TRUE (lib.move (5, 9));   // onto the blank place: a move
    ASSERT_TRUE (lib.swap (6, 7));   // onto a named one: a swap
    ASSERT_TRUE (lib.copy (64, 65)); // B00 copied over B01
    ASSERT_TRUE (lib.rename (128, "Renamed"));

    EXPECT_EQ (lib.shownName (9), a05);
    EXPECT_EQ (lib.shownName (5), "");
    EXPECT_EQ (lib.shownName (6), a07);
    EXPECT_EQ (lib.shownName (7), a06);
    EXPECT_EQ (lib.shownName (65), lib.keltoName (64));
    EXPECT_EQ (lib.shownName (128), "Renamed");
    EXPECT_EQ (lib.getState (64), PatchLibrary::State::asOnKelto);
    EXPECT_EQ (lib.getState (65), PatchLibrary::State::changed);

    // Each dump is re-addressed to its new place, and only there.
    EXPECT_EQ (PatchLibrary::placeOfDump (*lib.shown (9)), 9);
    EXPECT_EQ (PatchLibrary::placeOfDump (*lib.shown (65)), 65);

    EXPECT_EQ (placesOf (lib.overwrites()), (std::vector<int> { 5, 6, 7, 9, 65, 128 }));
    EXPECT_TRUE (lib.overwritesText().contains ("A07 " + a07 + " \xe2\x86\x92 " + a06));
    EXPECT_TRUE (lib.overwritesText().contains ("C00 " + lib.keltoName (128) + " \xe2\x86\x92 Renamed"));

    // Undoing an edit by hand leaves nothing pending there.
    ASSERT_TRUE (lib.swap (6, 7));
    EXPECT_EQ (placesOf (lib.overwrites()), (std::vector<int> { 5, 9, 65, 128 }));

    // Nothing of it reached the Kelto.
    EXPECT_EQ (mem.getName (0, 5), a05);
    EXPECT_TRUE (kelto.getReceivedByDevice().empty());

    // A place never read cannot be a source or a target.
    PatchLibrary empty;
    juce::String why;
    EXPECT_FALSE (empty.copy (1, 2, &why));
    EXPECT_TRUE (why.contains ("A01 has not been read"));
}

TEST (PatchLibrary, ComparingWithABackupMarksExactlyThePlacesThatDiffer)
{
    emu::EmulatedKelto kelto;
    auto lib = libraryOf (kelto);
    auto backup = lib.contents();
    for (int place : { 3, 100, 383 })
        backup[place] = PatchLibrary::readdressed (dumpOf (kelto, 200), place);
    EXPECT_EQ (lib.differences (backup), (std::vector<int> { 3, 100, 383 }));

    EXPECT_EQ (lib.take (backup, { 100, 383 }), 2);
    EXPECT_EQ (placesOf (lib.overwrites()), (std::vector<int> { 100, 383 }));
    EXPECT_EQ (lib.shownName (100), lib.keltoName (200));
}

TEST (BankFile, RoundTripsAndRefusesWhatIsNotWholeValidDumps)
{
    emu::EmulatedKelto kelto;
    std::map<int, juce::MemoryBlock> dumps { { 0, dumpOf (kelto, 0) }, { 70, dumpOf (kelto, 70) }, { 383, dumpOf (kelto, 383) } };
    const auto bytes = bankFile::make (dumps);
    const auto back = bankFile::parse (bytes);
    ASSERT_TRUE (back.ok()) << back.error;
    EXPECT_EQ (back.dumps, dumps);

    const auto one = dumpOf (kelto, 0);
    const int size = (int) one.getSize();
    struct Case
    {
        const char* what;
        std::function<juce::MemoryBlock()> bytes;
        const char* says;
    };
    const Case cases[] = {
        { "empty", [] { return juce::MemoryBlock(); }, "empty" },
        { "stray byte between dumps", [&] { auto b = bytes; b.insert ("\x01", 1, (size_t) size); return b; }, "Byte " },
        { "last dump cut short", [&] { auto b = bytes; b.setSize (b.getSize() - 3); return b; }, "Dump 3 " },
        { "two dumps for one place", [&] { auto b = one; b.append (one.getData(), one.getSize()); return b; }, "second dump for A00" },
        { "a byte above 7F inside", [&] { auto b = bytes; b[(size_t) size + 20] = (char) 0x80; return b; }, "Dump 2 " },
        { "not a patch dump", [] { const char m[] = { (char) 0xF0, 0x41, 0x10, (char) 0xF7 }; return juce::MemoryBlock (m, 4); }, "Dump 1 " },
    };
    for (const auto& c : cases)
    {
        const auto r = bankFile::parse (c.bytes());
        EXPECT_FALSE (r.ok()) << c.what;
        EXPECT_TRUE (r.dumps.empty()) << c.what;
        EXPECT_TRUE (r.error.contains (c.says)) << c.what << ": " << r.error;
    }

    // Saved and loaded again, as a bank file and as a folder.
    TempFolder dir;
    ASSERT_TRUE (bankFile::save (dir.getFile ("bank.syx"), dumps).wasOk());
    EXPECT_EQ (bankFile::loadAny (dir.getFile ("bank.syx")).dumps, dumps);
    ASSERT_TRUE (bankFile::saveFolder (dir.getFile ("dumps"), dumps).wasOk());
    EXPECT_EQ (bankFile::loadAny (dir.getFile ("dumps")).dumps, dumps);
    EXPECT_EQ (dir.getFile ("dumps").getNumberOfChildFiles (juce::File::findFiles), 3);
}

// Backups are the owner's: whatever the clock says, however many there are,
// whatever is in their folders, none is deleted; each is in the archive too.
TEST (PatchBackup, NoneIsEverDeletedAndEachIsArchived)
{
    struct Case
    {
        const char* what;
        std::function<void (const juce::File& root)> before; // what the folder held already
        int saves;
    };
    const auto heldBefore = [] (const juce::File& root, const juce::String& name, int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE (bankFile::saveFolder (root.getChildFile (name + juce::String (i)), { { 9, factoryDump (9) } }).wasOk());
    };
    const Case cases[] = {
        { "eleven in a row", nullptr, 11 },
        // A clock set back, a move west, the repeated hour: the new one sorts oldest.
        { "made while the clock reads earlier than the last ten", [&] (const juce::File& root) { heldBefore (root, "2099-01-01 00-00-0", 10); }, 1 },
        { "a folder the owner renamed and filled", [] (const juce::File& root)
          {
              const auto own = root.getChildFile ("2020-01-01 00-00-00 my best sounds");
              ASSERT_TRUE (bankFile::saveFolder (own, { { 3, factoryDump (3) } }).wasOk());
              ASSERT_TRUE (own.getChildFile ("notes.txt").replaceWithText ("mine"));
          }, 10 },
    };
    for (const auto& c : cases)
    {
        TempFolder dir;
        ScopedArchive archived;
        const auto root = dir.getFile ("Backups");
        if (c.before)
            c.before (root);
        const auto before = root.findChildFiles (juce::File::findFilesAndDirectories, true);

        std::map<int, juce::MemoryBlock> dumps { { 5, factoryDump (5) } };
        juce::Array<juce::File> made;
        for (int i = 0; i < c.saves; ++i)
        {
            const auto m = patchBackup::save (root, dumps);
            ASSERT_TRUE (m.result.wasOk()) << c.what << ": " << m.result.getErrorMessage();
            made.add (m.folder);
        }
        for (const auto& f : before)
            EXPECT_TRUE (f.exists()) << c.what << ": " << f.getFullPathName();
        for (const auto& f : made)
            EXPECT_EQ (bankFile::loadFolder (f).dumps, dumps) << c.what << ": " << f.getFullPathName();
        EXPECT_TRUE (made.getLast().getFileName().startsWith (juce::Time::getCurrentTime().formatted ("%Y-%m-%d"))) << c.what;
        const auto history = archived->history (5);
        ASSERT_EQ ((int) history.size(), c.saves) << c.what;
        EXPECT_EQ (history[0].how, archive::How::backup) << c.what;
        patchData a05;
        a05.parseDump (dumps.at (5));
        EXPECT_EQ (history[0].file, made.getLast().getChildFile (a05.getFileName()).getFullPathName()) << c.what;
    }
}

// A disk too full for the backup refuses it without leaving an empty folder,
// and keeps every real backup; the archive has what the refused ones held.
TEST (PatchBackup, AFullDiskLeavesNoEmptyFoldersAndDeletesNoRealOne)
{
    kelto::test::SmallDisk disk;
    if (! disk.mounted)
        GTEST_SKIP() << disk.refusal;
    ScopedArchive archived;
    const auto root = disk.getFile ("Backups");
    const std::map<int, juce::MemoryBlock> real { { 5, factoryDump (5) } }, refused { { 6, factoryDump (6) } };
    const auto kept = patchBackup::save (root, real);
    ASSERT_TRUE (kept.result.wasOk()) << kept.result.getErrorMessage();
    disk.fill();
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE (patchBackup::save (root, refused).result.failed()) << i;
    EXPECT_EQ (patchBackup::list (root), juce::Array<juce::File> { kept.folder });
    EXPECT_EQ (archived->history (6).size(), 10u);

    disk.getFile ("filler").deleteFile();
    const auto later = patchBackup::save (root, refused);
    ASSERT_TRUE (later.result.wasOk()) << later.result.getErrorMessage();
    EXPECT_EQ (bankFile::loadFolder (kept.folder).dumps, real);
}

TEST (PatchSend, ReadsAllBacksUpSendsReadsBackAndUndoes)
{
    emu::EmulatedKelto kelto;
    Link link (kelto);
    TempFolder root;

    // Read All: all 384 names.
    PatchLibrary lib;
    PatchReader reader ({});
    reader.send = link.sender();
    reader.onDump = [&lib] (int, const juce::MemoryBlock& d) { lib.setFromKelto (d); };
    link.sink = [&reader] (const juce::MemoryBlock& b) { reader.handleSysex (b); };
    reader.start();
    ASSERT_TRUE (runUntil ([&] { return ! reader.isRunning(); }, 20000));
    ASSERT_EQ (lib.countRead(), 384);
    for (int p = 0; p < 384; ++p)
        ASSERT_EQ (lib.keltoName (p), kelto.getPatchMemory().getName (p / 64, p % 64)) << p;

    const auto oldA05 = dumpOf (kelto, 5), oldA06 = dumpOf (kelto, 6);
    ASSERT_TRUE (lib.swap (5, 6));
    ASSERT_TRUE (lib.rename (7, "New Name"));
    const auto pending = lib.getPending();

    auto sent = runSend (link, pending, root.get());
    EXPECT_TRUE (sent->allIdentical()) << sent->getSummary();
    for (const auto& [place, dump] : pending)
        EXPECT_EQ (dumpOf (kelto, place), dump) << place;
    const auto backup = bankFile::loadFolder (sent->getBackupFolder());
    ASSERT_TRUE (backup.ok()) << backup.error;
    ASSERT_EQ (backup.dumps.size(), 3u);
    EXPECT_EQ (backup.dumps.at (5), oldA05);
    EXPECT_EQ (backup.dumps.at (6), oldA06);
    EXPECT_TRUE (sent->getSummary().contains ("3 restored, 3 identical")) << sent->getSummary();

    // Undo: the backed-up patches go back the same way (and are backed up in turn).
    auto undone = runSend (link, backup.dumps, root.get());
    EXPECT_TRUE (undone->allIdentical()) << undone->getSummary();
    EXPECT_EQ (dumpOf (kelto, 5), oldA05);
    EXPECT_EQ (dumpOf (kelto, 6), oldA06);
    EXPECT_EQ (patchBackup::list (root.get()).size(), 2);
}

TEST (PatchSend, TheKeltosFaultsShowInTheSummary)
{
    struct Case
    {
        const char* what;
        std::function<void (emu::PatchMemory&)> fault;
    };
    const Case cases[] = {
        { "does not store every 3rd dump", [] (emu::PatchMemory& m) { m.setDropEveryNth (3); } },
        { "changes one byte of every 3rd dump", [] (emu::PatchMemory& m) { m.setAlterEveryNth (3); } },
    };
    for (const auto& c : cases)
    {
        emu::EmulatedKelto kelto;
        Link link (kelto);
        TempFolder root;
        auto lib = libraryOf (kelto);
        for (int p : { 10, 11, 12, 13 })
            ASSERT_TRUE (lib.rename (p, "Changed " + juce::String (p)));
        c.fault (kelto.getPatchMemory());

        auto sent = runSend (link, lib.getPending(), root.get());
        EXPECT_FALSE (sent->allIdentical()) << c.what;
        EXPECT_TRUE (sent->getSummary().contains ("4 restored, 3 identical")) << c.what << "\n" << sent->getSummary();
        EXPECT_TRUE (sent->getSummary().contains ("Read back different: ")) << c.what << "\n" << sent->getSummary();

        // Undo on the same faulty Kelto says so too (the 6th dump: one that
        // was stored the first time, so a dropped one really differs).
        auto undone = runSend (link, bankFile::loadFolder (sent->getBackupFolder()).dumps, root.get());
        EXPECT_FALSE (undone->allIdentical()) << c.what;
        EXPECT_TRUE (undone->getSummary().contains ("Read back different: ")) << c.what << "\n" << undone->getSummary();
    }
}

TEST (PatchSend, NothingIsSentWhenTheOldPatchesCannotBeBackedUp)
{
    emu::EmulatedKelto kelto;
    Link link (kelto);
    TempFolder root;
    auto lib = libraryOf (kelto);
    ASSERT_TRUE (lib.rename (20, "X"));
    // A file where the backup folder must go.
    ASSERT_TRUE (root.getFile ("Backups").replaceWithText ("not a folder"));
    auto sent = runSend (link, lib.getPending(), root.getFile ("Backups"));
    EXPECT_FALSE (sent->sentAnything());
    EXPECT_TRUE (sent->getSummary().contains ("Nothing was sent")) << sent->getSummary();
    EXPECT_NE (dumpOf (kelto, 20), lib.getPending().at (20));
}

// One patch sent as the patch page and keltoutil send it: the place's patch is
// read first, the question names exactly what changes, and No, or a place that
// cannot be read, sends nothing and saves nothing.
TEST (PatchSend, AsksAboutWhatItOverwritesAndSendsNothingWithoutABackup)
{
    struct Case
    {
        const char* what;
        bool answer;
        std::function<void (emu::PatchMemory&)> fault;
        PatchSend::Ending ending;
        bool asked, sent, backedUp;
    };
    const Case cases[] = {
        { "confirmed", true, nullptr, PatchSend::Ending::sent, true, true, true },
        { "declined", false, nullptr, PatchSend::Ending::declined, true, false, false },
        { "old patch never answered", true, [] (emu::PatchMemory& m) { m.setAnswerInvalid (true); },
          PatchSend::Ending::notRead, false, false, false },
    };
    for (const auto& c : cases)
    {
        emu::EmulatedKelto kelto;
        Link link (kelto);
        TempFolder root;
        const auto oldA07 = dumpOf (kelto, 7);
        const auto newA07 = PatchLibrary::readdressed (dumpOf (kelto, 5), 7);
        if (c.fault)
            c.fault (kelto.getPatchMemory());

        PatchRestore::Options options;
        options.verify = false;
        options.answerTimeoutMs = 300;
        PatchSend s ({ { 7, newA07 } }, root.get(), options);
        s.send = link.sender();
        std::vector<PatchLibrary::Overwrite> asked;
        s.confirm = [&] (const std::vector<PatchLibrary::Overwrite>& list)
        {
            asked = list;
            // Nothing has gone to the Kelto but the request for the old patch.
            EXPECT_EQ (kelto.getPatchMemory().getDumpsStored(), 0) << c.what;
            return c.answer;
        };
        bool done = false;
        s.onFinished = [&done] { done = true; };
        link.sink = [&s] (const juce::MemoryBlock& b) { s.handleSysex (b); };
        s.start();
        ASSERT_TRUE (runUntil ([&] { return done; }, 10000)) << c.what;
        link.sink = nullptr;

        EXPECT_EQ (s.getEnding(), c.ending) << c.what << ": " << s.getSummary();
        ASSERT_EQ (asked.size(), c.asked ? 1u : 0u) << c.what;
        if (c.asked)
            EXPECT_EQ (asked[0].describe(), "A07 " + PatchLibrary::nameOf (oldA07) + " \xe2\x86\x92 " + PatchLibrary::nameOf (newA07)) << c.what;
        EXPECT_EQ (dumpOf (kelto, 7) == newA07, c.sent) << c.what;
        EXPECT_EQ (dumpOf (kelto, 7) == oldA07, ! c.sent) << c.what;
        EXPECT_EQ (patchBackup::list (root.get()).size(), c.backedUp ? 1 : 0) << c.what;
        if (c.backedUp)
            EXPECT_EQ (bankFile::loadFolder (s.getBackupFolder()).dumps, (std::map<int, juce::MemoryBlock> { { 7, oldA07 } })) << c.what;
        if (! c.sent)
            EXPECT_TRUE (s.getSummary().contains ("nothing was sent")) << c.what << ": " << s.getSummary();
    }
}

// Sending what the place already holds asks nothing; without a backup folder
// nothing is read first at all: the dump is the one message that goes.
TEST (PatchSend, NoQuestionForTheSamePatchAndNoReadWithoutABackup)
{
    emu::EmulatedKelto kelto;
    Link link (kelto);
    TempFolder root;
    PatchRestore::Options options;
    options.verify = false;

    for (const bool withBackup : { true, false })
    {
        kelto.clearTraffic();
        PatchSend s ({ { 9, dumpOf (kelto, 9) } }, withBackup ? root.get() : juce::File(), options);
        s.send = link.sender();
        bool asked = false, done = false;
        s.confirm = [&asked] (const std::vector<PatchLibrary::Overwrite>&) { return asked = true; };
        s.onFinished = [&done] { done = true; };
        link.sink = [&s] (const juce::MemoryBlock& b) { s.handleSysex (b); };
        s.start();
        ASSERT_TRUE (runUntil ([&] { return done; }, 10000));
        link.sink = nullptr;
        EXPECT_EQ (s.getEnding(), PatchSend::Ending::sent) << s.getSummary();
        EXPECT_FALSE (asked);
        EXPECT_EQ (kelto.getReceivedByDevice().size(), withBackup ? 2u : 1u); // the request for A09, then the dump
        EXPECT_EQ (s.getBackupFolder() != juce::File(), withBackup);
    }
}

// A stop while the backup is being written (Cancel on the message thread, or
// a stop asked for from elsewhere, such as Ctrl-C) sends nothing: the backup is
// written off the message thread and the stop is honoured up to the first byte.
// The backup that was made is kept and said.
TEST (PatchSend, AStopWhileTheBackupIsWrittenSendsNothing)
{
    for (const bool cancelled : { true, false })
    {
        emu::EmulatedKelto kelto;
        Link link (kelto);
        TempFolder root;
        const auto oldA07 = dumpOf (kelto, 7);
        PatchRestore::Options options;
        options.answerTimeoutMs = 500;
        PatchSend s ({ { 7, PatchLibrary::readdressed (dumpOf (kelto, 5), 7) } }, root.get(), options);
        s.send = link.sender();
        bool stop = false, sawSaving = false, done = false;
        s.stopRequested = [&stop] { return stop; };
        s.onProgress = [&] (const juce::String&, double)
        {
            if (s.getStage() != PatchSend::Stage::savingBackup)
                return;
            sawSaving = true;
            if (cancelled)
                s.cancel();
            else
                stop = true;
        };
        s.onFinished = [&done] { done = true; };
        link.sink = [&s] (const juce::MemoryBlock& b) { s.handleSysex (b); };
        s.start();
        ASSERT_TRUE (runUntil ([&] { return done; }, 10000)) << cancelled;
        link.sink = nullptr;

        EXPECT_TRUE (sawSaving) << cancelled;
        EXPECT_EQ (s.getEnding(), PatchSend::Ending::cancelled) << cancelled << ": " << s.getSummary();
        EXPECT_FALSE (s.sentAnything()) << cancelled;
        EXPECT_EQ (kelto.getPatchMemory().getDumpsStored(), 0) << cancelled;
        EXPECT_EQ (dumpOf (kelto, 7), oldA07) << cancelled;
        ASSERT_EQ (patchBackup::list (root.get()).size(), 1) << cancelled;
        EXPECT_TRUE (s.getSummary().contains (s.getBackupFolder().getFullPathName())) << s.getSummary();
    }
}

// A restore's plan is sent the same way: the places it overwrites are read
// first, with the whole-memory request when there are many, and backed up;
// a dump the plan skipped (not the Kelto's length) is neither read nor sent.
TEST (PatchSend, ARestoresPlanIsBackedUpFirst)
{
    emu::EmulatedKelto kelto;
    Link link (kelto);
    TempFolder root;
    std::map<int, juce::MemoryBlock> dumps, old;
    for (int p = 100; p < 120; ++p)
    {
        dumps[p] = PatchLibrary::readdressed (dumpOf (kelto, p - 100), p);
        old[p] = dumpOf (kelto, p);
    }
    const auto old200 = dumpOf (kelto, 200);
    auto longer = PatchLibrary::readdressed (dumpOf (kelto, 0), 200);
    longer.insert ("\x01", 1, longer.getSize() - 1);
    dumps[200] = longer;

    auto plan = dumpFiles::planFor (dumps);
    ASSERT_EQ (plan.patches.size(), 20u);
    ASSERT_FALSE (PatchReader::wholeIsFaster (plan.patches.size())); // asked for one by one
    kelto.clearTraffic();

    PatchRestore::Options options;
    options.answerTimeoutMs = 500;
    PatchSend s (std::move (plan), root.get(), options);
    s.send = link.sender();
    bool saidBeforeSending = false, done = false;
    s.onBackupSaved = [&] { saidBeforeSending = kelto.getPatchMemory().getDumpsStored() == 0; };
    s.onFinished = [&done] { done = true; };
    link.sink = [&s] (const juce::MemoryBlock& b) { s.handleSysex (b); };
    s.start();
    ASSERT_TRUE (runUntil ([&] { return done; }, 20000));
    link.sink = nullptr;

    EXPECT_EQ (s.getEnding(), PatchSend::Ending::sent) << s.getSummary();
    EXPECT_TRUE (s.allIdentical()) << s.getSummary();
    EXPECT_TRUE (saidBeforeSending);
    EXPECT_EQ (bankFile::loadFolder (s.getBackupFolder()).dumps, old);
    EXPECT_EQ (dumpOf (kelto, 200), old200);
    EXPECT_TRUE (s.getSummary().contains ("Skipped, not a patch dump: D08")) << s.getSummary();
    // A request for each of the 20 places (the whole memory would take
    // longer), then each dump and its read-back request.
    const auto received = kelto.getReceivedByDevice();
    ASSERT_EQ (received.size(), 20u + 2u * 20u);
    const juce::uint8 wholeRequest[] = { 0xF0, 0x7D, 0x00, 0x7F, 0x5F, 0x7F, 0xF7 };
    for (const auto& r : received)
        EXPECT_NE (juce::MemoryBlock (r.message.getRawData(), (size_t) r.message.getRawDataSize()),
                   juce::MemoryBlock (wholeRequest, sizeof (wholeRequest)));
}

// Compare, as keltoutil's patch diff and the library's Compare use it: the
// emulated Kelto's "change one byte" fault shows as the place that differs,
// with where its bytes part; a place not read is said to be not read.
TEST (PatchLibrary, ACompareShowsTheByteTheKeltoChanged)
{
    emu::EmulatedKelto kelto;
    Link link (kelto);
    const std::map<int, juce::MemoryBlock> sent { { 20, PatchLibrary::readdressed (dumpOf (kelto, 3), 20) },
                                                  { 21, PatchLibrary::readdressed (dumpOf (kelto, 4), 21) } };
    kelto.getPatchMemory().setAlterEveryNth (2);
    for (const auto& [place, dump] : sent)
        link.out->sendMessageNow (juce::MidiMessage (dump.getData(), (int) dump.getSize()));
    ASSERT_EQ (kelto.getPatchMemory().getDumpsAltered(), 1);

    auto lib = libraryOf (kelto);
    auto other = sent;
    other[300] = dumpOf (kelto, 300);
    auto differences = lib.compare (other);
    ASSERT_EQ (differences.size(), 1u);
    const auto& d = differences[0];
    EXPECT_EQ (d.place, 21);
    EXPECT_TRUE (d.read);
    EXPECT_EQ (d.keltoName, PatchLibrary::nameOf (sent.at (21)));
    const auto stored = dumpOf (kelto, 21);
    ASSERT_GT (d.firstByte, 37); // a parameter byte, after the name
    EXPECT_NE (stored[(size_t) d.firstByte], sent.at (21)[(size_t) d.firstByte]);
    EXPECT_EQ (juce::MemoryBlock (stored.getData(), (size_t) d.firstByte), juce::MemoryBlock (sent.at (21).getData(), (size_t) d.firstByte));
    EXPECT_EQ (d.describe ("the file"), "A21: the Kelto has \"" + d.keltoName + "\", the file \"" + d.keltoName
                                            + "\" (same name, other bytes from byte " + juce::String (d.firstByte) + " on)");
    EXPECT_EQ (lib.differences (other), (std::vector<int> { 21 }));

    PatchLibrary unread;
    const auto notRead = unread.compare ({ { 5, dumpOf (kelto, 5) } });
    ASSERT_EQ (notRead.size(), 1u);
    EXPECT_FALSE (notRead[0].read);
    EXPECT_EQ (notRead[0].describe ("the file"), "A05: not read from the Kelto");
}

// Restore All's source: a folder or a bank file; a bank file that is not whole
// valid dumps is refused with the reason and "Nothing was sent.".
TEST (PatchRestore, TakesABankFileAsWellAsAFolder)
{
    emu::EmulatedKelto kelto;
    TempFolder dir;
    const std::map<int, juce::MemoryBlock> dumps { { 1, dumpOf (kelto, 1) }, { 130, dumpOf (kelto, 130) } };
    ASSERT_TRUE (bankFile::save (dir.getFile ("bank.syx"), dumps).wasOk());
    ASSERT_TRUE (bankFile::saveFolder (dir.getFile ("folder"), dumps).wasOk());
    for (const auto& source : { dir.getFile ("bank.syx"), dir.getFile ("folder") })
    {
        const auto plan = dumpFiles::scanAny (source);
        EXPECT_TRUE (dumpFiles::refusal (plan).isEmpty()) << dumpFiles::refusal (plan);
        ASSERT_EQ (plan.patches.size(), 2u);
        EXPECT_EQ (plan.patches[1].place(), 130);
        EXPECT_EQ (plan.patches[1].patch.message, dumps.at (130));
    }
    juce::MemoryBlock cut = bankFile::make (dumps);
    cut.setSize (cut.getSize() - 1);
    ASSERT_TRUE (dir.getFile ("cut.syx").replaceWithData (cut.getData(), cut.getSize()));
    const auto refused = dumpFiles::refusal (dumpFiles::scanAny (dir.getFile ("cut.syx")));
    EXPECT_TRUE (refused.startsWith ("cut.syx: Dump 2 (at byte ")) << refused;
    EXPECT_TRUE (refused.endsWith ("\nNothing was sent.\n\n")) << refused;
}

//==============================================================================
// What the archive keeps of the transfers that run through the core.
namespace
{
// Dump All into a folder against the emulated Kelto, to the end.
void dumpAll (Link& link, const juce::File& folder)
{
    PatchDumpAll::Options options;
    options.quietMs = 300;
    options.answerTimeoutMs = 300;
    PatchDumpAll dump (folder, options);
    dump.send = link.sender();
    bool done = false;
    dump.onFinished = [&done] { done = true; };
    link.sink = [&dump] (const juce::MemoryBlock& b) { dump.handleSysex (b); };
    dump.start();
    ASSERT_TRUE (runUntil ([&] { return done; }, 30000));
    link.sink = nullptr;
    ASSERT_EQ (dump.getReceivedCount(), 384);
}

std::set<juce::int64> entriesSeenAt (archive::Archive& a, int place)
{
    std::set<juce::int64> ids;
    for (const auto& h : a.history (place))
        ids.insert (h.patchId);
    return ids;
}
} // namespace

// A whole bank sent with Send Changes, then single sends (some of a patch the
// Kelto already held): the bank's backup is still there and puts the bank back.
TEST (PatchSend, ElevenSingleSendsAfterSendChangesLeaveTheBanksBackupRestorable)
{
    emu::EmulatedKelto kelto;
    Link link (kelto);
    TempFolder root;
    ScopedArchive archived;
    std::map<int, juce::MemoryBlock> bankA;
    for (int p = 0; p < 64; ++p)
        bankA[p] = dumpOf (kelto, p);

    auto lib = libraryOf (kelto);
    for (int p = 0; p < 64; ++p)
        ASSERT_TRUE (lib.rename (p, "Changed " + juce::String (p)));
    const auto changes = runSend (link, lib.getPending(), root.get());
    ASSERT_TRUE (changes->allIdentical()) << changes->getSummary();
    const auto bankBackup = changes->getBackupFolder();

    for (int i = 0; i < 11; ++i)
    {
        const int place = 100 + i;
        const auto dump = i % 2 == 0 ? dumpOf (kelto, place) // what it already holds
                                     : PatchLibrary::readdressed (dumpOf (kelto, 200 + i), place);
        ASSERT_TRUE (runSend (link, { { place, dump } }, root.get())->allIdentical()) << i;
    }

    const auto backup = bankFile::loadFolder (bankBackup);
    ASSERT_TRUE (backup.ok()) << bankBackup.getFullPathName() << ": " << backup.error;
    EXPECT_EQ (backup.dumps, bankA);
    ASSERT_TRUE (runSend (link, backup.dumps, root.get())->allIdentical());
    for (int p = 0; p < 64; ++p)
        EXPECT_EQ (dumpOf (kelto, p), bankA.at (p)) << p;

    // The archive has A00 as it was, backed up, then changed, then back.
    const auto h = archived->history (0);
    ASSERT_FALSE (h.empty());
    EXPECT_EQ (h[0].how, archive::How::readBack);
    EXPECT_TRUE (h[0].onKeltoNow);
    EXPECT_EQ (archived->entry (h[0].patchId)->dump, bankA.at (0));
}

// Two Dump Alls with one place changed between them: that place shows both
// versions, every other place the one it held, kept once.
TEST (PatchDumpAll, TwoDumpsWithOnePlaceChangedShowBothThereAndOneElsewhere)
{
    emu::EmulatedKelto kelto;
    Link link (kelto);
    TempFolder dir;
    ScopedArchive archived;
    dumpAll (link, dir.getFile ("first"));
    const auto before = archived->stats().patches;
    patchData changed;
    changed.parseDump (dumpOf (kelto, 7));
    changed.writeNameBytes ("Changed");
    ASSERT_TRUE (runSend (link, { { 7, changed.message } }, {})->allIdentical());
    dumpAll (link, dir.getFile ("second"));

    for (int p = 0; p < 384; ++p)
    {
        const auto seen = entriesSeenAt (*archived, p);
        EXPECT_EQ (seen.size(), p == 7 ? 2u : 1u) << p;
    }
    EXPECT_EQ (archived->stats().patches, before + 1);
    const auto h = archived->history (7);
    ASSERT_GE (h.size(), 2u);
    EXPECT_EQ (h[0].how, archive::How::dumpAll);
    EXPECT_TRUE (h[0].onKeltoNow);
    const juce::String separator = juce::File::getSeparatorString();
    EXPECT_TRUE (h[0].file.endsWith (separator + "second" + separator + kelto::Place::textOf (7) + " "
                                     + PatchLibrary::nameOf (dumpOf (kelto, 7)) + ".syx")) << h[0].file;
    EXPECT_EQ (h[0].operation, "Dump All");
}

// A tag set on a patch follows it when the library moves it to another place.
TEST (PatchSend, ATagFollowsAPatchTheLibraryMoves)
{
    emu::EmulatedKelto kelto;
    Link link (kelto);
    TempFolder root;
    ScopedArchive archived;
    PatchLibrary lib;
    PatchReader reader ({});
    reader.send = link.sender();
    reader.onDump = [&lib] (int, const juce::MemoryBlock& d) { lib.setFromKelto (d); };
    link.sink = [&reader] (const juce::MemoryBlock& b) { reader.handleSysex (b); };
    reader.start();
    ASSERT_TRUE (runUntil ([&] { return ! reader.isRunning(); }, 20000));
    link.sink = nullptr;
    ASSERT_EQ (archived->history (5).size(), 1u);
    EXPECT_EQ (archived->history (5)[0].how, archive::How::readAll);
    EXPECT_EQ (archived->history (5)[0].operation, "Read All");
    const auto id = archived->history (5)[0].patchId;
    ASSERT_TRUE (archived->tag (id, "keeper").wasOk());

    ASSERT_TRUE (lib.swap (5, 9));
    ASSERT_TRUE (runSend (link, lib.getPending(), root.get())->allIdentical());
    const auto now9 = archived->history (9)[0];
    EXPECT_EQ (now9.how, archive::How::readBack);
    EXPECT_EQ (archived->entry (now9.patchId)->tags, juce::StringArray ("keeper"));
    archive::Query tagged;
    tagged.tag = "keeper";
    EXPECT_EQ (archived->find (tagged).size(), 1u);
}

// An archive that cannot be written (its disk full) is said once; the send
// goes on, is read back, and its backup is still written as files.
TEST (PatchSend, AnArchiveOnAFullDiskIsSaidAndTheSendGoesOn)
{
    kelto::test::SmallDisk disk ("1m");
    if (! disk.mounted)
        GTEST_SKIP() << disk.refusal;
    const auto opened = archive::recorder::use (disk.getFile ("archive.sqlite"));
    ASSERT_TRUE (opened.isEmpty()) << opened;
    juce::StringArray said;
    archive::recorder::setProblemHandler ([&said] (const juce::String& text) { said.add (text); });
    disk.fill();

    emu::EmulatedKelto kelto;
    Link link (kelto);
    TempFolder root;
    auto lib = libraryOf (kelto);
    for (int p : { 3, 4, 5 })
        ASSERT_TRUE (lib.rename (p, "Full " + juce::String (p)));
    const auto sent = runSend (link, lib.getPending(), root.get());
    archive::recorder::setProblemHandler (nullptr);
    archive::recorder::stop();

    EXPECT_TRUE (sent->allIdentical()) << sent->getSummary();
    for (const auto& [place, dump] : lib.getPending())
        EXPECT_EQ (dumpOf (kelto, place), dump) << place;
    EXPECT_EQ (bankFile::loadFolder (sent->getBackupFolder()).dumps.size(), 3u);
    ASSERT_EQ (said.size(), 1) << said.joinIntoString ("\n");
    EXPECT_TRUE (said[0].startsWith ("The patch archive could not record: ")) << said[0];
    EXPECT_TRUE (said[0].contains ("backups are still written as files")) << said[0];
}

// One reading of "A07" for the window, keltoutil and the archive: what is not a
// place is refused, never taken for a neighbouring one.
TEST (Place, IsReadAsTheBoxesShowItAndOnlyThen)
{
    const std::pair<const char*, int> cases[] = { { "A07", 7 },   { "a7", 7 },    { "F63", 383 }, { " b00 ", 64 },
                                                  { "G01", -1 },  { "A64", -1 },  { "A", -1 },    { "A0x", -1 },
                                                  { "", -1 },     { "A007", -1 }, { "-1", -1 },   { "@01", -1 } };
    for (const auto& [text, index] : cases)
    {
        const auto place = kelto::Place::parse (text);
        EXPECT_EQ (place.has_value() ? place->index() : -1, index) << text;
        if (index >= 0)
            EXPECT_EQ (kelto::Place::parse (kelto::Place::textOf (index)), place) << text;
    }
    EXPECT_EQ (kelto::Place::textOf (-1), "");
    EXPECT_EQ (kelto::Place::textOf (kelto::Place::kCount), "");
    for (int index = 0; index < kelto::Place::kCount; ++index)
        ASSERT_EQ (kelto::Place::at (index).index(), index);
}
