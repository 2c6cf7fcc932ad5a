#pragma once

#include "common/Path.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>
#include <vector>

// Reading files the user names, bounded: what is not a regular file is
// refused before it is opened (a FIFO would block, a device could never end),
// and nothing larger than the caller's limit is read.
namespace kelto::files
{
// The largest patch file the program takes: a single dump is 295 bytes. (An
// Intel HEX file's bound is HexFile::kMaxBytes.)
constexpr size_t kMaxPatchFileBytes = 64 * 1024;

// Paths are as the system gives them: bytes, not necessarily UTF-8.
// Why this path cannot be read as a regular file of at most maxBytes, or an
// empty text when it can: no such file, a folder, not a regular file, too
// large, or unreadable with the system's reason. The text follows the file's
// name as the caller shows it: "does not exist", "is unreadable: Permission
// denied".
juce::String whyNotReadable (const std::string& path, size_t maxBytes);

// Reads the whole file into `data` after the checks above; on failure `data`
// is left empty and the message says why, in the same form. The read stops at maxBytes + 1
// bytes, so a file that grows while it is read cannot take more memory.
juce::Result readRegularFile (const Path& file, size_t maxBytes, juce::MemoryBlock& data);

// Whether the path names a folder (following links), or anything at all, by
// the system's bytes.
bool isFolderPath (const std::string& path);
bool pathExists (const std::string& path);

// Why a folder cannot be listed ("does not exist", "is unreadable:
// Permission denied"), or an empty text when it can.
juce::String whyNotListable (const std::string& path);

// The names in a folder of everything but folders and hidden entries, as the
// system gives them, sorted by their bytes; empty when it cannot be listed.
std::vector<std::string> fileNamesIn (const std::string& folderPath);

// A folder's path and a name in it, joined with one separator.
std::string childPath (const std::string& folderPath, const std::string& name);
} // namespace kelto::files
