/*
 * Loads a whole HEX file into memory, then parses it from there.
 */
#include "firmware/HexFile.h"

#include "common/InputFile.h"

HexFile HexFile::read (const std::string& path, FirmwareImage& image)
{
    HexFile file;
    if (const auto opened = kelto::files::readRegularFile (path, kMaxBytes, file.bytes); opened.failed())
    {
        file.whyNotRead = opened.getErrorMessage();
        return file;
    }

    // false makes the stream read file.bytes in place, uncopied.
    juce::MemoryInputStream stream (file.bytes, false);
    file.result = image.readHex (stream);
    return file;
}
