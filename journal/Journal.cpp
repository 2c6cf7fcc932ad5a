/*
 * Keeps a tab-separated log that a background thread writes to disk. record() formats a line and
 * queues it; run() takes lines off one by one and hands each to write(), which appends it after
 * rotating the files if needed. One mutex guards the queue, options, counters and the cache of
 * last entries, and is released for the disk work. last() answers from that cache and turns to the
 * files, through read() and parse(), when the cache has no answer yet.
 */
#include "journal/Journal.h"

#include <cstdlib>

namespace kelto
{
namespace
{
// Keeps a value inside its column, since read() splits on line breaks and parse() on tabs. The two
// strings pair up character by character and must stay equally long; "a\tb\n" comes out as "a b".
juce::String field (const juce::String& text)
{
    return text.replaceCharacters ("\t\r\n", "   ").trim();
}

juce::File keltoFolderIn (const juce::File& base)
{
    return base.getChildFile ("KeltoUtil");
}
} // namespace

juce::File Journal::defaultFolder()
{
#if JUCE_LINUX || JUCE_BSD
    if (const char* stateHome = std::getenv ("XDG_STATE_HOME"); stateHome != nullptr && stateHome[0] == '/')
        return keltoFolderIn (juce::File (juce::CharPointer_UTF8 (stateHome)));
    return keltoFolderIn (juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/state"));
#elif JUCE_WINDOWS
    const auto localAppData = juce::SystemStats::getEnvironmentVariable ("LOCALAPPDATA", {});
    if (juce::File::isAbsolutePath (localAppData))
        return keltoFolderIn (juce::File (localAppData));
    return keltoFolderIn (juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory));
#else
    return keltoFolderIn (juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory));
#endif
}

Journal::Journal (Options o) : options (std::move (o))
{
    writer = std::thread ([this] { run(); });
}

Journal::~Journal()
{
    {
        // Set under the mutex, so the writer cannot check the flag, miss the change and then sleep
        // through the notification.
        std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
    }
    wake.notify_all();
    writer.join();
}

Journal& Journal::get()
{
    static Journal journal ({ defaultFolder() });
    return journal;
}

void Journal::useFolder (const juce::File& folder)
{
    // write() looks up the folder for each line, so lines still queued would otherwise land in the
    // new one. It comes before the lock because flush() takes the same non-recursive mutex.
    flush();
    std::lock_guard<std::mutex> lock (mutex);
    options.folder = folder;
    // What is known of the last lines was the old folder's.
    lastOfKind.clear();
    earlierRead = false;
}

void Journal::record (const juce::String& what, const juce::String& subject, const juce::String& result)
{
    const auto line = (juce::Time::getCurrentTime().toISO8601 (true) + "\t" + field (what) + "\t" + field (subject) + "\t"
                       + field (result) + "\n")
                          .toStdString();
    {
        std::lock_guard<std::mutex> lock (mutex);
        // Remembered before the queue check, so last() knows of this entry even when its line is
        // dropped below.
        lastOfKind[what] = Entry { juce::Time::getCurrentTime(), what, field (subject), field (result) };
        if (queue.size() >= options.maxQueued)
        {
            ++dropped;
            return;
        }
        queue.push_back (line);
    }
    wake.notify_one();
}

bool Journal::flush (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (mutex);
    // An empty queue alone is not enough: run() takes a line off before writing it, and the
    // writing flag covers that gap. The result is false when the time runs out first.
    return drained.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return queue.empty() && ! writing; });
}

juce::File Journal::getFolder() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return options.folder;
}

juce::File Journal::getFile() const
{
    return getFolder().getChildFile (kFileName);
}

int Journal::getDropped() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return dropped;
}

int Journal::getFailed() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return failed;
}

juce::String Journal::getLastFailure() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return lastFailure;
}

void Journal::run()
{
    std::unique_lock<std::mutex> lock (mutex);
    for (;;)
    {
        // Stopping does not end the loop by itself: with three lines still queued, all three are
        // written before the break below.
        wake.wait (lock, [this] { return stopping || ! queue.empty(); });
        if (queue.empty())
            break; // stopping, and all is written

        auto line = std::move (queue.front());
        queue.pop_front();
        writing = true;
        // write() locks the same mutex itself and may take as long as the disk does, so it must
        // run unlocked. Lines recorded meanwhile wait for the next round.
        lock.unlock();
        write (line);
        lock.lock();
        writing = false;
        if (queue.empty())
            drained.notify_all();
    }
    drained.notify_all();
}

