// The patch archive on its own: its file (schema, WAL, damage set aside),
// content kept once, history per place, search, tags, import, two writers.
#include "archive/PatchArchive.h"
#include "patch/PatchBackup.h"
#include "patch/PatchLibrary.h"
#include "emulator/EmulatedKelto.h"
#include "TestSupport.h"
#include "common/SafeFile.h"

#include <gtest/gtest.h>

#include <thread>

using kelto::test::TempFolder;
namespace emu = kelto::emu;

namespace
{
juce::MemoryBlock factoryDump (int place)
{
    static emu::EmulatedKelto kelto;
    return kelto.getPatchMemory().getDump (place / 64, place % 64);
}

juce::MemoryBlock renamed (const juce::MemoryBlock& dump, const juce::String& name)
{
    patchData p;
    p.parseDump (dump);
    p.writeNameBytes (name);
    return p.message;
}

std::unique_ptr<archive::Archive> openOk (const juce::File& file)
{
    auto opened = archive::Archive::open (file);
    EXPECT_NE (opened.archive, nullptr) << opened.message;
    return std::move (opened.archive);
}

std::vector<archive::Entry> find (archive::Archive& a, const juce::String& text, const juce::String& tag = {}, bool favourites = false)
{
    archive::Query q;
    q.text = text;
    q.tag = tag;
    q.favouritesOnly = favourites;
    return a.find (q);
}

// Every table, index and trigger with the statement that made it.
juce::StringArray schemaOf (sqlite::Database& db)
{
    juce::StringArray objects;
    auto st = db.prepare ("SELECT type || ' ' || name || ': ' || sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
    while (st.step())
        objects.add (st.text (0).replace ("\n", " ").replace ("  ", " "));
    return objects;
}

juce::String fileNameOf (const juce::MemoryBlock& dump)
{
    patchData p;
    p.parseDump (dump);
    return p.getFileName();
}

juce::StringArray namesOf (const std::vector<archive::Entry>& entries)
{
    juce::StringArray names;
    for (const auto& e : entries)
        names.add (e.name);
    return names;
}

juce::String pragma (archive::Archive& a, const char* sql)
{
    auto st = a.database().prepare (sql);
    return st.step() ? st.text (0) : juce::String();
}
} // namespace

TEST (PatchArchive, ANewFileHasTheSchemaInWalModeAndKeepsWhatWasRecorded)
{
    TempFolder dir;
    const auto file = dir.getFile ("KeltoUtil").getChildFile ("archive.sqlite"); // its folder made too
    {
        auto a = openOk (file);
        ASSERT_NE (a, nullptr);
        EXPECT_EQ (pragma (*a, "PRAGMA user_version"), juce::String (archive::Archive::kSchemaVersion));
        EXPECT_EQ (pragma (*a, "PRAGMA journal_mode"), "wal");
        ASSERT_TRUE (a->record (factoryDump (7), { 7, archive::How::dumpAll }, a->beginOperation ("Dump All")).wasOk());
    }
    auto again = archive::Archive::open (file);
    ASSERT_NE (again.archive, nullptr);
    EXPECT_TRUE (again.message.isEmpty()) << again.message;
    ASSERT_EQ (again.archive->history (7).size(), 1u);
    EXPECT_EQ (again.archive->history (7)[0].operation, "Dump All");
}

// The schema in docs/ is the one the program makes: the documented file,
// loaded into a new database, gives exactly the tables and indexes a new
// archive has.
TEST (PatchArchive, TheDocumentedSchemaIsTheOneMade)
{
    TempFolder dir;
    auto made = openOk (dir.getFile ("archive.sqlite"));
    ASSERT_NE (made, nullptr);

    const auto documented = juce::File (KELTO_TEST_FIXTURES).getParentDirectory().getParentDirectory().getChildFile ("docs/archive-schema.sql");
    ASSERT_TRUE (documented.existsAsFile()) << documented.getFullPathName();
    sqlite::Database fromDocs;
    ASSERT_TRUE (fromDocs.open (dir.getFile ("docs.sqlite"), true).wasOk());
    ASSERT_TRUE (fromDocs.exec (documented.loadFileAsString().toRawUTF8()).wasOk());

    const auto expected = schemaOf (made->database());
    EXPECT_FALSE (expected.isEmpty());
    EXPECT_EQ (schemaOf (fromDocs).joinIntoString ("\n"), expected.joinIntoString ("\n"));
}

// The same bytes at another place are one entry; another name is another
// entry (no name is lost), and tags belong to the sound, so they follow both.
TEST (PatchArchive, ContentIsKeptOnceAndTagsFollowMovesAndRenames)
{
    TempFolder dir;
    auto a = openOk (dir.getFile ("a.sqlite"));
    ASSERT_NE (a, nullptr);
    const auto bass = factoryDump (0);
    const auto op = a->beginOperation ("Test");
    ASSERT_TRUE (a->record (bass, { 0, archive::How::readAll }, op).wasOk());
    const auto id = a->history (0)[0].patchId;
    ASSERT_TRUE (a->tag (id, "low end").wasOk());
    ASSERT_TRUE (a->setNote (id, "from the 2019 album").wasOk());
    ASSERT_TRUE (a->setFavourite (id, true).wasOk());

    struct Case
    {
        const char* what;
        juce::MemoryBlock dump;
        int place;
        bool sameEntry;
    };
    const Case cases[] = {
        { "moved to A09", PatchLibrary::readdressed (bass, 9), 9, true },
        { "moved to F63", PatchLibrary::readdressed (bass, 383), 383, true },
        { "renamed at A00", renamed (bass, "Bass Renamed"), 0, false },
        { "renamed and moved", PatchLibrary::readdressed (renamed (bass, "Bass Moved"), 20), 20, false },
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE (a->record (c.dump, { c.place, archive::How::readBack }, op).wasOk()) << c.what;
        const auto seen = a->history (c.place)[0];
        EXPECT_EQ (seen.patchId == id, c.sameEntry) << c.what;
        const auto entry = a->entry (seen.patchId);
        ASSERT_TRUE (entry.has_value()) << c.what;
        EXPECT_EQ (entry->tags, juce::StringArray ("low end")) << c.what;
        EXPECT_EQ (entry->note, "from the 2019 album") << c.what;
        EXPECT_TRUE (entry->favourite) << c.what;
        EXPECT_EQ (entry->name, PatchLibrary::nameOf (c.dump)) << c.what;
        // What is shown and exported is the dump as last seen, address and all.
        EXPECT_EQ (entry->dump, c.dump) << c.what;
    }
    EXPECT_EQ (a->stats().patches, 3);
    EXPECT_EQ (find (*a, "", "low end").size(), 3u);
    EXPECT_EQ (find (*a, "LOW").size(), 3u);      // a tag's text is searched too
    EXPECT_EQ (find (*a, "renamed").size(), 1u);  // names, any case
    EXPECT_EQ (find (*a, "2019 ALBUM").size(), 3u); // notes
    ASSERT_TRUE (a->untag (id, "LOW END").wasOk()); // tags, any case
    EXPECT_TRUE (find (*a, "", "low end").empty());
    EXPECT_TRUE (find (*a, "100%").empty());      // LIKE's wildcards are plain text
}

// History is in the order things happened to the Kelto as recorded, not by a
// clock that may have been set back, and says which version it holds now.
TEST (PatchArchive, HistoryIsInRecordingOrderAndMarksWhatTheKeltoHoldsNow)
{
    TempFolder dir;
    auto a = openOk (dir.getFile ("a.sqlite"));
    ASSERT_NE (a, nullptr);
    const auto older = factoryDump (7), newer = renamed (factoryDump (7), "Newer");
    const auto now = juce::Time::currentTimeMillis();
    const auto op = a->beginOperation ("Send");
    ASSERT_TRUE (a->record (older, { 7, archive::How::backup, {}, now }, op).wasOk());
    ASSERT_TRUE (a->record (newer, { 7, archive::How::sent, {}, now - 3600000 }, op).wasOk());     // the clock went back an hour
    ASSERT_TRUE (a->record (newer, { 7, archive::How::readBack, {}, now - 3600000 }, op).wasOk());
    ASSERT_TRUE (a->record (older, { 7, archive::How::imported, "/x/A07.syx" }, op).wasOk());      // a file is not the Kelto

    const auto h = a->history (7);
    ASSERT_EQ (h.size(), 4u);
    EXPECT_EQ (h[0].how, archive::How::imported);
    EXPECT_EQ (h[0].file, "/x/A07.syx");
    EXPECT_EQ (h[3].how, archive::How::backup);
    int marked = 0;
    for (const auto& item : h)
        marked += item.onKeltoNow ? 1 : 0;
    EXPECT_EQ (marked, 1);
    EXPECT_TRUE (h[1].onKeltoNow);
    EXPECT_EQ (h[1].name, "Newer");
    EXPECT_TRUE (a->history (8).empty());
}

// A file that is not a sound archive is renamed with the date, never deleted
// or written over, and a new archive is made; the message says where it went.
TEST (PatchArchive, ADamagedFileIsSetAsideAndANewOneMade)
{
    struct Case
    {
        const char* what;
        std::function<void (const juce::File&)> damage;
    };
    const Case cases[] = {
        { "not a database at all", [] (const juce::File& f) { f.replaceWithText ("these are not the bytes of a database"); } },
        { "a page overwritten", [] (const juce::File& f)
          {
              {
                  auto a = openOk (f);
                  for (int p = 0; p < 384; ++p)
                      a->record (factoryDump (p), { p, archive::How::dumpAll }, 0);
                  a->database().exec ("PRAGMA wal_checkpoint(TRUNCATE)");
              }
              juce::FileOutputStream out (f);
              out.setPosition (4096 * 3);
              for (int i = 0; i < 4096; ++i)
                  out.writeByte ((char) 0x5A);
          } },
    };
    for (const auto& c : cases)
    {
        TempFolder dir;
        const auto file = dir.getFile ("archive.sqlite");
        c.damage (file);
        juce::MemoryBlock damagedBytes;
        ASSERT_TRUE (file.loadFileAsData (damagedBytes)) << c.what;

        auto opened = archive::Archive::open (file);
        ASSERT_NE (opened.archive, nullptr) << c.what << ": " << opened.message;
        ASSERT_TRUE (opened.setAside.existsAsFile()) << c.what;
        EXPECT_TRUE (opened.setAside.getFileName().startsWith ("archive.damaged " + juce::Time::getCurrentTime().formatted ("%Y-%m-%d"))) << c.what;
        EXPECT_TRUE (opened.message.contains ("set aside as " + opened.setAside.getFullPathName())) << opened.message;
        juce::MemoryBlock kept;
        opened.setAside.loadFileAsData (kept);
        EXPECT_EQ (kept, damagedBytes) << c.what;
        EXPECT_EQ (opened.archive->stats().patches, 0) << c.what;
        EXPECT_TRUE (opened.archive->record (factoryDump (1), { 1, archive::How::fetched }, 0).wasOk()) << c.what;

        // Opened again: the new one is sound and nothing more is set aside.
        opened.archive.reset();
        auto again = archive::Archive::open (file);
        EXPECT_FALSE (again.setAside.exists()) << c.what;
        ASSERT_NE (again.archive, nullptr) << c.what;
        EXPECT_EQ (again.archive->stats().patches, 1) << c.what;
    }
}

TEST (PatchArchive, AnArchiveOfANewerProgramIsNeitherUsedNorReplaced)
{
    TempFolder dir;
    const auto file = dir.getFile ("archive.sqlite");
    {
        auto a = openOk (file);
        a->record (factoryDump (3), { 3, archive::How::fetched }, 0);
        a->database().exec ("PRAGMA user_version=99");
    }
    auto opened = archive::Archive::open (file);
    EXPECT_EQ (opened.archive, nullptr);
    EXPECT_TRUE (opened.message.contains ("newer KeltoUtil")) << opened.message;
    EXPECT_FALSE (opened.setAside.exists());
    EXPECT_EQ (dir.get().getNumberOfChildFiles (juce::File::findFiles, "*damaged*"), 0);
}

// The window and keltoutil: two connections writing at the same moment, each
// in transactions; the busy timeout makes each wait its turn.
TEST (PatchArchive, TwoWritersAtOnceLoseNothing)
{
    TempFolder dir;
    const auto file = dir.getFile ("archive.sqlite");
    openOk (file); // made once, as the first program to start makes it
    constexpr int kEach = 300;
    std::atomic<int> failures { 0 };
    auto writer = [&] (int first)
    {
        auto a = openOk (file);
        if (a == nullptr)
        {
            ++failures;
            return;
        }
        const auto op = a->beginOperation ("Writer");
        for (int i = 0; i < kEach; ++i)
            if (a->record (renamed (factoryDump ((first + i) % 384), "W" + juce::String (first + i)), { (first + i) % 384, archive::How::fetched }, op).failed())
                ++failures;
    };
    std::thread one (writer, 0), two (writer, 1000);
    one.join();
    two.join();
    EXPECT_EQ (failures.load(), 0);
    auto a = openOk (file);
    EXPECT_EQ (a->stats().sightings, 2 * kEach);
    EXPECT_EQ (a->stats().patches, 2 * kEach);
    EXPECT_EQ (a->stats().operations, 2);
}

TEST (PatchArchive, ImportTakesFoldersAndBankFilesOnceAndNamesWhatItRefused)
{
    TempFolder dir;
    auto a = openOk (dir.getFile ("archive.sqlite"));
    const auto folder = dir.getFile ("sounds");
    std::map<int, juce::MemoryBlock> three { { 0, factoryDump (0) }, { 1, factoryDump (1) }, { 2, factoryDump (2) } };
    ASSERT_TRUE (bankFile::saveFolder (folder, three).wasOk());
    ASSERT_TRUE (folder.getChildFile ("notes.syx").replaceWithText ("not a dump"));
    const auto bank = dir.getFile ("bank.syx");
    ASSERT_TRUE (bankFile::save (bank, { { 1, factoryDump (1) }, { 70, factoryDump (70) } }).wasOk());

    const auto first = a->importPaths ({ folder, bank });
    ASSERT_TRUE (first.result.wasOk()) << first.result.getErrorMessage();
    EXPECT_EQ (first.files, 4);
    EXPECT_EQ (first.dumps, 5);
    EXPECT_EQ (first.newEntries, 4); // A01 twice
    ASSERT_EQ (first.refused.size(), 1);
    EXPECT_TRUE (first.refused[0].contains ("notes.syx"));

    // The same files again, unchanged: nothing new, not even a sighting.
    const auto sightings = a->stats().sightings;
    const auto second = a->importPaths ({ folder, bank });
    EXPECT_EQ (second.newEntries, 0);
    EXPECT_EQ (second.already, 5);
    EXPECT_TRUE (second.summary().contains ("0 of them new to the archive (5 seen there already")) << second.summary();
    EXPECT_EQ (a->stats().patches, 4);
    EXPECT_EQ (a->stats().sightings, sightings);
    ASSERT_EQ (a->history (70).size(), 1u);

    // Written again since: seen again, at the time it was written.
    ASSERT_TRUE (bankFile::save (bank, { { 70, factoryDump (70) } }).wasOk());
    ASSERT_TRUE (bank.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::minutes (1)));
    const auto third = a->importPaths ({ bank });
    EXPECT_EQ (third.already, 0);
    const auto h = a->history (70);
    ASSERT_EQ (h.size(), 2u);
    EXPECT_EQ (h[0].file, bank.getFullPathName());
    EXPECT_FALSE (h[0].onKeltoNow);
}

