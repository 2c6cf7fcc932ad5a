/*
 * Keeps patch dumps in an SQLite database, each distinct content stored once, with a row for each
 * time it was seen, and builds search, tags, bank sets, import and export on that. A dump goes
 * through recordOne(), which moves it to A00, looks it up by hash and bytes, adds a patch row if
 * there is none, then adds a sighting. Favourites, notes and tags hang on the sound, which is the
 * content without its name. open() comes first: it checks the file, then configures and migrates
 * it. The recorder at the end holds the archive the program records into and reports failures
 * without stopping a transfer.
 */
#include "archive/PatchArchive.h"

#include "common/UserFolders.h"
#include "patch/BackupFolders.h"
#include "patch/PatchLibrary.h"
#include "patch/patchData.h"
#include "common/SafeFile.h"

#include <sqlite3.h>

#include <cstdlib>

namespace archive
{
namespace
{
// Where the name is in a dump.
constexpr int kNameStart = 6, kNameEnd = 38;

// Indexed by the value of How, so the order here must follow the enum and a new value needs its
// word at the same position. The words are also what the sighting table stores: after changing
// one, howFromText() no longer knows the rows already written with the old word.
const char* const kHowWords[] = { "fetched", "Read All", "Dump All", "backed up", "sent", "restored", "read back", "imported",
                                  "kept in a set" };

// Version 1. Later versions add steps to migrate() and never change this one:
// an archive made by it must open in every later program.
const char* const kSchemaV1 = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE patch (
    id      INTEGER PRIMARY KEY,
    hash    TEXT NOT NULL,
    content BLOB NOT NULL,
    sound   TEXT NOT NULL,
    name    TEXT NOT NULL);
CREATE INDEX patch_hash ON patch (hash);
CREATE INDEX patch_sound ON patch (sound);
CREATE INDEX patch_name ON patch (name);
CREATE TABLE sound (
    hash      TEXT PRIMARY KEY,
    favourite INTEGER NOT NULL DEFAULT 0,
    note      TEXT NOT NULL DEFAULT '');
CREATE TABLE tag (
    sound TEXT NOT NULL,
    tag   TEXT NOT NULL COLLATE NOCASE,
    PRIMARY KEY (sound, tag));
CREATE TABLE operation (
    id      INTEGER PRIMARY KEY,
    kind    TEXT NOT NULL,
    started INTEGER NOT NULL,
    program TEXT NOT NULL);
CREATE TABLE sighting (
    id        INTEGER PRIMARY KEY,
    patch     INTEGER NOT NULL REFERENCES patch (id) ON DELETE CASCADE,
    place     INTEGER,
    at        INTEGER NOT NULL,
    how       TEXT NOT NULL,
    operation INTEGER REFERENCES operation (id),
    file      TEXT);
CREATE INDEX sighting_place ON sighting (place, id);
CREATE INDEX sighting_patch ON sighting (patch, id);
)sql";

// Version 2: names searched through a trigram index (a substring search that
// does not read every name), tags found by their text, and bank sets.
const char* const kSchemaV2 = R"sql(
CREATE VIRTUAL TABLE name_search USING fts5 (name, content = 'patch', content_rowid = 'id', tokenize = 'trigram');
CREATE TRIGGER name_search_add AFTER INSERT ON patch BEGIN
    INSERT INTO name_search (rowid, name) VALUES (new.id, new.name);
END;
CREATE TRIGGER name_search_remove AFTER DELETE ON patch BEGIN
    INSERT INTO name_search (name_search, rowid, name) VALUES ('delete', old.id, old.name);
END;
CREATE TRIGGER name_search_change AFTER UPDATE OF name ON patch BEGIN
    INSERT INTO name_search (name_search, rowid, name) VALUES ('delete', old.id, old.name);
    INSERT INTO name_search (rowid, name) VALUES (new.id, new.name);
END;
-- Names compared in any case (the same name, other sounds), with the sound.
DROP INDEX patch_name;
CREATE INDEX patch_name ON patch (name COLLATE NOCASE, sound);
CREATE INDEX tag_text ON tag (tag);
CREATE TABLE bank_set (
    id      INTEGER PRIMARY KEY,
    name    TEXT NOT NULL UNIQUE COLLATE NOCASE,
    created INTEGER NOT NULL);
CREATE TABLE bank_set_place (
    bank_set INTEGER NOT NULL REFERENCES bank_set (id) ON DELETE CASCADE,
    place    INTEGER NOT NULL,
    patch    INTEGER NOT NULL REFERENCES patch (id),
    PRIMARY KEY (bank_set, place));
CREATE INDEX bank_set_patch ON bank_set_place (patch);
)sql";

juce::int64 nowMs()
{
    return juce::Time::currentTimeMillis();
}

// A LIKE pattern that finds the text anywhere, with the wildcards in it taken literally. The
// backslash is doubled first; done last, it would double the ones just put before % and _. For
// example 50%_a becomes %50\%\_a%. The query has to say ESCAPE '\' for this to work.
juce::String likePattern (const juce::String& text)
{
    return "%" + text.replace ("\\", "\\\\").replace ("%", "\\%").replace ("_", "\\_") + "%";
}

// Stored contents all stand at A00, so a dump handed out gets its place back here. A negative
// place means none is known, and the content is then returned as stored.
juce::MemoryBlock addressed (const juce::MemoryBlock& content, int place)
{
    return place >= 0 ? PatchLibrary::readdressed (content, place) : content;
}

// The name of the running executable, so that an operation row tells which edition of the program
// wrote it.
juce::String programName()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileNameWithoutExtension();
}
} // namespace

juce::String howText (How how)
{
    return kHowWords[(int) how];
}

// Gives nothing for a word not in the table, so the caller decides what an unknown one means. The
// comparison is exact, including case.
std::optional<How> howFromText (const juce::String& text)
{
    for (int i = 0; i < (int) std::size (kHowWords); ++i)
        if (text == kHowWords[i])
            return (How) i;
    return std::nullopt;
}

// Whether a sighting tells what the Kelto itself held. A sent or restored dump does not count, but
// one read back does; history() uses this to find the version that is there now.
bool showsKelto (How how)
{
    return how != How::imported && how != How::sent && how != How::restored && how != How::kept;
}


juce::MemoryBlock contentOf (const juce::MemoryBlock& dump)
{
    // Every content is kept as if at A00; a sighting says where it was.
    return PatchLibrary::readdressed (dump, 0);
}

// The content with its name bytes set to zero: 6 up to and including 37, which is 32 bytes. Two
// dumps that differ in place or name but in nothing else give the same result, and so share
// favourite, note and tags. The size test keeps a short dump from being written past its end.
juce::MemoryBlock soundOf (const juce::MemoryBlock& dump)
{
    auto sound = contentOf (dump);
    for (int i = kNameStart; i < kNameEnd && i < (int) sound.getSize(); ++i)
        sound[i] = 0;
    return sound;
}

