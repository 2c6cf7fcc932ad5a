#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kelto
{

// What this computer did to the Kelto and to the disk, for its owner and for a
// bug report: every write to the Kelto, every firmware flash, every backup and
// file write, with its result. One line each, appended to journal.log in the
// user's state folder, moved aside to journal.log.1 (and .1 to .2) once it
// reaches its size limit.
//
// record() never waits for the disk: lines go to a writer thread through a
// bounded queue, and a line that finds the queue full is counted and dropped
// rather than hold up a transfer. A folder that cannot be written costs the
// lines, never the work.
class Journal
{
public:
    struct Options
    {
        juce::File folder;
        juce::int64 maxBytes = 1024 * 1024; // of journal.log before it is moved aside
        int keptOldFiles = 2;               // journal.log.1 .. .N
        size_t maxQueued = 4096;            // lines waiting for the writer
    };

    // The user's state folder: $XDG_STATE_HOME/KeltoUtil (an absolute path
    // only, as the XDG base directory rules say), else ~/.local/state/KeltoUtil;
    // on Windows %LOCALAPPDATA%\KeltoUtil; elsewhere the application-data folder.
    static juce::File defaultFolder();

    explicit Journal (Options options);
    ~Journal(); // writes what is queued, then stops

    // The journal the program records in: one per process, in defaultFolder()
    // unless redirected (the tests keep theirs in a scratch folder).
    static Journal& get();
    // Points the process's journal at another folder, for the lines recorded from now on.
    void useFolder (const juce::File& folder);

    // One line: the local time with its offset, what was done, to what, and how it ended.
    // Tabs and line breaks inside the fields become spaces.
    void record (const juce::String& what, const juce::String& subject, const juce::String& result);

    // Waits until every line recorded so far is written or given up, at most timeoutMs.
    bool flush (int timeoutMs = 2000);

    juce::File getFolder() const;
    juce::File getFile() const;
    // Lines dropped because the queue was full, and lines the disk did not take.
    int getDropped() const;
    int getFailed() const;
    // Why the last line could not be written; empty while all went well.
    juce::String getLastFailure() const;

    // One line read back.
    struct Entry
    {
        juce::Time time;
        juce::String what, subject, result;
    };
    static std::optional<Entry> parse (const juce::String& line);
    // The entries of the journal in folder, oldest first, from the moved-aside files on.
    static std::vector<Entry> read (const juce::File& folder, int keptOldFiles = 2);

    static constexpr const char* kFileName = "journal.log";

    // The last line of this kind: of this process's when it recorded one, else
    // the journal folder's, as found the first time it is asked.
    std::optional<Entry> last (const juce::String& what);

private:
    void run();
    void write (const std::string& line);
    void rotate (const juce::File& file);

    mutable std::mutex mutex;
    std::condition_variable wake, drained;
    std::deque<std::string> queue;
    Options options;
    bool stopping = false;
    bool writing = false;
    int dropped = 0, failed = 0;
    juce::String lastFailure;
    std::map<juce::String, Entry> lastOfKind;
    bool earlierRead = false;
    std::thread writer;
};

// What the lines say, where more than one place writes or reads them.
namespace journalText
{
inline const juce::String mainBoardFlash { "main-board flash" };
inline const juce::String voiceCardFlash { "voice-card flash" };
inline const juce::String complete { "complete" };
inline juce::String failed (const juce::String& why)
{
    auto text = why.trim();
    if (text.startsWithIgnoreCase ("failed: "))
        text = text.substring (8);
    return "failed: " + text;
}

// For the firmware page: the last firmware of each kind this computer flashed,
// when, and whether it completed, as the journal has it. Said as such: the
// Kelto itself does not report its firmware version.
juce::String lastFlashed (const std::optional<Journal::Entry>& mainBoard, const std::optional<Journal::Entry>& voiceCard);
} // namespace journalText

} // namespace kelto
