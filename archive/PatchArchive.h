#pragma once

#include "archive/Sqlite.h"
#include "patch/Place.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Every patch the program has seen, kept once by content in an SQLite file,
// with each sighting: which place, when, how it passed and in which
// operation, and the file it came from or went to. The schema is written out
// in docs/archive-schema.sql.
namespace archive
{
// How a dump passed through the program. The words are what the archive
// stores and shows; they never change once written.
enum class How
{
    fetched,   // one place read on request
    readAll,   // the library's Read All
    dumpAll,   // Dump All into a folder
    backup,    // read and kept before an overwrite
    sent,      // sent to a place
    restored,  // sent by a restore
    readBack,  // read back after a send: what the Kelto holds
    imported,  // taken from a file into the archive
    kept       // kept in a bank set (from the library, not seen on the Kelto)
};
juce::String howText (How how);
std::optional<How> howFromText (const juce::String& text);
// Whether a sighting of this kind says what the Kelto held at that moment.
bool showsKelto (How how);

// A dump's content without its address: the same patch at another place is
// the same content. The name stays: two names are two entries, none lost.
juce::MemoryBlock contentOf (const juce::MemoryBlock& dump);
// Without the name too: what tags, notes and favourites belong to, so that
// they follow a patch that is moved or renamed.
juce::MemoryBlock soundOf (const juce::MemoryBlock& dump);
juce::String hashOf (const juce::MemoryBlock& bytes); // 16 hex digits

struct Sighting
{
    int place = -1; // -1: not at a place (a file)
    How how = How::fetched;
    juce::String file;
    juce::int64 timeMs = 0; // 0: now
};

struct Entry
{
    juce::int64 id = 0;
    juce::String name, hash;
    juce::MemoryBlock dump; // as last seen (with that sighting's address)
    juce::StringArray tags;
    bool favourite = false;
    juce::String note;
    int sightings = 0;
    juce::int64 firstSeenMs = 0, lastSeenMs = 0;
    int lastPlace = -1;
};

struct HistoryItem
{
    juce::int64 sightingId = 0, patchId = 0, timeMs = 0;
    juce::String name, operation, file;
    How how = How::fetched;
    bool onKeltoNow = false; // the newest sighting that says what the Kelto holds
};

struct Stats
{
    juce::int64 patches = 0, sightings = 0, operations = 0, bankSets = 0;
    juce::int64 fileBytes = 0; // the database with its write-ahead log
    juce::int64 freeBytes = 0; // of which free pages, used again for new patches
};

// What find() looks for: the text in a name, a tag or a note (contained, any
// case); only entries with `tag`, only favourites. Newest first.
struct Query
{
    juce::String text, tag;
    bool favouritesOnly = false;
    int limit = 1000;
};

// Entries that may be one patch twice: the same sound under other names, or
// one name for other sounds.
struct DuplicateGroup
{
    enum class Kind
    {
        sameSound,
        sameName
    };
    Kind kind = Kind::sameSound;
    juce::String key; // the sound's hash, or the name
    std::vector<Entry> entries;
};

// A whole bank (or memory) kept under a name: place -> entry.
struct BankSetInfo
{
    juce::int64 id = 0;
    juce::String name;
    juce::int64 createdMs = 0;
    int places = 0;
};

struct BankSet
{
    BankSetInfo info;
    std::map<int, juce::int64> entries;      // place -> entry id
    std::map<int, juce::MemoryBlock> dumps;  // place -> dump, addressed to the place
};

// Entries written as files: each "A07 Name.syx" into a folder (an entry's
// number added when two would share a name), or all into one bank file (one
// patch per place). Safe writes; stops at the first failure.
struct Exported
{
    int written = 0;
    juce::Result result = juce::Result::ok();
    juce::String text; // what to tell the user
};
Exported exportEntries (const std::vector<Entry>& entries, const juce::File& target);

class Archive
{
public:
    static constexpr int kSchemaVersion = 2;

    // $XDG_DATA_HOME/KeltoUtil/archive.sqlite (~/.local/share when unset),
    // %LOCALAPPDATA%\KeltoUtil\archive.sqlite on Windows.
    static juce::File defaultFile();
    // Beside it, for the emulated Kelto's patches.
    static juce::File emulatedFile();

    struct Opened
    {
        std::unique_ptr<Archive> archive;
        juce::String message;  // what to tell the user (a file set aside, a failure)
        juce::File setAside;   // where a damaged file went
    };
    // Opens the file, making it and its folder when missing, and checks it.
    // A file that is not a database or fails the integrity check is renamed
    // "archive.damaged <date time>.sqlite" (with its -wal and -shm) and a new
    // one is made; the message says so. Nothing is ever deleted.
    static Opened open (const juce::File& file);

    // Another connection to the same file, for a thread of its own (an
    // import): no check, no migration, the file is already open here.
    std::unique_ptr<Archive> another() const;

    // One operation (a Dump All, a send): its sightings share it.
    juce::int64 beginOperation (const juce::String& kind);

    // Records each dump with its sighting in one transaction. A dump that is
    // not a patch dump is left out.
    juce::Result record (const std::vector<std::pair<juce::MemoryBlock, Sighting>>& dumps, juce::int64 operation);
    juce::Result record (const juce::MemoryBlock& dump, const Sighting& sighting, juce::int64 operation);