juce::String hashOf (const juce::MemoryBlock& bytes)
{
    // FNV-1a, 64 bits: a key for finding the content; equality is always
    // decided on the bytes themselves.
    juce::uint64 h = 14695981039346656037ull;
    for (size_t i = 0; i < bytes.getSize(); ++i)
    {
        h ^= (juce::uint8) bytes[i];
        h *= 1099511628211ull;
    }
    // Padded to 16 digits, so that every key has the same length: a value of 1f becomes
    // 000000000000001f. The cast keeps the bits as they are.
    return juce::String::toHexString ((juce::int64) h).paddedLeft ('0', 16);
}

juce::File Archive::defaultFile()
{
    return kelto::files::userDataFolder().getChildFile ("KeltoUtil").getChildFile ("archive.sqlite");
}

// A file of its own beside the default one, so that what an emulated Kelto holds never mixes with
// the history of the real one.
juce::File Archive::emulatedFile()
{
    return kelto::files::userDataFolder().getChildFile ("KeltoUtil").getChildFile ("Emulated Kelto archive.sqlite");
}

// The result has three forms: an archive with no message when all went well, an archive with a
// message when a damaged file was set aside and a new one begun, and no archive with a message
// when nothing can be recorded. A caller must therefore test the archive pointer and not the
// message.
Archive::Opened Archive::open (const juce::File& f)
{
    Opened opened;
    if (! f.getParentDirectory().isDirectory())
        if (const auto made = f.getParentDirectory().createDirectory(); made.failed())
        {
            opened.message = "The patch archive cannot be opened: " + f.getParentDirectory().getFullPathName() + ": "
                             + made.getErrorMessage() + ". Patches are not archived; backups are still written as files.";
            return opened;
        }

    std::unique_ptr<Archive> a (new Archive());
    a->file = f;

    // A file that exists must be a sound database; anything else is set
    // aside, never written over.
    const auto check = [&]() -> juce::String
    {
        // A missing file is not damage. The empty answer leaves the database closed, and the
        // second open further down then creates it.
        if (! f.existsAsFile())
            return {};
        if (const auto r = a->db.open (f, false); r.failed())
            return r.getErrorMessage();
        // The quick form of SQLite's integrity check leaves out comparing the indexes with their
        // tables, which keeps the start of the program short on a large archive. A sound database
        // answers with the single row "ok"; otherwise the first row describes the first problem
        // and becomes the message.
        auto st = a->db.prepare ("PRAGMA quick_check");
        if (! st.ok())
            return a->db.lastError();
        if (! st.step())
            return st.failed() ? a->db.lastError() : juce::String ("no answer to the integrity check");
        const auto answer = st.text (0);
        return answer == "ok" ? juce::String() : answer;
    };

    if (const auto damage = check(); damage.isNotEmpty())
    {
        // Read before the close, which takes the handle and its error away. Extended codes carry
        // the primary one in their low byte, so the mask brings for example 266, a failed read,
        // down to 10, which is SQLITE_IOERR.
        const int code = a->db.isOpen() ? sqlite3_errcode (a->db.handle()) & 0xff : 0;
        // The connection has to be closed before the file is moved: Windows does not rename a file
        // that is held open this way.
        a->db.close();
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_CANTOPEN || code == SQLITE_PERM
            || code == SQLITE_READONLY || code == SQLITE_IOERR || code == SQLITE_NOMEM)
        {
            // Not damage: the file is held or cannot be reached now.
            opened.message = "The patch archive " + f.getFullPathName() + " cannot be opened: " + damage
                             + ". Patches are not archived this time; backups are still written as files.";
            return opened;
        }
        const auto stamp = juce::Time::getCurrentTime().formatted ("%Y-%m-%d %H-%M-%S");
        auto aside = f.getSiblingFile (f.getFileNameWithoutExtension() + ".damaged " + stamp + f.getFileExtension());
        // Two archives set aside within the same second would get the same name. The loop adds ",
        // 2", ", 3" and so on until the name is free, so an earlier one is not replaced.
        for (int n = 2; aside.exists(); ++n)
            aside = f.getSiblingFile (f.getFileNameWithoutExtension() + ".damaged " + stamp + ", " + juce::String (n) + f.getFileExtension());
        if (! f.moveFileTo (aside))
        {
            opened.message = "The patch archive " + f.getFullPathName() + " is damaged (" + damage
                             + ") and could not be set aside. Patches are not archived; backups are still written as files.";
            return opened;
        }
        // The companion files go along under the new name, since SQLite pairs them with a database
        // by name. Left behind, they would be taken as belonging to the new archive, and the one
        // set aside would lose the changes still in its log.
        for (const char* extra : { "-wal", "-shm", "-journal" })
        {
            const juce::File side (f.getFullPathName() + extra);
            if (side.exists())
                side.moveFileTo (juce::File (aside.getFullPathName() + extra));
        }
        opened.setAside = aside;
        opened.message = "The patch archive was damaged (" + damage + "). It was set aside as " + aside.getFullPathName()
                         + " and a new archive was started.";
    }

    // The database is still open here if the check passed. It is closed if there was no file or
    // the damaged one was just moved away, and in both cases a new file is made. The message may
    // already tell of the damage, so a failure is added on a line of its own.
    if (! a->db.isOpen())
        if (const auto r = a->db.open (f, true); r.failed())
        {
            opened.message << (opened.message.isEmpty() ? "" : "\n") << "The patch archive " << f.getFullPathName()
                           << " cannot be opened: " << r.getErrorMessage()
                           << ". Patches are not archived; backups are still written as files.";
            return opened;
        }

    a->configure();
    if (const auto m = a->migrate(); m.failed())
    {
        opened.message << (opened.message.isEmpty() ? "" : "\n") << "The patch archive " << f.getFullPathName()
                       << " cannot be used: " << m.getErrorMessage()
                       << ". Patches are not archived; backups are still written as files.";
        return opened;
    }
    opened.archive = std::move (a);
    return opened;
}

void Archive::configure()
{
    // WAL: readers never wait for the writer, and a commit costs no sync of
    // the whole file; NORMAL stays consistent through a crash.
    db.exec ("PRAGMA journal_mode=WAL");
    // This setting, foreign_keys and cache_size belong to the connection and not to the file, so
    // another() has to call configure() for its connection too. Without foreign_keys the ON DELETE
    // CASCADE clauses of the schema do nothing, and remove() and removeBankSet() would leave rows
    // behind.
    db.exec ("PRAGMA synchronous=NORMAL");
    db.exec ("PRAGMA foreign_keys=ON");
    // A place's history reads one patch row per version, each on a page of its
    // own: with SQLite's 2 MB a long history would not stay in memory between
    // two looks. The cache grows only as far as it is used.
    db.exec ("PRAGMA cache_size=-16000");
}

