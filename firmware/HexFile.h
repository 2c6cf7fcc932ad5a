#pragma once

#include "firmware/FirmwareImage.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>

// A firmware file the user names, read into an image: only a regular file of
// at most kMaxBytes is read (a FIFO would hold the program, a device could fill
// its memory), then the HEX reader fills the image. The window's "Open File"
// and keltoutil's info and update read through here.
struct HexFile
{
    // The largest Intel HEX file taken: a whole image in HEX with long lines and
    // comments is well under it.
    static constexpr size_t kMaxBytes = 16 * 1024 * 1024;

    // Reads the file at path (the system's bytes) into image. A file that
    // cannot be read leaves the image untouched.
    static HexFile read (const std::string& path, FirmwareImage& image);

    // Why the file could not be read, as "does not exist" or "is unreadable:
    // Permission denied" (after its name); empty when it was read.
    juce::String whyNotRead;
    // What the reader made of it, once read.
    HexReadResult result = HexReadResult::noData;
    // The file as read, for a caller that explains a refusal.
    juce::MemoryBlock bytes;

    bool wasRead() const noexcept { return whyNotRead.isEmpty(); }
};
