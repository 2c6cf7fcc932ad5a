#pragma once

#include <juce_core/juce_core.h>

// Where the automatic backups are kept and which folders there are backups:
// what both the backups and the patch archive (which imports them once) know.
namespace patchBackup
{
// <the user's settings folder>/KeltoUtil/Backups: ~/.config (or
// $XDG_CONFIG_HOME) on Linux, %APPDATA% on Windows.
juce::File defaultRoot();
// Beside it, for the emulated Kelto: its made-up patches stay apart from the
// real Kelto's.
juce::File emulatedRoot();

// The backup folders under root, newest first.
juce::Array<juce::File> list (const juce::File& root);
} // namespace patchBackup