// A second connection to the same file, which is handed this one's turn. It does not migrate,
// because open() has done that before an Archive is given out. Returns null if the file cannot be
// opened, so the caller has to test for it.
std::unique_ptr<Archive> Archive::another() const
{
    std::unique_ptr<Archive> a (new Archive (turn));
    a->file = file;
    if (a->db.open (file, false).failed())
        return nullptr;
    a->configure();
    return a;
}

// Brings the schema from the version in the file to kSchemaVersion, one step after another: a new
// file has version 0 and runs both scripts, an archive at version 1 runs the second alone. The
// steps and the new number share one transaction, so a failure part way leaves the file at its old
// version and not between two.
juce::Result Archive::migrate()
{
    sqlite::Transaction t (db);
    if (t.begun().failed())
        return t.begun();
    auto st = db.prepare ("PRAGMA user_version");
    const int version = st.step() ? (int) st.int64 (0) : 0;
    // Lets go of the statement before the schema changes: SQLite refuses to drop an index, as the
    // second script does, while a statement on the same connection is still reading.
    st = {};
    // A newer program may have changed the tables in ways this one does not know, so the file is
    // refused and left untouched.
    if (version > kSchemaVersion)
        return juce::Result::fail ("it was made by a newer KeltoUtil (schema version " + juce::String (version) + ")");
    if (version < 1)
        if (const auto r = db.exec (kSchemaV1); r.failed())
            return r;
    if (version < 2)
    {
        // The triggers made here keep the name index in step from now on, but say nothing of
        // patches already stored, which is why the rebuild follows. In a new archive the rebuild
        // finds no names and costs next to nothing.
        if (const auto r = db.exec (kSchemaV2); r.failed())
            return r;
        // The names of an older archive into the new index.
        if (const auto r = db.exec ("INSERT INTO name_search (name_search) VALUES ('rebuild')"); r.failed())
            return r;
    }
    // Later versions: if (version < 3) { ... }
    if (version != kSchemaVersion)
        if (const auto r = db.exec (("PRAGMA user_version=" + juce::String (kSchemaVersion)).toRawUTF8()); r.failed())
            return r;
    return t.commit();
}

// Returns the id of the new row, or 0 on failure. SQLite numbers these rows from 1, so 0 is free
// to mean "no operation", and recordOne() stores it as NULL. The lock is recursive because
// saveBankSet() and importPaths() call this while they hold it.
juce::int64 Archive::beginOperation (const juce::String& kind)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    auto st = db.prepare ("INSERT INTO operation (kind, started, program) VALUES (?, ?, ?)");
    if (st.bind (1, kind).bind (2, nowMs()).bind (3, programName()).run().failed())
        return 0;
    return db.lastInsertId();
}

// The one way into the patch and sighting tables. The caller holds the lock and an open
// transaction, since a new patch and its first sighting are two inserts that belong together. The
// flags are written only when they become true, so the caller sets them to false first.
juce::Result Archive::recordOne (const juce::MemoryBlock& dump, const Sighting& s, juce::int64 operation, bool* isNew, bool* already,
                                 juce::int64* patchIdOut)
{
    patchData p;
    // What does not parse as a patch is passed over without an error, so one odd dump does not
    // undo a whole batch. Nothing is written through the pointers then; saveBankSet(), which needs
    // the id, checks its dumps beforehand for that reason.
    if (p.parseDump (dump) != patchLoaded)
        return juce::Result::ok();
    const auto content = contentOf (dump);
    const auto hash = hashOf (content);

    juce::int64 patchId = 0;
    {
        // The hash leads through the index to the few candidates, and comparing the content
        // decides. Two contents with the same hash therefore become two rows and are not mistaken
        // for each other.
        auto& find = cached ("SELECT id FROM patch WHERE hash = ? AND content = ?");
        find.bind (1, hash).bind (2, content);
        if (find.step())
            patchId = find.int64 (0);
        else if (find.failed())
            return juce::Result::fail (db.lastError());
        find.reset();
    }
    if (patchIdOut != nullptr)
        *patchIdOut = patchId;
    if (patchId == 0)
    {
        auto& add = cached ("INSERT INTO patch (hash, content, sound, name) VALUES (?, ?, ?, ?)");
        if (const auto r = add.bind (1, hash).bind (2, content).bind (3, hashOf (soundOf (dump))).bind (4, p.name.trimEnd()).run(); r.failed())
            return r;
        // Still the patch's own id although the insert trigger has written to name_search in
        // between: SQLite puts the last row id back when a trigger ends.
        patchId = db.lastInsertId();
        if (patchIdOut != nullptr)
            *patchIdOut = patchId;
        if (isNew != nullptr)
            *isNew = true;
    }
    // A time of 0 stands for now. Imports pass the file's modification time instead, which the
    // test below relies on to recognise an unchanged file.
    const auto at = s.timeMs != 0 ? s.timeMs : nowMs();
    if (s.how == How::imported && s.file.isNotEmpty())
    {
        // The same file, unchanged since it was imported: the same sighting.
        auto& seen = cached ("SELECT 1 FROM sighting WHERE patch = ? AND how = ? AND file = ? AND at = ? AND place IS ?");
        // The place is compared with IS because it may be NULL, and with = a NULL would match
        // nothing. A file saved again has another modification time, so its patches get a new
        // sighting.
        seen.bind (1, patchId).bind (2, howText (s.how)).bind (3, s.file).bind (4, at);
        if (s.place >= 0)
            seen.bind (5, s.place);
        else
            seen.bindNull (5);
        const bool found = seen.step();
        if (seen.failed())
            return juce::Result::fail (db.lastError());
        seen.reset();
        if (found)
        {
            if (already != nullptr)
                *already = true;
            return juce::Result::ok();
        }
    }
    auto& add = cached ("INSERT INTO sighting (patch, place, at, how, operation, file) VALUES (?, ?, ?, ?, ?, ?)");
    add.bind (1, patchId);
    // A sighting without a place stores NULL, so history(), which asks for an exact place, does
    // not list it anywhere.
    if (s.place >= 0)
        add.bind (2, s.place);
    else
        add.bindNull (2);
    add.bind (3, at).bind (4, howText (s.how));
    if (operation != 0)
        add.bind (5, operation);
    else
        add.bindNull (5);
    if (s.file.isNotEmpty())
        add.bind (6, s.file);
    else
        add.bindNull (6);
    return add.run();
}

// Keeps one prepared statement per query, so a batch of many dumps does not compile the same SQL
// each time. The reference is to the shared statement: a caller must be done with it before the
// same SQL is asked for again, and resets it after reading so that it does not keep a read open.
// No lock is taken here; the callers hold it.
sqlite::Statement& Archive::cached (const char* sql)
{
    auto& st = statements[sql];
    if (! st.ok())
        st = db.prepare (sql);
    st.reset();
    return st;
}

