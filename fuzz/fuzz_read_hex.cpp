// libFuzzer target for FirmwareImage::readHex.
//
// Every input is written to a file and read through a FileInputStream, as the page does. Checks:
// - the result is one of the known values and the record keeps its invariants (dataEnd inside the
//   buffer, nothing but 0xFF at or above dataEnd, a loaded header that the updaters can use);
// - for inputs of plain 7-bit bytes, the result and the whole record equal those of a
//   straightforward reader built on InputStream::readNextLine and String::getHexValue32, so the
//   fast line splitting keeps the exact line rules.

#include "firmware/FirmwareImage.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
// Feeds each input to FirmwareImage::readHex and judges the outcome in three stages: the bounds of
// the record, then the rules that belong to the result, then, for 7-bit input, a comparison with
// Reference, which reads the same file again. One image serves the whole process, so the checks
// also cover what a read must reset and what it must leave from the input before. A failed check
// aborts, which libFuzzer reports as a crash along with the input.
constexpr uint32_t kSize = FirmwareImage::kSize;

[[noreturn]] void fail (const char* what)
{
    std::fprintf (stderr, "invariant broken: %s\n", what);
    std::abort();
}

void check (bool condition, const char* what)
{
    if (! condition)
        fail (what);
}

struct Reference
{
    // Positions that no record writes stay 0xFF, so they compare equal with the untouched part of
    // the image.
    std::vector<uint8_t> data = std::vector<uint8_t> (kSize, 0xFF);
    uint32_t dataEnd = 0;
    // Set only by a byte that lands inside the buffer; a file whose data all lies at or above
    // kSize therefore expects noData.
    bool hadData = false;

    // The line rules, one readNextLine at a time. Returns false for badLine.
    bool read (juce::FileInputStream& stream)
    {
        // Runs on from one data record to the next; only types 2 and 4 set it.
        uint32_t address = 0;
        while (! stream.isExhausted())
        {
            const auto line = stream.readNextLine();
            // An empty line fails here too, since line[0] is then 0. A line end at the very end of
            // the file makes no such line, because the stream is already exhausted.
            if (line[0] != ':')
                return false;
            const auto n = line.substring (1, 3).getHexValue32();
            const auto type = line.substring (7, 9).getHexValue32();
            // Tested before any length, so a short end record is accepted, and whatever follows it
            // is not read.
            if (type == 1)
                break;
            if (type == 2 || type == 4)
            {
                // Nine characters up to the type, two for each of n bytes and two for the
                // checksum: n = 16 needs 43. The checksum digits must be present, but their value
                // is not compared.
                if (line.length() < 11 + 2 * n)
                    return false;
                const auto value = (uint32_t) line.substring (9, 13).getHexValue32();
                // A value of 0x1000 in type 2 and a value of 1 in type 4 both give address 65536.
                address = type == 2 ? value * 16 : value * 65536;
            }
            else if (type == 0)
            {
                if (line.length() < 11 + 2 * n)
                    return false;
                for (int k = 0; k < n; ++k)
                {
                    const auto b = (uint8_t) line.substring (9 + 2 * k, 11 + 2 * k).getHexValue32();
                    if (address < kSize)
                    {
                        data[address] = b;
                        // The maximum, because a type 2 or 4 record can move back: a byte at 0x100
                        // followed by one at 0 leaves dataEnd at 0x101.
                        dataEnd = std::max (dataEnd, address + 1);
                        hadData = true;
                    }
                    // Also counts the bytes dropped above kSize, so the position stays that of the
                    // file.
                    ++address;
                }
            }
        }
        return true;
    }
};

