#pragma once

#include "common/Path.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>

// Writing files so that a failure cannot destroy what was there.
namespace kelto::files
{
// Writes the bytes to a temporary file in the target's folder, checks every
// write, the flush and the sync to the disk, and only then renames it over the
// target. An existing target keeps its permissions (and its owner where the
// process may keep it); a symbolic link keeps pointing where it did and the
// file it names is replaced. A target that exists and is not a regular file
// (a folder, a device, a FIFO) is refused. On failure the old file is
// untouched, no temporary file is left, and the message names the file and
// gives the system's reason.
juce::Result writeFileSafely (const Path& target, const void* data, size_t size);
inline juce::Result writeFileSafely (const Path& target, const juce::MemoryBlock& data)
{
    return writeFileSafely (target, data.getData(), data.getSize());
}

// A folder to write into: made, with its parents, when missing; refused when
// something that is not a folder is in its place.
juce::Result makeFolder (const Path& folder);

// Whether a path as the user typed it names a folder: it ends in a separator.
bool namesFolder (const std::string& path);

// The full path of a juce::File as its bytes (Path's own conversion).
std::string nativePath (const juce::File& file);

// The system's text for an error number ("No space left on device").
juce::String systemReason (int errorNumber);
} // namespace kelto::files
