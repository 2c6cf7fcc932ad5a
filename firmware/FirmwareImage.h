#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

// What readHex made of a file. The numbers are fixed; the page turns each into its console text.
enum class HexReadResult : int
{
    loaded = 0,    // data read, header found and usable, checksum computed
    noData = 2,    // no data byte landed inside the buffer
    badLine = 3,   // a line without ':' or a 00/02/04 record shorter than its byte count requires
    noHeader = 5,  // data read, but no tag anywhere in the buffer
    badHeader = 6  // a tag was found, but its header cannot be used safely (see FirmwareImage::isUsableHeader)
};

// Which board an image is for, decided by its tag alone.
enum class FirmwareKind
{
    none,
    mainBoard, // "KeltoMBD" or "KeltoMB2"
    voiceCard  // "KeltoVox" or "KeltoVC2"
};

// One firmware file in memory, addressed like the Kelto's flash: byte a of data holds address a.
// readHex is the only writer. Everyone else (page, bootloader link, updaters) reads the record in
// place, and only after readHex returned loaded: then header is set, the header fields below are
// safe to use (imageSize <= kSize, blockSize > 0, every main-board data report inside data) and
// checksum covers bytes 0 .. imageSize-1.
class FirmwareImage
{
public:
    static constexpr uint32_t kSize = 266240;       // 0x41000 bytes of flash
    static constexpr uint32_t kTagSize = 8;
    static constexpr uint32_t kHeaderSize = 19;     // tag, major, minor, 3 unused, imageSize, blockSize
    static constexpr uint32_t kReportSize = 64;     // bytes per data report on the main board's bootloader
    static constexpr int kNoHeader = -1;

    // Offsets inside the header, counted from the tag's first byte. Multi-byte fields are
    // little-endian and not aligned.
    static constexpr uint32_t kVersionMajorOffset = 8;
    static constexpr uint32_t kVersionMinorOffset = 9;
    static constexpr uint32_t kImageSizeOffset = 13;
    static constexpr uint32_t kBlockSizeOffset = 17;

    FirmwareImage();

    // Reads an Intel HEX file from the stream's current position to its end (or its end-of-file
    // record), then finds the header and computes the checksum.
    HexReadResult readHex (juce::InputStream& stream);

    // Position of the first tag in data (the lowest position, whichever tag), or kNoHeader.
    int findHeader() const;

    // 24-bit shift-register checksum over 16-bit little-endian words; the main board's bootloader
    // computes the same. With an odd length the last word takes the byte after the range as its
    // high byte, so that byte must be readable.
    static uint32_t computeChecksum (const uint8_t* bytes, uint32_t length);

    // Upper-case hex without leading zeros: 0xA0A1 -> "A0A1", 0 -> "0".
    static juce::String checksumToText (uint32_t value);
    juce::String getChecksumText() const { return checksumToText (checksum); }

    // The header fields, read from data through header. All return 0 / none / empty without a header.
    bool hasHeader() const noexcept { return header != kNoHeader; }
    juce::String getTag() const;
    FirmwareKind getKind() const noexcept;
    uint8_t getVersionMajor() const noexcept;
    uint8_t getVersionMinor() const noexcept;
    uint32_t getImageSize() const noexcept;
    uint16_t getBlockSize() const noexcept;

    // The kind named by the 8 bytes at tag (byte for byte, case matters), none if they are no tag.
    static FirmwareKind kindOfTag (const uint8_t* tag) noexcept;

    // The record. Field order and meaning are fixed; only readHex writes them.
    uint8_t data[kSize];
    uint32_t checksum = 0;
    uint32_t dataEnd = 0;      // one past the highest address that got a byte in the last read
    int header = kNoHeader;    // position of the tag in data, or kNoHeader

    // Data records are placed one after the other from the last address record; a record whose
    // own address (its offset plus that address record) differs from where it was placed makes
    // the file not contiguous. The first such record, from the last read: its line (1-based; 0
    // when every record followed the one before), the address it gives and where it was placed.
    uint64_t misplacedLine = 0;
    uint32_t misplacedRecordAddress = 0;
    uint32_t misplacedPlacedAt = 0;
    bool isContiguous() const noexcept { return misplacedLine == 0; }

private:
    bool isUsableHeader (int position) const noexcept;

    JUCE_DECLARE_NON_COPYABLE (FirmwareImage)
};
