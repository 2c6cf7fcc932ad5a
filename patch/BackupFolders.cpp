/*
 * Names the two roots for automatic backups and finds the backup folders under a given root by
 * their names alone: list() keeps the direct subfolders that isBackupName() accepts and sorts them
 * with newer().
 */
#include "patch/BackupFolders.h"

#include "common/UserFolders.h"

#include <algorithm>

namespace patchBackup
{
namespace
{
// Folders the backups made: the date and time at the start of the name.
bool isBackupName (const juce::String& name)
{
    return name.length() >= 19 && name.substring (0, 19).containsOnly ("0123456789- ") && name[4] == '-' && name[10] == ' ';
}

// Newest first: the date sorts as text; ", 10" after ", 9".
bool newer (const juce::File& a, const juce::File& b)
{
    const auto na = a.getFileName(), nb = b.getFileName();
    const auto da = na.substring (0, 19), db = nb.substring (0, 19);
    if (da != db)
        return da > db;
    // Without a ", " the text is empty and counts as 0, so "2024-05-01 10-20-30" sorts after
    // "2024-05-01 10-20-30, 2". Compared as numbers, 10 ranks above 9; as text it would not.
    return na.fromFirstOccurrenceOf (", ", false, false).getIntValue() > nb.fromFirstOccurrenceOf (", ", false, false).getIntValue();
}
} // namespace

juce::File defaultRoot()
{
    return kelto::files::userConfigFolder().getChildFile ("KeltoUtil").getChildFile ("Backups");
}

juce::File emulatedRoot()
{
    return kelto::files::userConfigFolder().getChildFile ("KeltoUtil").getChildFile ("Emulated Kelto Backups");
}

juce::Array<juce::File> list (const juce::File& root)
{
    juce::Array<juce::File> folders;
    for (const auto& f : root.findChildFiles (juce::File::findDirectories, false, "*"))
        if (isBackupName (f.getFileName()))
            folders.add (f);
    std::sort (folders.begin(), folders.end(), newer);
    return folders;
}
} // namespace patchBackup