// All or nothing: the first dump that cannot be stored ends the call before the commit, and none
// of the batch remains. Dumps that are not patches do not count as such a failure.
juce::Result Archive::record (const std::vector<std::pair<juce::MemoryBlock, Sighting>>& dumps, juce::int64 operation)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    sqlite::Transaction t (db);
    if (t.begun().failed())
        return t.begun();
    for (const auto& [dump, sighting] : dumps)
        if (const auto r = recordOne (dump, sighting, operation, nullptr); r.failed())
            return r;
    return t.commit();
}

juce::Result Archive::record (const juce::MemoryBlock& dump, const Sighting& sighting, juce::int64 operation)
{
    return record (std::vector<std::pair<juce::MemoryBlock, Sighting>> { { dump, sighting } }, operation);
}

// The sightings of one place, with at most one marked as being on the Kelto now: the newest whose
// kind passes showsKelto(). With sent, backed up and fetched in that order from the newest, the
// mark goes to the backed up one; the sent one is skipped and the fetched one is older.
std::vector<HistoryItem> Archive::history (int place)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    std::vector<HistoryItem> items;
    // Newest first in the order recorded, not by the clock: a clock set back
    // must not make an older sighting look newer.
    auto st = db.prepare ("SELECT s.id, s.patch, s.at, p.name, s.how, COALESCE(o.kind, ''), COALESCE(s.file, '') "
                          "FROM sighting s JOIN patch p ON p.id = s.patch LEFT JOIN operation o ON o.id = s.operation "
                          "WHERE s.place = ? ORDER BY s.id DESC");
    st.bind (1, place);
    bool keltoFound = false;
    while (st.step())
    {
        HistoryItem item;
        item.sightingId = st.int64 (0);
        item.patchId = st.int64 (1);
        item.timeMs = st.int64 (2);
        item.name = st.text (3);
        // A word this program does not know is taken as an import, a kind that showsKelto()
        // refuses, so such a row can never be marked as what the Kelto holds.
        item.how = howFromText (st.text (4)).value_or (How::imported);
        item.operation = st.text (5);
        item.file = st.text (6);
        if (! keltoFound && showsKelto (item.how))
            keltoFound = item.onKeltoNow = true;
        items.push_back (std::move (item));
    }
    return items;
}

// Goes from the patch to its sound and from there to the tags, so each patch with that sound gives
// the same list. entries() calls this with the lock already held.
juce::StringArray Archive::tagsOf (juce::int64 patchId)
{
    juce::StringArray tags;
    auto& st = cached ("SELECT t.tag FROM tag t JOIN patch p ON p.sound = t.sound WHERE p.id = ? ORDER BY t.tag");
    st.bind (1, patchId);
    while (st.step())
        tags.add (st.text (0));
    st.reset();
    return tags;
}

namespace
{
// entryFrom() reads these columns by number, so the two must change together. The sound table has
// a row only once a favourite or a note was set, hence the left join and the default values. The
// last column is the place of the newest sighting that has one, which need not be the newest
// sighting.
const char* const kEntryColumns =
    "SELECT p.id, p.name, p.hash, p.content, COALESCE(sd.favourite, 0), COALESCE(sd.note, ''), "
    "(SELECT COUNT(*) FROM sighting s WHERE s.patch = p.id), "
    "(SELECT MIN(at) FROM sighting s WHERE s.patch = p.id), "
    "(SELECT MAX(at) FROM sighting s WHERE s.patch = p.id), "
    "(SELECT place FROM sighting s WHERE s.patch = p.id AND place IS NOT NULL ORDER BY s.id DESC LIMIT 1) "
    "FROM patch p LEFT JOIN sound sd ON sd.hash = p.sound ";

// Fills in all but the tags, which entries() adds. With no known place lastPlace is -1, and the
// dump then stays at A00; otherwise it is addressed to that place.
Entry entryFrom (const sqlite::Statement& st)
{
    Entry e;
    e.id = st.int64 (0);
    e.name = st.text (1);
    e.hash = st.text (2);
    e.favourite = st.int64 (4) != 0;
    e.note = st.text (5);
    e.sightings = (int) st.int64 (6);
    e.firstSeenMs = st.int64 (7);
    e.lastSeenMs = st.int64 (8);
    e.lastPlace = st.isNull (9) ? -1 : (int) st.int64 (9);
    e.dump = addressed (st.blob (3), e.lastPlace);
    return e;
}

// The text as one phrase of the trigram index: contained anywhere, any case.
juce::String phraseOf (const juce::String& text)
{
    // Inside quotes FTS5 takes its own operators, such as AND or *, as plain text. A quote in the
    // text is doubled so that it does not end the phrase: 12" Bass is sent as "12"" Bass".
    return "\"" + text.replace ("\"", "\"\"") + "\"";
}
} // namespace

// Runs the common select with the caller's conditions added. Those are put into the SQL as they
// stand, so values from the user belong in bind and never in where.
std::vector<Entry> Archive::entries (const juce::String& where, const std::function<void (sqlite::Statement&)>& bind)
{
    std::vector<Entry> found;
    auto st = db.prepare ((juce::String (kEntryColumns) + where).toRawUTF8());
    bind (st);
    while (st.step())
        found.push_back (entryFrom (st));
    // The tags take one more query per entry, made once the main statement has been read to its
    // end.
    for (auto& e : found)
        e.tags = tagsOf (e.id);
    return found;
}

