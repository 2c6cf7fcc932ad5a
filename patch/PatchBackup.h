#pragma once

#include "patch/BackupFolders.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

// The automatic backups taken before patches on the Kelto are overwritten:
// one dated folder of patch dumps per send, under the user's application-data
// folder. Each is an entry of the patch archive too; none is ever deleted
// here: they are the owner's.
namespace patchBackup
{

struct Made
{
    juce::File folder;
    juce::Result result = juce::Result::ok();
};

// A new folder "2026-12-17 14-05-09" (", 2", ", 3"... when that name is taken)
// under root holding each dump as "A05 Name.syx", written safely, and each
// dump recorded in the patch archive as backed up. On failure the result says
// which file and why (the archive keeps the dumps even then).
Made save (const juce::File& root, const std::map<int, juce::MemoryBlock>& dumps);


// save() on a thread of its own: a backup of the whole memory takes hundreds
// of fsyncs, seconds on an SD card, and the window must go on answering (and
// take a Cancel) meanwhile. `done` is called on the message thread once the
// files are written, unless this object has gone by then.
class BackgroundSave
{
public:
    BackgroundSave (juce::File root, std::map<int, juce::MemoryBlock> dumps, std::function<void (const Made&)> done);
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
