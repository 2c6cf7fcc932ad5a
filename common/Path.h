#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <utility>

namespace kelto::files
{
// A path as the system gives it: its bytes, which on Linux need not be UTF-8
// (a juce::File, which holds text, would not keep them). The core takes every
// path it reads or writes as this; a juce::File from the window turns into one
// where it is handed in, and a path typed on the command line stays its bytes.
class Path
{
public:
    Path (std::string systemBytes) : bytes (std::move (systemBytes)) {}
    Path (const char* systemBytes) : bytes (systemBytes) {}
    Path (const juce::File& file) : bytes (file.getFullPathName().toStdString()) {}

    const std::string& str() const { return bytes; }
    operator const std::string&() const { return bytes; }

private:
    std::string bytes;
};
} // namespace kelto::files