// Builds one of three searches from the filters: with a tag or favourites the text is tested entry
// by entry, a text of three letters or more uses the trigram index, and a shorter one reads the
// names. The tag has to match as a whole, the text may be any part of a name, note or tag. Empty
// filters give the newest entries.
std::vector<Entry> Archive::find (const Query& q)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    const auto text = q.text.trim();
    const auto tag = q.tag.trim();
    // From the notes and tags (few) to their patches, never the other way.
    const juce::String notesAndTags = "UNION SELECT id FROM patch WHERE sound IN (SELECT hash FROM sound WHERE note LIKE ?1 ESCAPE '\\') "
                                      "UNION SELECT id FROM patch WHERE sound IN (SELECT sound FROM tag WHERE tag LIKE ?1 ESCAPE '\\')";
    // The constant condition lets each filter below start with AND, whether or not another came
    // before it.
    juce::String where = "WHERE 1 ";
    // Tagged entries and favourites are few: they are where such a search
    // starts, and each is matched against the text on its own.
    if (tag.isNotEmpty())
        where << "AND p.sound IN (SELECT sound FROM tag WHERE tag = ?2) ";
    if (q.favouritesOnly)
        where << "AND p.sound IN (SELECT hash FROM sound WHERE favourite = 1) ";
    // The name search may stop at ?4 rows because it takes the newest first, as the whole query
    // does: an older name could not be among the first ?4 of the result. It is wrapped in a select
    // of its own since SQLite allows no ORDER BY or LIMIT before a UNION.
    if (text.isNotEmpty())
    {
        if (tag.isNotEmpty() || q.favouritesOnly)
            where << "AND (p.name LIKE ?1 ESCAPE '\\' OR EXISTS (SELECT 1 FROM sound n WHERE n.hash = p.sound AND n.note LIKE ?1 ESCAPE '\\') "
                     "OR EXISTS (SELECT 1 FROM tag t2 WHERE t2.sound = p.sound AND t2.tag LIKE ?1 ESCAPE '\\')) ";
        else if (text.length() >= 3)
            // The index of every three letters of every name finds the names
            // holding the text without reading the others; a text of one or
            // two letters has no such key, and reads the names' index.
            where << "AND p.id IN (SELECT id FROM (SELECT rowid AS id FROM name_search WHERE name_search MATCH ?3 ORDER BY rowid DESC LIMIT ?4) "
                  << notesAndTags << ") ";
        else
            where << "AND p.id IN (SELECT id FROM patch WHERE name LIKE ?1 ESCAPE '\\' " << notesAndTags << ") ";
    }
    where << "ORDER BY p.id DESC LIMIT ?4";
    // All four values are bound whichever search was built. SQLite accepts an unused number as
    // long as a higher one occurs, and ?4 is in every form of the query. The limit is held at 0 or
    // more because SQLite reads a negative LIMIT as no limit.
    return entries (where, [&] (sqlite::Statement& st)
                    { st.bind (1, likePattern (text)).bind (2, tag).bind (3, phraseOf (text)).bind (4, juce::jmax (0, q.limit)); });
}

std::optional<Entry> Archive::entry (juce::int64 id)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    auto found = entries ("WHERE p.id = ?", [id] (sqlite::Statement& st) { st.bind (1, id); });
    if (found.empty())
        return std::nullopt;
    return std::move (found.front());
}

// The tag goes to the sound of the entry, so it shows on the other patches with that sound as
// well. Adding a tag that is there already, in whatever case, succeeds and keeps the first
// spelling.
juce::Result Archive::tag (juce::int64 id, const juce::String& t)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    if (t.trim().isEmpty())
        return juce::Result::fail ("a tag cannot be empty");
    auto st = db.prepare ("INSERT OR IGNORE INTO tag (sound, tag) SELECT sound, ? FROM patch WHERE id = ?");
    if (const auto r = st.bind (1, t.trim()).bind (2, id).run(); r.failed())
        return r;
    // Looked up afterwards because the insert cannot tell the two cases apart: it changes no row
    // both when the tag was there already and when there is no such entry.
    if (! entry (id).has_value())
        return juce::Result::fail ("no entry " + juce::String (id));
    return juce::Result::ok();
}

// The tag is matched without regard to case, as its column is declared NOCASE. Taking away a tag
// that is not there, or from an entry that does not exist, counts as success.
juce::Result Archive::untag (juce::int64 id, const juce::String& t)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    auto st = db.prepare ("DELETE FROM tag WHERE tag = ? AND sound = (SELECT sound FROM patch WHERE id = ?)");
    return st.bind (1, t.trim()).bind (2, id).run();
}

// Replaces the whole list in one transaction, so a failure while adding does not leave the sound
// without its old tags. Blank texts are skipped, and of "Bass" and "bass" the first is kept.
juce::Result Archive::setTags (juce::int64 id, const juce::StringArray& tags)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    if (! entry (id).has_value())
        return juce::Result::fail ("no entry " + juce::String (id));
    sqlite::Transaction t (db);
    if (t.begun().failed())
        return t.begun();
    auto clear = db.prepare ("DELETE FROM tag WHERE sound = (SELECT sound FROM patch WHERE id = ?)");
    if (const auto r = clear.bind (1, id).run(); r.failed())
        return r;
    for (const auto& tagText : tags)
        if (tagText.trim().isNotEmpty())
        {
            auto add = db.prepare ("INSERT OR IGNORE INTO tag (sound, tag) SELECT sound, ? FROM patch WHERE id = ?");
            if (const auto r = add.bind (1, tagText.trim()).bind (2, id).run(); r.failed())
                return r;
        }
    return t.commit();
}

juce::Result Archive::setNote (juce::int64 id, const juce::String& note)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    // Makes the sound's row, or changes just the note if there is one, leaving the favourite
    // alone. The WHERE is needed for more than the id: without one after a SELECT, SQLite would
    // read ON CONFLICT as the condition of a join.
    auto st = db.prepare ("INSERT INTO sound (hash, note) SELECT sound, ?1 FROM patch WHERE id = ?2 "
                          "ON CONFLICT (hash) DO UPDATE SET note = ?1");
    if (const auto r = st.bind (1, note.trim()).bind (2, id).run(); r.failed())
        return r;
    // No change means that the select found no patch with this id. The update counts as a change
    // even when the note stays the same, so this does not report an existing entry as missing.
    return db.changes() > 0 ? juce::Result::ok() : juce::Result::fail ("no entry " + juce::String (id));
}

juce::Result Archive::setFavourite (juce::int64 id, bool favourite)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    // Works as in setNote(), but changes the favourite and leaves the note alone.
    auto st = db.prepare ("INSERT INTO sound (hash, favourite) SELECT sound, ?1 FROM patch WHERE id = ?2 "
                          "ON CONFLICT (hash) DO UPDATE SET favourite = ?1");
    if (const auto r = st.bind (1, favourite ? 1 : 0).bind (2, id).run(); r.failed())
        return r;
    return db.changes() > 0 ? juce::Result::ok() : juce::Result::fail ("no entry " + juce::String (id));
}

juce::StringArray Archive::allTags()
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    juce::StringArray tags;
    auto st = db.prepare ("SELECT DISTINCT tag FROM tag ORDER BY tag COLLATE NOCASE");
    // NOCASE folds the letters A to Z alone, so the database can return two tags that differ in
    // the case of an accented letter. The list's own comparison joins those too.
    while (st.step())
        tags.addIfNotAlreadyThere (st.text (0), true);
    return tags;
}

// A set may hold the same patch at several places and is still named once. remove() relies on this
// to refuse a patch that a set needs.
juce::StringArray Archive::setsHolding (juce::int64 id)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    juce::StringArray sets;
    auto st = db.prepare ("SELECT DISTINCT b.name FROM bank_set b JOIN bank_set_place bp ON bp.bank_set = b.id WHERE bp.patch = ? "
                          "ORDER BY b.name COLLATE NOCASE");
    st.bind (1, id);
    while (st.step())
        sets.add (st.text (0));
    return sets;
}

