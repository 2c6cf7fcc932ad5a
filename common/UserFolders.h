#pragma once

#include <juce_core/juce_core.h>

namespace kelto::files
{
// The folder where a user's programs keep their settings and data: on Linux
// $XDG_CONFIG_HOME when it is set to an absolute path, otherwise ~/.config (the
// XDG base directory rules; JUCE's userApplicationDataDirectory reads only
// ~/.config/user-dirs.dirs and so never sees the variable); elsewhere the
// system's application-data folder (%APPDATA%, ~/Library).
juce::File userConfigFolder();
// Where a user's programs keep data of their own (the patch archive): on
// Linux $XDG_DATA_HOME when it is an absolute path, otherwise ~/.local/share;
// %LOCALAPPDATA% on Windows (it stays on this machine); elsewhere the
// application-data folder.
juce::File userDataFolder();
} // namespace kelto::files