    // Newest first.
    std::vector<HistoryItem> history (int place);
    // Newest entry first.
    std::vector<Entry> find (const Query& query);
    std::optional<Entry> entry (juce::int64 id);
    // Tags, note and favourite belong to the entry's sound: every entry of it
    // (moved, renamed) carries them.
    juce::Result tag (juce::int64 id, const juce::String& tag);
    juce::Result untag (juce::int64 id, const juce::String& tag);
    // Exactly these tags (blank ones left out).
    juce::Result setTags (juce::int64 id, const juce::StringArray& tags);
    juce::Result setNote (juce::int64 id, const juce::String& note);
    juce::Result setFavourite (juce::int64 id, bool favourite);
    // Every tag in use, in order.
    juce::StringArray allTags();
    // Deletes the entries and their sightings; tags of the sound stay while
    // another entry has it. An entry a bank set holds is not deleted: the
    // message names the sets, and nothing is deleted.
    juce::Result remove (const std::vector<juce::int64>& ids);
    // The bank sets that hold an entry.
    juce::StringArray setsHolding (juce::int64 id);
    Stats stats();

    // The same sound under other names, and one name (in any case) for other
    // sounds; each group newest entry first, at most `limit` groups of each kind.
    std::vector<DuplicateGroup> duplicates (int limit = 1000);

    // Bank sets, by name (any case). Saving records each dump the archive has
    // not seen (a sighting "kept in a set", or "imported" from `from` when
    // the set comes from a file) and refuses a name in use unless `replace`.
    std::vector<BankSetInfo> bankSets();
    std::optional<BankSet> bankSet (const juce::String& name);
    juce::Result saveBankSet (const juce::String& name, const std::map<int, juce::MemoryBlock>& dumps, bool replace = false,
                              const juce::File& from = {});
    juce::Result removeBankSet (const juce::String& name);

    // Imports every patch dump in the files (single dumps and bank files) and
    // folders (recursively) given. Counts what came and what was refused.
    // A file imported again unchanged (same time) adds nothing: `already`
    // counts its dumps. Checks `cancelled` after each file; what came before
    // a Cancel stays. `progress` (files done, files in all) is called from
    // the importing thread, after each file.
    struct Imported
    {
        int files = 0, dumps = 0, newEntries = 0, already = 0, total = 0;
        bool cancelled = false;
        juce::StringArray refused; // "path (reason)"
        juce::Result result = juce::Result::ok();
        // "Imported 5 patches from 4 files, 4 of them new to the archive."
        juce::String summary() const;
    };
    Imported importPaths (const juce::Array<juce::File>& paths, How how = How::imported, const std::function<bool()>& cancelled = {},
                          const std::function<void (int done, int total)>& progress = {});

    // The dated backup folders under root, imported once (kept in the meta
    // table): the backups made before the archive existed.
    juce::Result importBackupFoldersOnce (const juce::File& backupRoot);

    const juce::File& getFile() const { return file; }
    sqlite::Database& database() { return db; }

private:
    Archive() = default;
    explicit Archive (std::shared_ptr<std::recursive_mutex> sharedTurn) : turn (std::move (sharedTurn)) {}
    juce::Result migrate();
    // The pragmas every connection runs with.
    void configure();
    // Records a dump; *isNew when its content was new, *already when this very
    // sighting (an import of the same file at the same time) was there.
    juce::Result recordOne (const juce::MemoryBlock& dump, const Sighting& sighting, juce::int64 operation, bool* isNew,
                            bool* already = nullptr, juce::int64* patchId = nullptr);
    juce::StringArray tagsOf (juce::int64 patchId);
    std::vector<Entry> entries (const juce::String& sql, const std::function<void (sqlite::Statement&)>& bind);
    // The statements every record runs, prepared once (keyed by their text's address).
    sqlite::Statement& cached (const char* sql);

    // Shared by the connections to one file in this program (another()): a
    // writer waits its turn here, in order, rather than in SQLite's busy
    // handler, which polls and would let an import's next batch go first.
    std::shared_ptr<std::recursive_mutex> turn = std::make_shared<std::recursive_mutex>();
    std::recursive_mutex& lock = *turn;
    sqlite::Database db;
    std::map<const char*, sqlite::Statement> statements; // after db: finalised before it closes
    juce::File file;
};

// The archive the program records into: set once by the front end at start
// (the window program, keltoutil); unset, nothing is recorded (the tests set
// their own). Recording never stops a transfer: a failure is kept and said
// once through the problem handler.
namespace recorder
{
// Opens the archive (see Archive::open) and imports the backups under
// backupRoot the first time. Returns what to tell the user, if anything.
juce::String use (const juce::File& archiveFile, const juce::File& backupRoot = {});
void stop();
Archive* current();
// Where a failure to record is said (a console, stderr); said once until a
// record succeeds again.
void setProblemHandler (std::function<void (const juce::String&)> handler);

// One operation's recording: its row is made with its first sighting.
class Operation
{
public:
    explicit Operation (juce::String kind) : kind (std::move (kind)) {}
    void record (const juce::MemoryBlock& dump, int place, How how, const juce::String& file = {});
    // Each dump as "A05 Name.syx" in the folder, if one is given.
    void record (const std::map<int, juce::MemoryBlock>& dumps, How how, const juce::File& folder = {});

private:
    void recordBatch (const std::vector<std::pair<juce::MemoryBlock, Sighting>>& batch);

    juce::String kind;
    juce::int64 id = 0;
    Archive* madeIn = nullptr;
};
} // namespace recorder
} // namespace archive