// The sets are checked for all ids before the first delete, so a refusal leaves everything in
// place. The patch's sightings go with it by cascade and its name leaves the search index by
// trigger. Favourite, note and tags stay, because other patches may have the same sound. An id
// that does not exist is not an error.
juce::Result Archive::remove (const std::vector<juce::int64>& ids)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    // A set keeps a whole bank: taking one of its patches away behind its back
    // would lose that place of it.
    for (const auto id : ids)
        if (const auto sets = setsHolding (id); ! sets.isEmpty())
            return juce::Result::fail ("entry " + juce::String (id) + " is kept in the bank set" + (sets.size() == 1 ? " \"" : "s \"")
                                       + sets.joinIntoString ("\", \"") + "\"; delete "
                                       + (sets.size() == 1 ? "that set" : "those sets") + " first");
    sqlite::Transaction t (db);
    if (t.begun().failed())
        return t.begun();
    for (const auto id : ids)
    {
        auto st = db.prepare ("DELETE FROM patch WHERE id = ?");
        if (const auto r = st.bind (1, id).run(); r.failed())
            return r;
    }
    return t.commit();
}

Stats Archive::stats()
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    Stats s;
    // A query that fails counts as 0, so the figures can be shown even if one of them could not be
    // read.
    const auto count = [this] (const char* sql)
    {
        auto st = db.prepare (sql);
        return st.step() ? st.int64 (0) : (juce::int64) 0;
    };
    s.patches = count ("SELECT COUNT(*) FROM patch");
    s.sightings = count ("SELECT COUNT(*) FROM sighting");
    s.operations = count ("SELECT COUNT(*) FROM operation");
    s.bankSets = count ("SELECT COUNT(*) FROM bank_set");
    // The space SQLite holds in the file but does not use: 5 free pages of 4096 bytes give 20480.
    // Deleting patches raises this figure and does not make the file shorter by itself.
    s.freeBytes = count ("PRAGMA freelist_count") * count ("PRAGMA page_size");
    // Recent changes may still be in the log beside the database, so its companion files are
    // counted too. A file that is not there adds 0.
    for (const char* extra : { "", "-wal", "-shm" })
        s.fileBytes += juce::File (file.getFullPathName() + extra).getSize();
    return s;
}

// Two kinds of groups: patches with one sound under several names, then one name in any case used
// for several sounds. The limit applies to each kind, so a limit of 10 can give 20 groups, and a
// patch may be in one of each.
std::vector<DuplicateGroup> Archive::duplicates (int limit)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    std::vector<DuplicateGroup> groups;
    // Both read only an index of two columns, whatever the archive's size.
    {
        std::vector<juce::String> sounds;
        auto st = db.prepare ("SELECT sound FROM patch GROUP BY sound HAVING COUNT(*) > 1 ORDER BY MAX(id) DESC LIMIT ?");
        st.bind (1, limit);
        while (st.step())
            sounds.push_back (st.text (0));
        for (const auto& sound : sounds)
            groups.push_back ({ DuplicateGroup::Kind::sameSound, sound,
                                entries ("WHERE p.sound = ? ORDER BY p.id DESC", [&] (sqlite::Statement& q) { q.bind (1, sound); }) });
    }
    {
        std::vector<juce::String> names;
        // Counts the different sounds and not the patches: a name held twice by the same sound is
        // no duplicate of this kind.
        auto st = db.prepare ("SELECT name FROM patch GROUP BY name COLLATE NOCASE HAVING COUNT(DISTINCT sound) > 1 "
                              "ORDER BY MAX(id) DESC LIMIT ?");
        st.bind (1, limit);
        while (st.step())
            names.push_back (st.text (0));
        for (const auto& name : names)
            groups.push_back ({ DuplicateGroup::Kind::sameName, name,
                                entries ("WHERE p.name = ? COLLATE NOCASE ORDER BY p.id DESC", [&] (sqlite::Statement& q) { q.bind (1, name); }) });
    }
    return groups;
}

std::vector<BankSetInfo> Archive::bankSets()
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    std::vector<BankSetInfo> sets;
    auto st = db.prepare ("SELECT b.id, b.name, b.created, (SELECT COUNT(*) FROM bank_set_place bp WHERE bp.bank_set = b.id) "
                          "FROM bank_set b ORDER BY b.name COLLATE NOCASE");
    while (st.step())
        sets.push_back ({ st.int64 (0), st.text (1), st.int64 (2), (int) st.int64 (3) });
    return sets;
}

// The name is trimmed and found in any case. Each dump comes back addressed to its place in the
// set, although its content is stored at A00, so one patch kept at two places gives two different
// dumps with the same entry id.
std::optional<BankSet> Archive::bankSet (const juce::String& name)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    BankSet set;
    {
        auto st = db.prepare ("SELECT id, name, created FROM bank_set WHERE name = ?");
        st.bind (1, name.trim());
        if (! st.step())
            return std::nullopt;
        set.info = { st.int64 (0), st.text (1), st.int64 (2), 0 };
    }
    auto st = db.prepare ("SELECT bp.place, p.id, p.content FROM bank_set_place bp JOIN patch p ON p.id = bp.patch "
                          "WHERE bp.bank_set = ? ORDER BY bp.place");
    st.bind (1, set.info.id);
    while (st.step())
    {
        const int place = (int) st.int64 (0);
        set.entries[place] = st.int64 (1);
        set.dumps[place] = addressed (st.blob (2), place);
    }
    set.info.places = (int) set.dumps.size();
    return set;
}