// An import shows how far it got and stops at a Cancel between two files:
// what came before stays, and the summary says what was not looked at.
TEST (PatchArchive, AnImportSaysHowFarItGotAndKeepsWhatCameBeforeACancel)
{
    TempFolder dir;
    auto a = openOk (dir.getFile ("archive.sqlite"));
    const auto folder = dir.getFile ("many");
    ASSERT_TRUE (kelto::files::makeFolder (folder).wasOk());
    for (int i = 0; i < 150; ++i)
        ASSERT_TRUE (kelto::files::writeFileSafely (folder.getChildFile ("p" + juce::String (i).paddedLeft ('0', 3) + ".syx"),
                                                    renamed (factoryDump (i % 384), "Many " + juce::String (i))).wasOk());
    std::vector<int> seen;
    int total = 0;
    const auto done = a->importPaths ({ folder }, archive::How::imported, [&] { return seen.size() >= 120; },
                                      [&] (int d, int t) { seen.push_back (d); total = t; });
    ASSERT_TRUE (done.result.wasOk()) << done.result.getErrorMessage();
    EXPECT_TRUE (done.cancelled);
    EXPECT_EQ (total, 150);
    ASSERT_EQ (seen.size(), 120u);
    for (size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ (seen[i], (int) i + 1);
    EXPECT_EQ (done.files, 120);
    EXPECT_EQ (a->stats().patches, 120); // the files before the Cancel, in the middle of a batch too
    EXPECT_TRUE (done.summary().contains ("Cancelled: 30 of 150 files were not looked at.")) << done.summary();
}

// The window imports on a connection of its own: meanwhile the program's own
// connection reads and records (a transfer during an import), each between two
// of the import's batches, not after its end.
TEST (PatchArchive, AnImportOnItsOwnConnectionLeavesTheArchiveUsable)
{
    TempFolder dir;
    auto a = openOk (dir.getFile ("archive.sqlite"));
    std::map<int, juce::MemoryBlock> dumps;
    for (int p = 0; p < 384; ++p)
        dumps[p] = renamed (factoryDump (p), "Imported " + juce::String (p));
    const auto folder = dir.getFile ("dump");
    ASSERT_TRUE (bankFile::saveFolder (folder, dumps).wasOk());

    auto worker = a->another();
    ASSERT_NE (worker, nullptr);
    std::atomic<bool> importing { true };
    std::atomic<int> filesDone { 0 };
    std::thread import ([&]
    {
        worker->importPaths ({ folder }, archive::How::imported, {}, [&] (int d, int)
        {
            filesDone = d;
            juce::Thread::sleep (2); // a slow disk
        });
        importing = false;
    });
    int recordedDuringImport = 0;
    for (int p = 0; p < 384 && importing; ++p)
    {
        ASSERT_TRUE (a->record (factoryDump (p), { p, archive::How::readAll }, 0).wasOk());
        EXPECT_FALSE (find (*a, "Bass").empty());
        if (importing && filesDone < 384)
            ++recordedDuringImport;
        juce::Thread::sleep (5);
    }
    import.join();
    EXPECT_GT (recordedDuringImport, 10);
    EXPECT_EQ (find (*a, "Imported").size(), 384u);
}

// Found is what holds the text, as plain text in any case, whatever the
// text's length and whatever it holds: the index gives what reading every
// name would give.
TEST (PatchArchive, SearchFindsWhatHoldsTheTextAsReadingEveryNameWould)
{
    TempFolder dir;
    auto a = openOk (dir.getFile ("archive.sqlite"));
    const juce::StringArray names { "Bass 1", "Warm Pad 1", "100% Wet", "under_score", "Quote\"d", "ab", "A", "Pad Pad", "pad",
                                    "x%y", "Back\\slash", "Lead 10", "Pads" };
    const auto op = a->beginOperation ("Test");
    for (int i = 0; i < names.size(); ++i)
        ASSERT_TRUE (a->record (renamed (factoryDump (i), names[i]), { i, archive::How::readAll }, op).wasOk());
    const auto pad = a->history (1)[0].patchId;
    ASSERT_TRUE (a->setNote (a->history (0)[0].patchId, "deep, round").wasOk());
    ASSERT_TRUE (a->tag (a->history (11)[0].patchId, "stage").wasOk());
    ASSERT_TRUE (a->setFavourite (pad, true).wasOk());
    ASSERT_TRUE (a->remove ({ a->history (12)[0].patchId }).wasOk()); // "Pads": gone from the index too

    const auto expected = [&] (const juce::String& text)
    {
        juce::StringArray found;
        for (int i = names.size() - 2; i >= 0; --i) // newest first, without the deleted one
            if (names[i].containsIgnoreCase (text.trim()) || (i == 0 && juce::String ("deep, round").containsIgnoreCase (text.trim()))
                || (i == 11 && juce::String ("stage").containsIgnoreCase (text.trim())))
                found.add (names[i]);
        return found;
    };
    for (const juce::String text : { "pad", "PAD 1", "d 1", "%", "_", "0%", "\"", "ab", "a", "b", "r_s", "Wet", "zz", "", " Pad",
                                     "x%y", "\\", "ROUND", "stag", "ta", "Pads" })
        EXPECT_EQ (namesOf (find (*a, text)).joinIntoString ("|"), expected (text).joinIntoString ("|")) << "[" << text << "]";

    // With a tag or only favourites, the text is looked for among those.
    EXPECT_EQ (namesOf (find (*a, "pad", {}, true)), juce::StringArray ("Warm Pad 1"));
    EXPECT_TRUE (find (*a, "bass", {}, true).empty());
    EXPECT_EQ (namesOf (find (*a, "", "STAGE")), juce::StringArray ("Lead 10"));
    EXPECT_EQ (namesOf (find (*a, "10", "stage")), juce::StringArray ("Lead 10"));
    EXPECT_TRUE (find (*a, "pad", "stage").empty());
    archive::Query few;
    few.text = "a";
    few.limit = 2;
    EXPECT_EQ (a->find (few).size(), 2u);
}

// An archive written by the first version opens in this one: brought up to
// date, nothing it held lost, its names found by the new search, its schema
// now the one a new archive has.
TEST (PatchArchive, AVersionOneArchiveIsBroughtUpToDateWithAllItHeld)
{
    TempFolder dir;
    const auto file = dir.getFile ("archive.sqlite");
    {
        sqlite::Database old;
        ASSERT_TRUE (old.open (file, true).wasOk());
        ASSERT_TRUE (old.exec (kelto::test::fixture ("archive-v1.sql").loadFileAsString().toRawUTF8()).wasOk());
    }
    auto opened = archive::Archive::open (file);
    ASSERT_NE (opened.archive, nullptr) << opened.message;
    EXPECT_TRUE (opened.message.isEmpty()) << opened.message;
    auto& a = *opened.archive;
    EXPECT_EQ (pragma (a, "PRAGMA user_version"), "2");
    EXPECT_EQ (a.stats().patches, 3);
    EXPECT_EQ (a.stats().sightings, 3);
    EXPECT_EQ (namesOf (find (a, "warm pad")), juce::StringArray ("Warm Pad 1"));
    EXPECT_EQ (namesOf (find (a, "", "low end", true)), juce::StringArray ("Bass 1"));
    EXPECT_EQ (namesOf (find (a, "2019 album")), juce::StringArray ("Bass 1"));
    const auto h = a.history (2);
    ASSERT_EQ (h.size(), 1u);
    EXPECT_EQ (h[0].file, "/home/owner/dumps/2026-05-01/A02 Brass 1.syx");
    EXPECT_EQ (h[0].how, archive::How::dumpAll);
    // Recorded since, and found.
    ASSERT_TRUE (a.record (renamed (factoryDump (1), "Warm Pad 2"), { 1, archive::How::readAll }, 0).wasOk());
    EXPECT_EQ (namesOf (find (a, "warm pad")), juce::StringArray ({ "Warm Pad 2", "Warm Pad 1" }));

    auto fresh = openOk (dir.getFile ("new.sqlite"));
    EXPECT_EQ (schemaOf (a.database()).joinIntoString ("\n"), schemaOf (fresh->database()).joinIntoString ("\n"));
}

// Entries that may be one patch twice: the same sound under other names, one
// name (in any case) for other sounds. A patch moved is one entry, not two.
TEST (PatchArchive, DuplicatesAreTheSameSoundUnderOtherNamesAndOneNameForOtherSounds)
{
    TempFolder dir;
    auto a = openOk (dir.getFile ("archive.sqlite"));
    const auto bass = factoryDump (0);
    auto otherBass = renamed (factoryDump (1), "bass 1"); // another sound, the name in other letters
    const auto op = a->beginOperation ("Test");
    for (const auto& [dump, place] : std::vector<std::pair<juce::MemoryBlock, int>> {
             { bass, 0 }, { PatchLibrary::readdressed (bass, 9), 9 }, { renamed (bass, "Bass Renamed"), 0 }, { otherBass, 1 },
             { renamed (factoryDump (2), "Lead"), 2 }, { renamed (factoryDump (3), "Lead 2"), 3 } })
        ASSERT_TRUE (a->record (dump, { place, archive::How::readAll }, op).wasOk());
    ASSERT_EQ (a->stats().patches, 5);

    const auto groups = a->duplicates();
    ASSERT_EQ (groups.size(), 2u);
    EXPECT_EQ (groups[0].kind, archive::DuplicateGroup::Kind::sameSound);
    EXPECT_EQ (namesOf (groups[0].entries), juce::StringArray ({ "Bass Renamed", "Bass 1" }));
    EXPECT_EQ (groups[0].key, archive::hashOf (archive::soundOf (bass)));
    EXPECT_EQ (groups[1].kind, archive::DuplicateGroup::Kind::sameName);
    EXPECT_EQ (namesOf (groups[1].entries), juce::StringArray ({ "bass 1", "Bass 1" }));
}

// A bank kept under a name: the same patches back at the same places, the
// archive's entries shared, a name used once; an entry a set holds is not
// deleted behind its back.
TEST (PatchArchive, BankSetsKeepWholeBanksUnderANameAndHoldTheirEntries)
{
    TempFolder dir;
    auto a = openOk (dir.getFile ("archive.sqlite"));
    std::map<int, juce::MemoryBlock> bank;
    for (int p = 0; p < 64; ++p)
        bank[p] = factoryDump (p);
    ASSERT_TRUE (a->record (bank.at (5), { 5, archive::How::readAll }, 0).wasOk());
    bank[5] = PatchLibrary::readdressed (bank.at (5), 5);
    bank[70] = PatchLibrary::readdressed (renamed (factoryDump (6), "Not Sent Yet"), 70);

    ASSERT_TRUE (a->saveBankSet ("Live 2024", bank).wasOk());
    const auto sets = a->bankSets();
    ASSERT_EQ (sets.size(), 1u);
    EXPECT_EQ (sets[0].name, "Live 2024");
    EXPECT_EQ (sets[0].places, 65);
    const auto set = a->bankSet ("live 2024"); // any case
    ASSERT_TRUE (set.has_value());
    EXPECT_EQ (set->dumps, bank);
    // A5 was seen before: its history is as it was; the rest are kept ones.
    EXPECT_EQ (a->history (5).size(), 1u);
    const auto kept = a->entry (set->entries.at (70));
    ASSERT_TRUE (kept.has_value());
    EXPECT_EQ (kept->name, "Not Sent Yet");
    EXPECT_EQ (kept->sightings, 1);
    EXPECT_EQ (kept->lastPlace, -1);
    EXPECT_TRUE (a->history (70).empty()); // a set is not the Kelto's place

    // A name is used once; replacing is asked for.
    std::map<int, juce::MemoryBlock> other { { 0, PatchLibrary::readdressed (factoryDump (9), 0) } };
    const auto refused = a->saveBankSet ("LIVE 2024", other);
    EXPECT_TRUE (refused.getErrorMessage().contains ("exists already")) << refused.getErrorMessage();
    EXPECT_EQ (a->bankSet ("Live 2024")->dumps, bank);
    // Nothing that is not a patch dump goes in, and then nothing at all.
    EXPECT_TRUE (a->saveBankSet ("Broken", { { 0, factoryDump (0) }, { 1, juce::MemoryBlock ("not a dump", 10) } }).failed());
    EXPECT_FALSE (a->bankSet ("Broken").has_value());

    // The set holds its entries: deleting one is refused, naming the set.
    const auto held = set->entries.at (70);
    const auto r = a->remove ({ held });
    EXPECT_TRUE (r.getErrorMessage().contains ("bank set \"Live 2024\"")) << r.getErrorMessage();
    EXPECT_TRUE (a->entry (held).has_value());
    EXPECT_EQ (a->setsHolding (held), juce::StringArray ("Live 2024"));

    ASSERT_TRUE (a->saveBankSet ("live 2024", other, true).wasOk());
    EXPECT_EQ (a->bankSet ("Live 2024")->dumps, other);
    EXPECT_TRUE (a->remove ({ held }).wasOk());
    ASSERT_TRUE (a->removeBankSet ("Live 2024").wasOk());
    EXPECT_TRUE (a->bankSets().empty());
    EXPECT_TRUE (a->removeBankSet ("Live 2024").failed());
    EXPECT_EQ (a->stats().bankSets, 0);
}

// Entries written as a folder of files or as one bank file, through the safe
// writes; a bank file takes one patch a place, and a refusal writes nothing.
TEST (PatchArchive, EntriesAreExportedAsAFolderOrABankFile)
{
    TempFolder dir;
    auto a = openOk (dir.getFile ("archive.sqlite"));
    const auto op = a->beginOperation ("Test");
    const auto older = factoryDump (7), newer = renamed (factoryDump (7), "Newer");
    for (const auto& d : { older, newer, factoryDump (8) })
        ASSERT_TRUE (a->record (d, { PatchLibrary::placeOfDump (d).value_or (0), archive::How::readAll }, op).wasOk());
    std::vector<archive::Entry> all;
    for (juce::int64 id = 1; id <= 3; ++id)
        all.push_back (*a->entry (id));

    const auto folder = dir.getFile ("picks");
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (folder.getChildFile (fileNameOf (older)).replaceWithText ("the owner's own file"));
    const auto done = archive::exportEntries (all, folder);
    ASSERT_TRUE (done.result.wasOk()) << done.result.getErrorMessage();
    EXPECT_EQ (done.written, 3);
    EXPECT_EQ (folder.getChildFile (fileNameOf (older)).loadFileAsString(), "the owner's own file");
    juce::MemoryBlock bytes;
    ASSERT_TRUE (folder.getChildFile (fileNameOf (older).upToLastOccurrenceOf (".syx", false, false) + " (1).syx").loadFileAsData (bytes));
    EXPECT_EQ (bytes, older);

    const auto bank = dir.getFile ("picks.syx");
    const auto clash = archive::exportEntries (all, bank);
    EXPECT_TRUE (clash.result.getErrorMessage().contains ("Two of these entries were last at A07")) << clash.result.getErrorMessage();
    EXPECT_FALSE (bank.exists());
    const auto two = archive::exportEntries ({ all[1], all[2] }, bank);
    ASSERT_TRUE (two.result.wasOk());
    const auto read = bankFile::load (bank);
    ASSERT_TRUE (read.ok());
    EXPECT_EQ (read.dumps, (std::map<int, juce::MemoryBlock> { { 7, newer }, { 8, factoryDump (8) } }));

    // Where the folder should be there is a file: said, nothing written.
    const auto notAFolder = archive::exportEntries (all, dir.getFile ("picks.syx").getChildFile ("inside"));
    EXPECT_TRUE (notAFolder.result.failed());
    EXPECT_EQ (notAFolder.written, 0);
}

// The backups made before the archive existed come in at the first start,
// once: a second start does not count them again.
TEST (PatchArchive, BackupFoldersAreImportedOnce)
{
    TempFolder dir;
    const auto root = dir.getFile ("Backups");
    ASSERT_TRUE (bankFile::saveFolder (root.getChildFile ("2026-01-02 03-04-05"), { { 5, factoryDump (5) }, { 6, factoryDump (6) } }).wasOk());
    for (int start = 0; start < 2; ++start)
    {
        auto a = openOk (dir.getFile ("archive.sqlite"));
        ASSERT_TRUE (a->importBackupFoldersOnce (root).wasOk());
        ASSERT_EQ (a->history (5).size(), 1u) << start;
        EXPECT_EQ (a->history (5)[0].how, archive::How::backup);
        EXPECT_TRUE (a->history (5)[0].file.contains ("2026-01-02 03-04-05"));
    }
}

TEST (PatchArchive, DeletingAnEntryTakesItsHistoryAndNothingElse)
{
    TempFolder dir;
    auto a = openOk (dir.getFile ("archive.sqlite"));
    for (int p = 0; p < 3; ++p)
        ASSERT_TRUE (a->record (factoryDump (p), { p, archive::How::readAll }, 0).wasOk());
    const auto gone = a->history (1)[0].patchId;
    ASSERT_TRUE (a->remove ({ gone }).wasOk());
    EXPECT_FALSE (a->entry (gone).has_value());
    EXPECT_TRUE (a->history (1).empty());
    EXPECT_EQ (a->history (0).size(), 1u);
    EXPECT_EQ (a->history (2).size(), 1u);
    EXPECT_EQ (a->stats().patches, 2);
    EXPECT_GT (a->stats().fileBytes, 0);

    // What deleting frees is said apart: the file does not shrink, new
    // patches use it again.
    for (int p = 0; p < 384; ++p)
        ASSERT_TRUE (a->record (renamed (factoryDump (p), "Many " + juce::String (p)), { p, archive::How::readAll }, 0).wasOk());
    const auto before = a->stats();
    std::vector<juce::int64> many;
    for (int p = 0; p < 384; ++p)
        many.push_back (a->history (p)[0].patchId);
    ASSERT_TRUE (a->remove (many).wasOk());
    const auto after = a->stats();
    EXPECT_EQ (after.patches, 2);
    EXPECT_GE (after.fileBytes, before.fileBytes);
    EXPECT_GT (after.freeBytes, 384 * 295 / 2);
}