void Journal::write (const std::string& line)
{
    juce::File folder;
    juce::int64 maxBytes = 0;
    {
        std::lock_guard<std::mutex> lock (mutex);
        folder = options.folder;
        maxBytes = options.maxBytes;
    }

    juce::String failure;
    if (! folder.isDirectory())
        if (const auto made = folder.createDirectory(); made.failed())
            failure = made.getErrorMessage();

    if (failure.isEmpty())
    {
        const auto file = folder.getChildFile (kFileName);
        // With 1048576 bytes allowed and 1048500 in the file, a line of 76 bytes still fits and
        // one of 77 rotates first. An empty file is not rotated, so a line longer than the limit
        // is still written whole.
        if (file.getSize() > 0 && file.getSize() + (juce::int64) line.size() > maxBytes)
            rotate (file);

        juce::FileOutputStream out (file);
        if (! out.openedOk())
            failure = out.getStatus().getErrorMessage();
        else if (! out.write (line.data(), line.size()))
            failure = "the line could not be written";
        else
        {
            // The stream buffers, so a full disk may show only here; the status is asked after the
            // flush.
            out.flush();
            if (out.getStatus().failed())
                failure = out.getStatus().getErrorMessage();
        }
        if (failure.isNotEmpty())
            failure = file.getFullPathName() + ": " + failure;
    }
    else
    {
        failure = folder.getFullPathName() + ": " + failure;
    }

    if (failure.isNotEmpty())
    {
        std::lock_guard<std::mutex> lock (mutex);
        ++failed;
        lastFailure = failure;
    }
}

void Journal::rotate (const juce::File& file)
{
    int kept = 0;
    {
        std::lock_guard<std::mutex> lock (mutex);
        kept = options.keptOldFiles;
    }
    const auto folder = file.getParentDirectory();
    const auto old = [&] (int n) { return folder.getChildFile (juce::String (kFileName) + "." + juce::String (n)); };
    if (kept <= 0)
    {
        file.deleteFile();
        return;
    }
    // Works from the oldest down so that each target name is free. With two kept files, .2 is
    // deleted, .1 becomes .2 and the current file becomes .1.
    old (kept).deleteFile();
    for (int n = kept - 1; n >= 1; --n)
        if (old (n).existsAsFile())
            old (n).moveFileTo (old (n + 1));
    file.moveFileTo (old (1));
}

std::optional<Journal::Entry> Journal::last (const juce::String& what)
{
    juce::File folder;
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (const auto it = lastOfKind.find (what); it != lastOfKind.end())
            return it->second;
        if (earlierRead)
            return std::nullopt;
        folder = options.folder;
    }

    // Read outside the lock: record() must never wait for the disk.
    const auto earlier = read (folder);
    std::lock_guard<std::mutex> lock (mutex);
    // Two callers may both have read the files while the lock was off; only the first merges.
    if (! earlierRead)
    {
        earlierRead = true;
        // Entries come oldest first, so the last of a kind stands, even when times are equal. One
        // this process recorded with a later time stays.
        for (const auto& entry : earlier)
            if (lastOfKind.count (entry.what) == 0 || lastOfKind[entry.what].time <= entry.time)
                lastOfKind[entry.what] = entry;
    }
    if (const auto it = lastOfKind.find (what); it != lastOfKind.end())
        return it->second;
    return std::nullopt;
}

std::optional<Journal::Entry> Journal::parse (const juce::String& line)
{
    const auto fields = juce::StringArray::fromTokens (line.trimCharactersAtEnd ("\r\n"), "\t", {});
    if (fields.size() != 4)
        return std::nullopt;
    const auto time = juce::Time::fromISO8601 (fields[0]);
    // JUCE returns the default time for text it cannot parse, so that value marks a bad line.
    if (time == juce::Time())
        return std::nullopt;
    return Entry { time, fields[1], fields[2], fields[3] };
}

std::vector<Journal::Entry> Journal::read (const juce::File& folder, int keptOldFiles)
{
    std::vector<Entry> entries;
    // The highest number is the oldest file: with 2 the order is .2, .1, then the current one.
    // Missing files and lines that do not parse are skipped.
    for (int n = keptOldFiles; n >= 0; --n)
    {
        const auto file = folder.getChildFile (n == 0 ? juce::String (kFileName) : juce::String (kFileName) + "." + juce::String (n));
        if (! file.existsAsFile())
            continue;
        juce::StringArray lines;
        file.readLines (lines);
        for (const auto& line : lines)
            if (auto entry = parse (line))
                entries.push_back (std::move (*entry));
    }
    return entries;
}

namespace journalText
{
namespace
{
// For the sample subject below, the version is "v1.2" and the file "mb.hex", giving "main board
// v1.2 (mb.hex)" followed by the time. Only a result of exactly "complete" reads as completed.
juce::String flashLine (const juce::String& kind, const std::optional<Journal::Entry>& entry)
{
    if (! entry.has_value())
        return kind + ": none recorded";
    // "Kelto main board firmware v1.2 (CRC: 0x...) from mb.hex"
    const auto version = entry->subject.fromFirstOccurrenceOf ("firmware ", false, false).upToFirstOccurrenceOf (" (", false, false);
    const auto file = entry->subject.fromLastOccurrenceOf (" from ", false, false);
    return kind + " " + version + " (" + file + "), " + entry->time.formatted ("%Y-%m-%d %H:%M") + ", "
           + (entry->result == complete ? "completed" : "did not complete");
}
} // namespace

juce::String lastFlashed (const std::optional<Journal::Entry>& mainBoard, const std::optional<Journal::Entry>& voiceCard)
{
    return "Last flashed from this computer (the Kelto does not report its version):\n" + flashLine ("main board", mainBoard) + "; "
           + flashLine ("voice cards", voiceCard);
}
} // namespace journalText

} // namespace kelto