// Keeps a bank under a name, as references to patches and not as copies. The dumps are all checked
// before anything is written, and the old set is dropped in the same transaction that makes the
// new one, so a failure leaves the old set as it was.
juce::Result Archive::saveBankSet (const juce::String& name, const std::map<int, juce::MemoryBlock>& dumps, bool replace, const juce::File& from)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    const auto setName = name.trim();
    if (setName.isEmpty())
        return juce::Result::fail ("a bank set needs a name");
    if (dumps.empty())
        return juce::Result::fail ("there is nothing to keep in the set \"" + setName + "\"");
    for (const auto& [place, dump] : dumps)
        if (patchData p; ! kelto::Place::validIndex (place) || p.parseDump (dump) != patchLoaded)
            return juce::Result::fail ("what would go to " + kelto::Place::textOf (place) + " is not a patch dump");

    sqlite::Transaction t (db);
    if (t.begun().failed())
        return t.begun();
    {
        auto st = db.prepare ("SELECT id FROM bank_set WHERE name = ?");
        st.bind (1, setName);
        if (st.step())
        {
            if (! replace)
                return juce::Result::fail ("a bank set named \"" + setName + "\" exists already");
            // Its places go with it by cascade. The patches they referred to stay in the archive.
            auto drop = db.prepare ("DELETE FROM bank_set WHERE id = ?");
            if (const auto r = drop.bind (1, st.int64 (0)).run(); r.failed())
                return r;
        }
    }
    auto made = db.prepare ("INSERT INTO bank_set (name, created) VALUES (?, ?)");
    if (const auto r = made.bind (1, setName).bind (2, nowMs()).run(); r.failed())
        return r;
    const auto setId = db.lastInsertId();

    juce::int64 operation = 0;
    for (const auto& [place, dump] : dumps)
    {
        // Patches the archive has seen keep their history as it is; a patch
        // new to it (an edit not sent yet) is seen here for the first time.
        juce::int64 patchId = 0;
        {
            auto& find = cached ("SELECT id FROM patch WHERE hash = ? AND content = ?");
            const auto content = contentOf (dump);
            find.bind (1, hashOf (content)).bind (2, content);
            if (find.step())
                patchId = find.int64 (0);
            else if (find.failed())
                return juce::Result::fail (db.lastError());
            find.reset();
        }
        if (patchId == 0)
        {
            // Made at the first patch that is new, so a set of known patches leaves no empty
            // operation behind. It lies within the transaction and disappears with it on failure.
            if (operation == 0)
                operation = beginOperation (from == juce::File() ? "Keep Set" : "Import");
            // A set kept from the program gives its new patches a sighting without a place, since
            // they were not seen on the Kelto there; it therefore appears in no place's history.
            // One read from a file is recorded with its place, the file's path and its
            // modification time.
            const auto sighting = from == juce::File() ? Sighting { -1, How::kept, {}, 0 }
                                                       : Sighting { place, How::imported, from.getFullPathName(), from.getLastModificationTime().toMilliseconds() };
            if (const auto r = recordOne (dump, sighting, operation, nullptr, nullptr, &patchId); r.failed())
                return r;
        }
        auto add = db.prepare ("INSERT INTO bank_set_place (bank_set, place, patch) VALUES (?, ?, ?)");
        if (const auto r = add.bind (1, setId).bind (2, place).bind (3, patchId).run(); r.failed())
            return r;
    }
    return t.commit();
}

// Removes the set and, by cascade, its list of places. The patches remain as entries, and remove()
// no longer refuses them on account of this set.
juce::Result Archive::removeBankSet (const juce::String& name)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    auto st = db.prepare ("DELETE FROM bank_set WHERE name = ?");
    if (const auto r = st.bind (1, name.trim()).run(); r.failed())
        return r;
    return db.changes() > 0 ? juce::Result::ok() : juce::Result::fail ("there is no bank set named \"" + name.trim() + "\"");
}

juce::String Archive::Imported::summary() const
{
    juce::String text = "Imported " + juce::String (dumps) + (dumps == 1 ? " patch" : " patches") + " from " + juce::String (files)
                        + (files == 1 ? " file, " : " files, ") + juce::String (newEntries) + " of them new to the archive";
    if (already > 0)
        text << " (" << already << " seen there already from the same, unchanged " << (already == 1 ? "file" : "files") << ")";
    text << ".";
    // Files neither read in nor refused are the ones not reached: of 250 with 120 read and 3
    // refused, 127 were not looked at.
    if (cancelled)
        text << " Cancelled: " << (total - files - refused.size()) << " of " << total << " files were not looked at.";
    return text;
}

// Gathers the files first, then takes them in batches: 250 files go as 0 to 99, 100 to 199 and 200
// to 249. A file that cannot be read is listed as refused and the import goes on, while a database
// error ends it. Batches committed before such an error stay in the archive.
Archive::Imported Archive::importPaths (const juce::Array<juce::File>& paths, How how, const std::function<bool()>& cancelled,
                                        const std::function<void (int, int)>& progress)
{
    Imported done;
    juce::Array<juce::File> files;
    for (const auto& path : paths)
    {
        // Folders are searched with their subfolders and sorted, which fixes the order in which
        // the patches get their ids. A file named directly is taken whatever its extension, and
        // loading it decides whether it is usable.
        if (path.isDirectory())
        {
            auto found = path.findChildFiles (juce::File::findFiles, true, "*.syx;*.SYX");
            found.sort();
            files.addArray (found);
        }
        else
            files.add (path);
    }
    done.total = files.size();

    juce::int64 operation = 0; // made with the first batch: a Cancel before it leaves none
    // A transaction every hundred files: one per file would cost a commit
    // each, one for all would keep the window's own writes (a transfer's
    // recording, a tag) waiting for the whole import. The files are read
    // before the archive is held.
    constexpr int kBatch = 100;
    for (int start = 0; start < files.size() && ! done.cancelled; start += kBatch)
    {
        // Holds pointers into the list of files, which must not be changed from here on.
        std::vector<std::pair<const juce::File*, bankFile::Read>> batch;
        for (int i = start; i < juce::jmin (files.size(), start + kBatch); ++i)
        {
            // Asked before each file. What was already read for this batch is still recorded
            // below, and then the outer loop ends.
            if (cancelled && cancelled())
            {
                done.cancelled = true;
                break;
            }
            batch.push_back ({ &files.getReference (i), bankFile::load (files.getReference (i)) });
            if (progress)
                progress (i + 1, files.size());
        }

        std::lock_guard<std::recursive_mutex> hold (lock);
        sqlite::Transaction t (db);
        if (t.begun().failed())
        {
            done.result = t.begun();
            return done;
        }
        if (operation == 0 && ! batch.empty())
            operation = beginOperation (how == How::backup ? "Backups found" : "Import");
        for (const auto& [f, read] : batch)
        {
            if (! read.ok())
            {
                done.refused.add (f->getFullPathName() + " (" + read.error + ")");
                continue;
            }
            ++done.files;
            // Serves as the time of the sighting, so a later import of the same unchanged file is
            // recognised in recordOne().
            const auto stamp = f->getLastModificationTime().toMilliseconds();
            for (const auto& [place, dump] : read.dumps)
            {
                bool isNew = false, already = false;
                if (const auto r = recordOne (dump, { place, how, f->getFullPathName(), stamp }, operation, &isNew, &already); r.failed())
                {
                    done.result = r;
                    return done;
                }
                ++done.dumps;
                done.newEntries += isNew ? 1 : 0;
                done.already += already ? 1 : 0;
            }
        }
        if (const auto r = t.commit(); r.failed())
        {
            done.result = r;
            return done;
        }
    }
    return done;
}

