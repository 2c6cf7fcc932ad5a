#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

// The automatic backups taken before patches on the Kelto are overwritten:
// one dated folder of patch dumps per send, under the user's application-data
// folder, the newest few kept.
namespace patchBackup
{
constexpr int kKeep = 10;

// <the user's settings folder>/KeltoUtil/Backups: ~/.config (or
// $XDG_CONFIG_HOME) on Linux, %APPDATA% on Windows.
juce::File defaultRoot();
// Beside it, for the emulated Kelto: backups of its patches must not push the
// real Kelto's out of the newest few kept.
juce::File emulatedRoot();

struct Made
{
    juce::File folder;
    juce::Result result = juce::Result::ok();
};

// A new folder "2026-12-17 14-05-09" (", 2", ", 3"... when that name is taken)
// under root holding each dump as "A05 Name.syx", written safely; then the
// oldest backups beyond `keep` are deleted. On failure nothing is pruned and
// the result says which file and why.
Made save (const juce::File& root, const std::map<int, juce::MemoryBlock>& dumps, int keep = kKeep);

// The backup folders under root, newest first.
juce::Array<juce::File> list (const juce::File& root);

// Deletes all but the newest `keep` backup folders.
void prune (const juce::File& root, int keep);

// save() on a thread of its own: a backup of the whole memory takes hundreds
// of fsyncs, seconds on an SD card, and the window must go on answering (and
// take a Cancel) meanwhile. `done` is called on the message thread once the
// files are written, unless this object has gone by then.
class BackgroundSave
{
public:
    BackgroundSave (juce::File root, std::map<int, juce::MemoryBlock> dumps, int keep, std::function<void (const Made&)> done);
    // Waits for the write under way to end (it is never left half done).
    ~BackgroundSave();

    // Run on the backup's thread before anything is written; tests hold the
    // write there to see what happens meanwhile.
    static inline std::function<void()> beforeWriting;

private:
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
    std::thread thread;
};

// What the last send overwrote, exactly as it was read before the send, and
// the backup folder it was saved in: what "Undo Last Send" puts back. Kept as
// a bank file "Undo <backup folder's name>.syx" under root, so that it
// outlives the program and later files put into the backup folder change
// nothing.
struct UndoRecord
{
    juce::File folder;
    std::map<int, juce::MemoryBlock> dumps;
};
juce::Result saveUndo (const juce::File& root, const UndoRecord& record);
std::optional<UndoRecord> loadUndo (const juce::File& root);
// Whether there is a record, without reading it (a window asks at every refresh).
bool hasUndo (const juce::File& root);
} // namespace patchBackup