juce::File inputFile()
{
    // The process id keeps fuzzers running side by side from overwriting each other's input.
    static const juce::File file = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                       .getChildFile ("fuzz_read_hex_" + juce::String ((int) ::getpid()) + ".hex");
    return file;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* bytes, size_t size)
{
    const auto file = inputFile();
    {
        // Plain POSIX writes: juce's FileOutputStream syncs to disk on every input.
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        check (fd >= 0, "input file opened");
        // A short write would leave a file that differs from bytes, and the 7-bit test below looks
        // at bytes.
        check (::write (fd, bytes, size) == (ssize_t) size, "input written");
        ::close (fd);
    }

    static auto image = std::make_unique<FirmwareImage>();
    const auto previousChecksum = image->checksum;

    HexReadResult result;
    {
        juce::FileInputStream stream (file);
        check (stream.openedOk(), "stream opened");
        result = image->readHex (stream);
    }

    static const std::vector<uint8_t> allFF (kSize, 0xFF);
    // Must come before the memcmp: with a larger dataEnd, kSize - dataEnd would wrap to a huge
    // length.
    check (image->dataEnd <= kSize, "dataEnd inside the buffer");
    check (std::memcmp (image->data + image->dataEnd, allFF.data(), kSize - image->dataEnd) == 0,
           "nothing written at or above dataEnd");

    switch (result)
    {
        case HexReadResult::loaded:
        {
            // The sign is tested first, because the cast turns -1 into 0xFFFFFFFF, and adding
            // kHeaderSize could wrap that to a small sum.
            check (image->header >= 0 && (uint32_t) image->header + FirmwareImage::kHeaderSize <= kSize, "header inside");
            check (image->header == image->findHeader(), "header is the first tag");
            check (image->getKind() != FirmwareKind::none, "loaded image has a kind");
            const auto imageSize = image->getImageSize();
            const auto blockSize = image->getBlockSize();
            check (imageSize <= kSize, "imageSize inside");
            check (blockSize > 0, "blockSize above 0");
            if (image->getKind() == FirmwareKind::mainBoard && imageSize / blockSize > 0)
            {
                const uint64_t blocks = imageSize / blockSize;
                // Start of the last 64-byte report of the last block. With 4 blocks of 256 it is
                // 768 + 192 = 960, so the report ends at 1024. A block of 100 bytes takes two
                // reports and ends at 128, past the block itself, which is why the rounded-up
                // count is used.
                const uint64_t lastReport = (blocks - 1) * blockSize + 64 * ((blockSize + 63) / 64 - 1);
                check (lastReport + 64 <= kSize, "main-board reports inside");
            }
            check (image->checksum == FirmwareImage::computeChecksum (image->data, imageSize), "checksum");
            check (image->checksum <= 0xFFFFFF, "checksum has 24 bits");
            break;
        }
        case HexReadResult::noData:
            check (image->dataEnd == 0, "noData leaves dataEnd 0");
            check (image->checksum == previousChecksum, "noData keeps the checksum");
            break;
        case HexReadResult::noHeader:
            check (image->header == FirmwareImage::kNoHeader, "noHeader clears header");
            check (image->checksum == previousChecksum, "noHeader keeps the checksum");
            break;
        case HexReadResult::badHeader:
            check (image->header == FirmwareImage::kNoHeader, "badHeader clears header");
            check (image->checksum == previousChecksum, "badHeader keeps the checksum");
            break;
        case HexReadResult::badLine:
            check (image->checksum == previousChecksum, "badLine keeps the checksum");
            break;
        default:
            fail ("unknown result");
    }

    // From 0x80 up, a String may count several bytes as one character, so its columns would no
    // longer be byte positions.
    bool plain = true;
    for (size_t i = 0; i < size && plain; ++i)
        plain = bytes[i] < 0x80;

    if (plain)
    {
        // Kept between inputs to spare allocating kSize bytes each time, so all three fields must
        // be reset here.
        static Reference reference;
        std::fill (reference.data.begin(), reference.data.end(), (uint8_t) 0xFF);
        reference.dataEnd = 0;
        reference.hadData = false;
        juce::FileInputStream stream (file);
        const bool lineOk = reference.read (stream);

        // badLine comes first, as data may have been stored before the bad line. Reference knows
        // nothing of headers, so it can't tell the last three results apart.
        if (! lineOk)
            check (result == HexReadResult::badLine, "reference: badLine");
        else if (! reference.hadData)
            check (result == HexReadResult::noData, "reference: noData");
        else
            check (result == HexReadResult::loaded || result == HexReadResult::noHeader
                       || result == HexReadResult::badHeader,
                   "reference: data read");

        // Holds for badLine as well: both readers must have stored the same bytes up to that line.
        check (reference.dataEnd == image->dataEnd, "reference: dataEnd");
        check (std::equal (reference.data.begin(), reference.data.end(), image->data), "reference: data");
    }

    return 0;
}