// A target ending in syx that is not an existing folder becomes one bank file; any other target is
// taken as a folder that gets one file per entry. A bank file with two entries for the same place
// is refused before anything is written.
Exported exportEntries (const std::vector<Entry>& entries, const juce::File& target)
{
    Exported done;
    if (target.hasFileExtension ("syx") && ! target.isDirectory())
    {
        // A bank file holds at most one dump per place.
        std::map<int, juce::MemoryBlock> dumps;
        for (const auto& e : entries)
        {
            // An entry with no known place goes to 0, which is A00. Two such entries therefore
            // collide just like two that were last seen at the same place.
            const int place = juce::jmax (0, e.lastPlace);
            if (dumps.count (place) != 0)
            {
                done.result = juce::Result::fail ("Two of these entries were last at " + kelto::Place::textOf (place)
                                                  + "; a bank file holds one patch per place. Export them into a folder instead");
                return done;
            }
            dumps[place] = PatchLibrary::readdressed (e.dump, place);
        }
        if (done.result = bankFile::save (target, dumps); done.result.failed())
            return done;
        done.written = (int) dumps.size();
    }
    else
    {
        if (done.result = kelto::files::makeFolder (target); done.result.failed())
            return done;
        for (const auto& e : entries)
        {
            patchData p;
            p.parseDump (e.dump);
            auto f = target.getChildFile (p.getFileName());
            // Never over a file already there: the entry's number tells them apart.
            if (f.exists())
                f = target.getChildFile (f.getFileNameWithoutExtension() + " (" + juce::String (e.id) + ").syx");
            if (done.result = p.writeToFile (f); done.result.failed())
            {
                // Files written before the failure are left there, so the message says how many:
                // if the fourth of ten fails, it reports 3 of 10.
                done.result = juce::Result::fail (done.result.getErrorMessage() + ". " + juce::String (done.written) + " of "
                                                  + juce::String ((int) entries.size()) + " were written");
                return done;
            }
            ++done.written;
        }
    }
    done.text = "Wrote " + juce::String (done.written) + (done.written == 1 ? " patch" : " patches") + " into " + target.getFullPathName();
    return done;
}

// A row in the meta table remembers that this was done, so the backup folders are read at one
// start and not at each. The row is written after the import has succeeded; after a failure it is
// missing and the next start tries again. With no backup folders there is nothing to import, and
// the row is written all the same.
juce::Result Archive::importBackupFoldersOnce (const juce::File& backupRoot)
{
    std::lock_guard<std::recursive_mutex> hold (lock);
    {
        auto st = db.prepare ("SELECT value FROM meta WHERE key = 'backup folders imported'");
        if (st.step())
            return juce::Result::ok();
    }
    if (backupRoot != juce::File() && backupRoot.isDirectory())
    {
        const auto folders = patchBackup::list (backupRoot);
        if (! folders.isEmpty())
            if (const auto imported = importPaths (folders, How::backup); imported.result.failed())
                return imported.result;
    }
    auto st = db.prepare ("INSERT OR REPLACE INTO meta (key, value) VALUES ('backup folders imported', ?)");
    return st.bind (1, backupRoot.getFullPathName()).run();
}

namespace recorder
{
namespace
{
// Guards the three variables below. It is not recursive, so nothing that calls back into the
// recorder may run while it is held.
std::mutex recorderLock;
std::unique_ptr<Archive> active;
std::function<void (const juce::String&)> problemHandler;
bool problemSaid = false;

// Reports the first of a run of failures and stays silent until a recording has succeeded again,
// so a long transfer with a full disk gives one message and not one per patch.
void said (const juce::Result& r)
{
    std::function<void (const juce::String&)> handler;
    {
        std::lock_guard<std::mutex> hold (recorderLock);
        if (r.wasOk())
        {
            problemSaid = false;
            return;
        }
        if (problemSaid)
            return;
        problemSaid = true;
        // The handler is copied here and called after the lock is released: one that itself called
        // current() or setProblemHandler() would otherwise wait for itself.
        handler = problemHandler;
    }
    if (handler)
        handler ("The patch archive could not record: " + r.getErrorMessage()
                 + ". The transfer goes on; backups are still written as files.");
}
} // namespace

// Opens the archive and takes in the backup folders before it locks, so others can go on recording
// into the previous archive in the meantime. If opening failed, there is no active archive
// afterwards and recording does nothing. A failed import of the backups is reported, but the
// archive is used all the same.
juce::String use (const juce::File& archiveFile, const juce::File& backupRoot)
{
    auto opened = Archive::open (archiveFile);
    auto message = opened.message;
    if (opened.archive != nullptr)
        if (const auto r = opened.archive->importBackupFoldersOnce (backupRoot); r.failed())
            message << (message.isEmpty() ? "" : "\n") << "The backup folders could not be taken into the patch archive: " << r.getErrorMessage() << ".";
    std::lock_guard<std::mutex> hold (recorderLock);
    active = std::move (opened.archive);
    problemSaid = false;
    return message;
}

// Closes the archive. The application calls this in shutdown() after its window is gone and before
// it releases the seams.
void stop()
{
    std::lock_guard<std::mutex> hold (recorderLock);
    active.reset();
}

// Null while nothing is open. The lock covers the reading of the pointer and not its use, so the
// pointer holds until the next use() or stop(): ask again each time and do not keep it.
Archive* current()
{
    std::lock_guard<std::mutex> hold (recorderLock);
    return active.get();
}

void setProblemHandler (std::function<void (const juce::String&)> handler)
{
    std::lock_guard<std::mutex> hold (recorderLock);
    problemHandler = std::move (handler);
}

void Operation::record (const juce::MemoryBlock& dump, int place, How how, const juce::String& f)
{
    recordBatch ({ { dump, { place, how, f } } });
}

// Records a set of dumps as one batch. Given a folder, each sighting names the file in it that the
// patch's own file name leads to; a dump that does not parse has no such name and gets the folder
// itself.
void Operation::record (const std::map<int, juce::MemoryBlock>& dumps, How how, const juce::File& folder)
{
    std::vector<std::pair<juce::MemoryBlock, Sighting>> batch;
    for (const auto& [place, dump] : dumps)
    {
        juce::String path;
        patchData p;
        if (folder != juce::File())
            path = (p.parseDump (dump) == patchLoaded ? folder.getChildFile (p.getFileName()) : folder).getFullPathName();
        batch.push_back ({ dump, { place, how, path } });
    }
    recordBatch (batch);
}

// The operation row is made with the first dumps and not before, so a transfer that records
// nothing leaves no trace. Without an open archive the call does nothing, and the transfer is not
// disturbed.
void Operation::recordBatch (const std::vector<std::pair<juce::MemoryBlock, Sighting>>& batch)
{
    auto* a = current();
    if (a == nullptr || batch.empty())
        return;
    // An operation id has meaning only in the archive that gave it. If another archive is active
    // by now, a new one is begun there; an id of 0 from an earlier failure is tried again in the
    // same way.
    if (madeIn != a || id == 0)
    {
        id = a->beginOperation (kind);
        madeIn = a;
    }
    said (id == 0 ? juce::Result::fail (a->database().lastError()) : a->record (batch, id));
}
} // namespace recorder
} // namespace archive
