/*
 * Saves patch dumps to a fresh dated folder and keeps one undo record beside those folders. save()
 * works on the calling thread; BackgroundSave runs it on a thread of its own and hands the result
 * back through the message loop. saveUndo() puts the backup folder's name into the record's file
 * name and loadUndo() rebuilds the folder from it, so both must agree on prefix and extension.
 */
#include "patch/PatchBackup.h"

#include "journal/Journal.h"
#include "archive/PatchArchive.h"
#include "patch/PatchLibrary.h"
#include "common/SafeFile.h"

#include <juce_events/juce_events.h>

#include <algorithm>

namespace patchBackup
{
Made save (const juce::File& root, const std::map<int, juce::MemoryBlock>& dumps)
{
    Made made;
    const auto stamp = juce::Time::getCurrentTime().formatted ("%Y-%m-%d %H-%M-%S");
    made.folder = root.getChildFile (stamp);
    // Two saves within one second get the same stamp, so the second takes ", 2" and a third ", 3".
    for (int n = 2; made.folder.exists(); ++n)
        made.folder = root.getChildFile (stamp + ", " + juce::String (n));

    // Recorded first: a disk too full for the folder must not lose the patches.
    archive::recorder::Operation ("Backup").record (dumps, archive::How::backup, made.folder);
    made.result = bankFile::saveFolder (made.folder, dumps);
    kelto::Journal::get().record ("backup", made.folder.getFullPathName(), made.result.wasOk() ? juce::String ((int) dumps.size()) + (dumps.size() == 1 ? " patch kept" : " patches kept") : kelto::journalText::failed (made.result.getErrorMessage()));
    // A folder this call made and could not fill is no backup; an empty one
    // left behind would look like one. (Only an empty folder is removed.)
    if (made.result.failed() && made.folder.isDirectory() && made.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles) == 0)
        made.folder.deleteFile();
    return made;
}

BackgroundSave::BackgroundSave (juce::File root, std::map<int, juce::MemoryBlock> dumps, std::function<void (const Made&)> done)
{
    // The lambda owns its data and does not capture this, so the thread reads nothing from the
    // object. beforeWriting is copied here; setting it later does not affect this run.
    thread = std::thread ([root = std::move (root), dumps = std::move (dumps), done = std::move (done),
                           weak = std::weak_ptr<bool> (alive), hold = beforeWriting]
    {
        if (hold)
            hold();
        auto made = std::make_shared<Made> (save (root, dumps));
        juce::MessageManager::callAsync ([weak, made, done]
        {
            if (! weak.expired())
                done (*made);
        });
    });
}

BackgroundSave::~BackgroundSave()
{
    // Dropped before the join: a done already queued, or queued while waiting here, then finds
    // weak expired and is skipped.
    alive.reset();
    if (thread.joinable())
        thread.join();
}

namespace
{
const juce::String kUndoPrefix { "Undo " };
}

juce::Result saveUndo (const juce::File& root, const UndoRecord& record)
{
    if (const auto made = kelto::files::makeFolder (root); made.failed())
        return made;
    const auto file = root.getChildFile (kUndoPrefix + record.folder.getFileName() + ".syx");
    // Records under other names are deleted only after this succeeds, so a failed write leaves
    // them in place.
    if (const auto written = bankFile::save (file, record.dumps); written.failed())
        return written;
    // One record: the last send's.
    for (const auto& old : root.findChildFiles (juce::File::findFiles, false, kUndoPrefix + "*.syx"))
        if (old != file)
            old.deleteFile();
    return juce::Result::ok();
}

bool hasUndo (const juce::File& root)
{
    // Exactly one, as loadUndo() demands: with two files nothing tells which send was the last.
    return root.getNumberOfChildFiles (juce::File::findFiles, kUndoPrefix + "*.syx") == 1;
}

std::optional<UndoRecord> loadUndo (const juce::File& root)
{
    const auto files = root.findChildFiles (juce::File::findFiles, false, kUndoPrefix + "*.syx");
    if (files.size() != 1)
        return std::nullopt;
    auto read = bankFile::load (files[0]);
    if (! read.ok() || read.dumps.empty())
        return std::nullopt;
    UndoRecord record;
    // "Undo X.syx" gives the folder X under root. Only the name is kept, so the backup folder must
    // lie directly in root.
    record.folder = root.getChildFile (files[0].getFileNameWithoutExtension().substring (kUndoPrefix.length()));
    record.dumps = std::move (read.dumps);
    return record;
}
} // namespace patchBackup
