#pragma once

#include <juce_core/juce_core.h>

#include <string>

// Texts that come from outside (patch names from files and from the Kelto,
// file names) shown on a terminal or in the console: control characters are
// written as \xNN, so no text can move the cursor, clear the screen or set a
// terminal's title.
namespace kelto
{
juce::String printable (const juce::String& text);

// A path as the system gives it, which need not be UTF-8: valid UTF-8 comes
// through as its characters, any other byte as \xNN; control characters too.
juce::String printablePath (const std::string& bytes);
} // namespace kelto
