// The patch archive on its own: its file (schema, WAL, damage set aside),
// content kept once, history per place, search, tags, import, two writers.
#include "archive/PatchArchive.h"
#include "patch/PatchBackup.h"
#include "patch/PatchLibrary.h"
#include "emulator/EmulatedKelto.h"
#include "TestSupport.h"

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
    const auto schemaOf = [] (sqlite::Database& db)
    {
        juce::StringArray objects;
        auto st = db.prepare ("SELECT type || ' ' || name || ': ' || sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
        while (st.step())
            objects.add (st.text (0).replace ("\n", " ").replace ("  ", " "));
        return objects;
    };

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
    EXPECT_EQ (a->find ("", "low end").size(), 3u);
    EXPECT_EQ (a->find ("LOW").size(), 3u);      // a tag's text is searched too
    EXPECT_EQ (a->find ("renamed").size(), 1u);  // names, any case
    EXPECT_EQ (a->find ("2019 ALBUM").size(), 3u); // notes
    ASSERT_TRUE (a->untag (id, "LOW END").wasOk()); // tags, any case
    EXPECT_TRUE (a->find ("", "low end").empty());
    EXPECT_TRUE (a->find ("100%").empty());      // LIKE's wildcards are plain text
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

    const auto second = a->importPaths ({ folder, bank });
    EXPECT_EQ (second.newEntries, 0);
    EXPECT_EQ (a->stats().patches, 4);
    const auto h = a->history (70);
    ASSERT_EQ (h.size(), 2u);
    EXPECT_EQ (h[0].file, bank.getFullPathName());
    EXPECT_FALSE (h[0].onKeltoNow);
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
}

TEST (PatchArchive, PlacesAreReadAsTheBoxesShowThem)
{
    const std::pair<const char*, int> cases[] = { { "A07", 7 }, { "a7", 7 }, { "F63", 383 }, { " b00 ", 64 },
                                                  { "G01", -1 }, { "A64", -1 }, { "A", -1 }, { "A0x", -1 }, { "", -1 } };
    for (const auto& [text, place] : cases)
    {
        EXPECT_EQ (archive::placeFromText (text).value_or (-1), place) << text;
        if (place >= 0)
            EXPECT_EQ (archive::placeFromText (archive::placeText (place)), place) << text;
    }
}
