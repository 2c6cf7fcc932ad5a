#pragma once

#include <juce_core/juce_core.h>

#include <map>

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
} // namespace patchBackup
