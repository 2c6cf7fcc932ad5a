#include "firmware/FirmwareImage.h"
#include "emulator/EmulatedBootloader.h"
#include "HexText.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using kelto::test::dataRecord;
using kelto::test::endOfFile;
using kelto::test::extendedLinear;
using kelto::test::extendedSegment;
using kelto::test::putHeader;

namespace
{
constexpr uint32_t kSize = FirmwareImage::kSize;

std::vector<uint8_t> bytesOf (const std::string& s) { return { s.begin(), s.end() }; }

// "abcd" followed by a main-board header (v1.2, imageSize 4, blockSize 64): checksum 0xA0A1.
std::vector<uint8_t> smallImage (const std::string& tag = "KeltoMBD")
{
    std::vector<uint8_t> bytes (23, 0);
    bytes[0] = 'a'; bytes[1] = 'b'; bytes[2] = 'c'; bytes[3] = 'd';
    putHeader (bytes, 4, tag, 1, 2, 4, 64);
    return bytes;
}

// The small image as two data records, without line ends.
std::vector<std::string> smallImageLines (const std::string& tag = "KeltoMBD")
{
    const auto bytes = smallImage (tag);
    return { dataRecord (0, { bytes.begin(), bytes.begin() + 16 }), dataRecord (16, { bytes.begin() + 16, bytes.end() }) };
}

std::string join (const std::vector<std::string>& lines, const std::string& ending = "\n")
{
    std::string s;
    for (auto& l : lines)
        s += l + ending;
    return s;
}

class HexReader : public ::testing::Test
{
protected:
    std::unique_ptr<FirmwareImage> image = std::make_unique<FirmwareImage>();
    kelto::test::TempFolder temp;
    int fileCount = 0;

    HexReadResult readFile (const juce::File& file)
    {
        juce::FileInputStream stream (file);
        EXPECT_TRUE (stream.openedOk());
        return image->readHex (stream);
    }

    HexReadResult read (const std::string& text)
    {
        auto file = temp.getFile ("f" + juce::String (fileCount++) + ".hex");
        {
            juce::FileOutputStream out (file); // replaceWithData would delete the file for no bytes
            out.write (text.data(), text.size());
        }
        return readFile (file);
    }

    // Reads the small image so that header and checksum hold known values.
    void loadSmallImage()
    {
        ASSERT_EQ (read (join (smallImageLines()) + endOfFile()), HexReadResult::loaded);
        ASSERT_EQ (image->header, 4);
        ASSERT_EQ (image->checksum, 0xA0A1u);
    }

    bool restIsFF (uint32_t from) const
    {
        for (uint32_t a = from; a < kSize; ++a)
            if (image->data[a] != 0xFF)
                return false;
        return true;
    }
};

} // namespace

//==============================================================================
// Line rules: the result of whole files.
TEST_F (HexReader, ResultsOfWholeFiles)
{
    struct Case
    {
        const char* what;
        std::string text;
        HexReadResult expected;
    };

    const auto image = join (smallImageLines());
    const Case cases[] = {
        { "empty file", "", HexReadResult::noData },
        { "only an end-of-file record", ":00000001FF\n", HexReadResult::noData },
        { "only a count-0 data record", ":00000000FF\n", HexReadResult::noData },
        { "no end-of-file record", image, HexReadResult::loaded },
        { "text after the end-of-file record is never read", image + ":00000001FF\n\nrubbish\n:1", HexReadResult::loaded },
        { "blank line before the end-of-file record", image + "\n:00000001FF\n", HexReadResult::badLine },
        { "leading blank", " " + image, HexReadResult::badLine },
        { "line without colon", image + "00000001FF\n", HexReadResult::badLine },
        { "count-0 data record of 11 characters", ":00000000FF\n" + image, HexReadResult::loaded },
        { "count-0 data record of 10 characters", ":00000000F\n" + image, HexReadResult::badLine },
        { "data record one character short", image + ":0400000061626364\n", HexReadResult::badLine },
        { "data record without checksum digits but long enough", image + ":040000006162636400\n", HexReadResult::loaded },
        { "wrong checksum digits and extra characters", image + ":0400000061626364ZZextra\n", HexReadResult::loaded },
        { "type 04 shorter than 11 + 2N", image + ":020000040000\n", HexReadResult::badLine },
        { "type 02 shorter than 11 + 2N", image + ":0200000200000\n", HexReadResult::badLine },
        { "type 03 and 05 skipped even when short", ":04000003\n:05000005\n" + image, HexReadResult::loaded },
        { "unknown type skipped", ":FF0000AA\n" + image, HexReadResult::loaded },
        { "type 01 ends the read even with a count", image + ":05000001\n\n", HexReadResult::loaded },
        { "a single colon is a short data record", image + ":\n", HexReadResult::badLine },
        { "data with no tag", ":0400000001020304F2\n", HexReadResult::noHeader },
    };

    for (const auto& c : cases)
        EXPECT_EQ (read (c.text), c.expected) << c.what;
}

// Every way readNextLine ends a line gives the same image; CR CR LF holds an empty line.
TEST_F (HexReader, LineEndings)
{
    const auto lines = smallImageLines();
    const std::string lastWithout = lines[0] + "\n" + lines[1];
    const std::string nul = std::string (1, '\0');

    struct Case
    {
        const char* what;
        std::string text;
        HexReadResult expected;
    };
    const Case cases[] = {
        { "LF", join (lines, "\n"), HexReadResult::loaded },
        { "CR", join (lines, "\r"), HexReadResult::loaded },
        { "CR LF", join (lines, "\r\n"), HexReadResult::loaded },
        { "mixed", lines[0] + "\r" + lines[1] + "\r\n" + endOfFile() + "\n", HexReadResult::loaded },
        { "last line without line end", lastWithout, HexReadResult::loaded },
        { "NUL ends a line", lines[0] + nul + lines[1] + nul, HexReadResult::loaded },
        { "LF CR is two line ends: an empty line", lines[0] + "\n\r" + lines[1] + "\n", HexReadResult::badLine },
        { "CR CR LF holds an empty line", lines[0] + "\r\r\n" + lines[1] + "\n", HexReadResult::badLine },
        { "two NULs hold an empty line", lines[0] + nul + nul + lines[1], HexReadResult::badLine },
    };

    for (const auto& c : cases)
    {
        ASSERT_EQ (read (c.text), c.expected) << c.what;
        if (c.expected == HexReadResult::loaded)
        {
            EXPECT_EQ (image->dataEnd, 23u) << c.what;
            EXPECT_EQ (image->checksum, 0xA0A1u) << c.what;
            EXPECT_TRUE (restIsFF (23)) << c.what;
        }
    }
}

// Lines that cross the reader's internal chunks, and very long lines, keep the same rules.
TEST_F (HexReader, LongLinesAndChunkBoundaries)
{
    const auto lines = smallImageLines();

    // Put a CR exactly at every offset around a 64 KiB boundary before an LF: still one line end.
    for (size_t pad = 65530; pad < 65542; ++pad)
    {
        std::string text = ":00000003" + std::string (pad - 9, 'x') + "\r\n" + join (lines);
        ASSERT_EQ (read (text), HexReadResult::loaded) << pad;
        EXPECT_EQ (image->dataEnd, 23u);
    }

    // A data record whose checksum digits are followed by a megabyte of text.
    const auto longLine = lines[0] + std::string (1 << 20, '7') + "\n" + lines[1] + "\n";
    EXPECT_EQ (read (longLine), HexReadResult::loaded);

    // A 200 000-character line without a colon.
    EXPECT_EQ (read (std::string (200000, 'A') + "\n" + join (lines)), HexReadResult::badLine);
}

// Field reading follows getHexValue32: hex digits in order, other characters skipped, none gives 0.
TEST_F (HexReader, FieldDigits)
{
    struct Case
    {
        const char* what;
        std::string record;
        uint32_t address;
        uint8_t value;
    };
    const Case cases[] = {
        { "lower-case digits", ":01000000ab00", 0, 0xAB },
        { "count '1g' reads 1", ":1g0000004200", 0, 0x42 },
        { "data byte '4z' reads 4", ":010000004z00", 0, 0x04 },
        { "data byte 'zz' reads 0", ":01000000zz00", 0, 0x00 },
        { "type 'x4' reads 4", ":020000x40002F8\n:010000007700", 0x20000, 0x77 },
        { "type 04 value '0002'", ":020000040002F8\n:010000007700", 131072, 0x77 },
        { "type 02 value '1000'", ":020000021000EC\n:010000007700", 65536, 0x77 },
        { "type 04 takes characters 9-12 whatever N: N=0", ":000000040002\n:010000007700", 131072, 0x77 },
        { "type 04 takes characters 9-12 whatever N: N=1", ":0100000400020000\n:010000007700", 131072, 0x77 },
        { "type 02 with a skipped character", ":02000002-100EC\n:010000007700", 0x1000, 0x77 },
    };

    for (const auto& c : cases)
    {
        ASSERT_EQ (read (c.record + "\n" + join (smallImageLines())), HexReadResult::loaded) << c.what;
        EXPECT_EQ (image->data[c.address], c.value) << c.what;
    }
}

// Bytes follow one another at the running address; the load offset plays no part.
TEST_F (HexReader, RunningAddress)
{
    std::vector<uint8_t> first (16, 0x11), second (16, 0x22);
    ASSERT_EQ (read (dataRecord (0x0000, first) + "\n" + dataRecord (0x0100, second) + "\n"
                     + dataRecord (0x8000, bytesOf ("ab")) + "\n" + extendedLinear (1) + "\n"
                     + dataRecord (0x1234, bytesOf ("cd")) + "\n" + join (smallImageLines())),
               HexReadResult::loaded);

    for (uint32_t a = 0; a < 16; ++a)
        EXPECT_EQ (image->data[a], 0x11);
    for (uint32_t a = 16; a < 32; ++a)
        EXPECT_EQ (image->data[a], 0x22);
    EXPECT_EQ (image->data[32], 'a');
    EXPECT_EQ (image->data[33], 'b');
    EXPECT_EQ (image->data[0x10000], 'c');
    EXPECT_EQ (image->data[0x10001], 'd');
    EXPECT_EQ (image->data[0x100], 0xFF);
    // The small image's lines came last and continued at 0x10002.
    EXPECT_EQ (image->header, 0x10006);
    EXPECT_EQ (image->dataEnd, 0x10002u + 23u);
}

// Bytes at 266240 and above are dropped: never written, no data, no effect on dataEnd.
TEST_F (HexReader, AddressesOutsideTheBuffer)
{
    EXPECT_EQ (readFile (kelto::test::fixture ("hex/out_of_range_only.hex")), HexReadResult::noData);
    EXPECT_EQ (image->dataEnd, 0u);
    EXPECT_TRUE (restIsFF (0));

    // Far out, via a type 04 record.
    EXPECT_EQ (read (extendedLinear (0xFFFF) + "\n" + join (smallImageLines())), HexReadResult::noData);
    EXPECT_TRUE (restIsFF (0));

    // A record that straddles the end keeps the bytes inside.
    const auto text = join (smallImageLines()) + extendedSegment (0x40FF) + "\n"
                      + dataRecord (0, std::vector<uint8_t> (0x12, 0x5A)) + "\n";
    ASSERT_EQ (read (text), HexReadResult::loaded);
    EXPECT_EQ (image->dataEnd, kSize);
    EXPECT_EQ (image->data[kSize - 1], 0x5A);
    EXPECT_EQ (image->data[0x40FF0 - 1], 0xFF);
    EXPECT_EQ (image->checksum, 0xA0A1u); // the checksum field right after data is untouched
}

// A stream that delivers less than its reported length (a directory opens, but cannot be read)
// ends like readNextLine's empty lines would: badLine.
TEST_F (HexReader, StreamThatCannotBeRead)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "Windows does not open a directory as a file";
   #endif
    juce::FileInputStream stream (temp.get());
    ASSERT_TRUE (stream.openedOk());
    ASSERT_GT (stream.getTotalLength(), 0);
    EXPECT_EQ (image->readHex (stream), HexReadResult::badLine);
    EXPECT_EQ (image->dataEnd, 0u);
}

// What a failed read leaves behind, each after a good read.
TEST_F (HexReader, WhatAFailedReadLeaves)
{
    loadSmallImage();
    ASSERT_EQ (read (dataRecord (0, bytesOf ("xyz")) + "\n" + "bad\n" + dataRecord (0, bytesOf ("qq")) + "\n"),
               HexReadResult::badLine);
    EXPECT_EQ (image->data[0], 'x');
    EXPECT_EQ (image->data[3], 0xFF);  // the earlier file's bytes are gone
    EXPECT_EQ (image->dataEnd, 3u);
    EXPECT_EQ (image->header, 4);      // header and checksum as before the call
    EXPECT_EQ (image->checksum, 0xA0A1u);

    loadSmallImage();
    ASSERT_EQ (read (":00000001FF\n"), HexReadResult::noData);
    EXPECT_TRUE (restIsFF (0));
    EXPECT_EQ (image->dataEnd, 0u);
    EXPECT_EQ (image->header, 4);
    EXPECT_EQ (image->checksum, 0xA0A1u);

    loadSmallImage();
    ASSERT_EQ (read (dataRecord (0, bytesOf ("no tag here")) + "\n"), HexReadResult::noHeader);
    EXPECT_EQ (image->data[0], 'n');
    EXPECT_EQ (image->header, FirmwareImage::kNoHeader);
    EXPECT_EQ (image->checksum, 0xA0A1u);
}

// A read after a longer file starts from an all-0xFF buffer and dataEnd 0.
TEST_F (HexReader, ReadAfterALongerFile)
{
    std::vector<uint8_t> big (100000, 0x33);
    putHeader (big, 50000, "KeltoVox", 2, 0, 100000, 256);
    ASSERT_EQ (read (kelto::test::toHex (big)), HexReadResult::loaded);
    EXPECT_EQ (image->dataEnd, 100000u);

    loadSmallImage();
    EXPECT_EQ (image->dataEnd, 23u);
    EXPECT_TRUE (restIsFF (23));
    EXPECT_EQ (image->getKind(), FirmwareKind::mainBoard);
}

//==============================================================================
// The image: tag search, kinds, header fields, checksum.
namespace
{
class ImageTest : public ::testing::Test
{
protected:
    std::unique_ptr<FirmwareImage> image = std::make_unique<FirmwareImage>();

    void put (uint32_t pos, const std::string& s)
    {
        std::memcpy (image->data + pos, s.data(), s.size());
    }
};
} // namespace

TEST_F (ImageTest, TagSearch)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<uint32_t, std::string>> writes;
        int expected;
    };
    const Case cases[] = {
        { "none", {}, -1 },
        { "at 0", { { 0, "KeltoMBD" } }, 0 },
        { "ends on the last byte", { { kSize - 8, "KeltoVC2" } }, (int) kSize - 8 },
        { "one byte short of fitting", { { kSize - 7, "KeltoMB" } }, -1 },
        { "lowest of two, though its tag is listed later", { { 100, "KeltoVC2" }, { 200, "KeltoMBD" } }, 100 },
        { "lowest of two, other order", { { 300, "KeltoMB2" }, { 10, "KeltoVox" } }, 10 },
        { "main-board prefix with another last byte", { { 5, "KeltoMBd" }, { 20, "KeltoMBX" }, { 40, "KeltoMB3" } }, -1 },
        { "other case", { { 5, "keltoMBD" }, { 20, "KELTOVOX" }, { 40, "KeltoVC2" } }, 40 },
        { "overlapping near-miss before a tag", { { 7, "KeltoMKeltoMB2" } }, 13 },
    };

    for (const auto& c : cases)
    {
        std::memset (image->data, 0xFF, kSize);
        for (auto& w : c.writes)
            put (w.first, w.second);
        EXPECT_EQ (image->findHeader(), c.expected) << c.what;
    }
}

TEST_F (ImageTest, KindsAndHeaderFields)
{
    const std::pair<const char*, FirmwareKind> tags[] = {
        { "KeltoMBD", FirmwareKind::mainBoard },
        { "KeltoMB2", FirmwareKind::mainBoard },
        { "KeltoVox", FirmwareKind::voiceCard },
        { "KeltoVC2", FirmwareKind::voiceCard },
    };
    for (auto& [tag, kind] : tags)
    {
        std::memset (image->data, 0, kSize);
        // Odd position: the multi-byte fields are unaligned.
        std::vector<uint8_t> h (19);
        putHeader (h, 0, tag, 1, 10, 0x00030201, 0x0504);
        std::memcpy (image->data + 1001, h.data(), h.size());
        image->header = 1001;

        EXPECT_EQ (image->getKind(), kind) << tag;
        EXPECT_EQ (image->getTag(), juce::String (tag));
        EXPECT_EQ (image->getVersionMajor(), 1);
        EXPECT_EQ (image->getVersionMinor(), 10);
        EXPECT_EQ (image->getImageSize(), 0x00030201u);
        EXPECT_EQ (image->getBlockSize(), 0x0504);
    }

    image->header = FirmwareImage::kNoHeader;
    EXPECT_EQ (image->getKind(), FirmwareKind::none);
    EXPECT_EQ (image->getImageSize(), 0u);
}

TEST (Checksum, WorkedValuesAndText)
{
    struct Case
    {
        std::string bytes;
        uint32_t length;
        uint32_t expected;
        const char* text;
    };
    const Case cases[] = {
        { "", 0, 0, "0" },
        { "abcd", 4, 0x00A0A1, "A0A1" },
        { "0123456789ABCDEF0123456789ABCDEF", 32, 0x9EE955, "9EE955" },
        // Odd length: the last word takes the byte after the range as its high byte.
        { "abcd", 3, 0x00A0A1, "A0A1" },
    };
    for (const auto& c : cases)
    {
        const auto value = FirmwareImage::computeChecksum (reinterpret_cast<const uint8_t*> (c.bytes.data()), c.length);
        EXPECT_EQ (value, c.expected) << c.bytes;
        EXPECT_EQ (FirmwareImage::checksumToText (value), juce::String (c.text));
    }
}

// The checksum works on many words at a time; it must equal the one-word-per-step shift register
// for every length, odd ones and ones that are no multiple of the block included.
TEST (Checksum, EqualsTheStepByStepRegister)
{
    std::vector<uint8_t> bytes (4099);
    uint32_t seed = 12345;
    for (auto& b : bytes)
        b = (uint8_t) ((seed = seed * 1103515245u + 12345u) >> 16);

    const auto stepByStep = [&] (uint32_t length)
    {
        uint32_t c = 0;
        for (uint32_t i = 0; i < length; i += 2)
        {
            const uint32_t w = bytes[i] + 256u * bytes[i + 1];
            const uint32_t f = (c & 0x800000u) ? 0x80001Bu : 0u;
            c = (((c & 0x7FFFFFu) * 2u) ^ f ^ w) & 0xFFFFFFu;
        }
        return c;
    };

    for (uint32_t length = 0; length < 4098; length += (length < 100 ? 1 : 37))
        ASSERT_EQ (FirmwareImage::computeChecksum (bytes.data(), length), stepByStep (length)) << length;

    std::fill (bytes.begin(), bytes.end(), 0xFF); // every word feeds back
    ASSERT_EQ (FirmwareImage::computeChecksum (bytes.data(), 4096), stepByStep (4096));
}

// Headers the updaters could not use are refused at load time; the limits themselves load.
TEST_F (HexReader, UnusableHeadersAreRefused)
{
    struct Case
    {
        const char* what;
        uint32_t position;
        const char* tag;
        uint32_t imageSize;
        uint16_t blockSize;
        HexReadResult expected;
    };
    const Case cases[] = {
        { "header fits exactly at the end", kSize - 19, "KeltoVox", 1000, 64, HexReadResult::loaded },
        { "header one byte past the end", kSize - 18, "KeltoVox", 1000, 64, HexReadResult::badHeader },
        { "imageSize the whole buffer", 4, "KeltoMBD", kSize, 64, HexReadResult::loaded },
        { "imageSize one past the buffer", 4, "KeltoMBD", kSize + 1, 64, HexReadResult::badHeader },
        { "imageSize huge", 4, "KeltoVC2", 0xFFFFFFFF, 64, HexReadResult::badHeader },
        { "odd imageSize just below the buffer", 4, "KeltoVox", kSize - 1, 64, HexReadResult::loaded },
        { "blockSize 0, main board", 4, "KeltoMB2", 1000, 0, HexReadResult::badHeader },
        { "blockSize 0, voice card", 4, "KeltoVox", 1000, 0, HexReadResult::badHeader },
        { "blockSize 0 with imageSize 0", 4, "KeltoVox", 0, 0, HexReadResult::badHeader },
        { "main board: last report of 65-byte blocks runs past", 4, "KeltoMBD", kSize, 65, HexReadResult::badHeader },
        { "voice card: same layout is fine", 4, "KeltoVox", kSize, 65, HexReadResult::loaded },
        { "main board: 64-byte blocks end on the buffer's end", 4, "KeltoMBD", kSize, 64, HexReadResult::loaded },
        { "main board: 100-byte blocks stay inside", 4, "KeltoMBD", kSize, 100, HexReadResult::loaded },
        { "main board: one 65535-byte block stays inside", 4, "KeltoMBD", 65535, 65535, HexReadResult::loaded },
        { "main board: 4095 blocks of 65 bytes stay inside", 4, "KeltoMBD", kSize - 1, 65, HexReadResult::loaded },
        { "main board: no whole block", 4, "KeltoMBD", 10, 4096, HexReadResult::loaded },
        { "imageSize 0", 4, "KeltoMBD", 0, 64, HexReadResult::loaded },
    };

    for (const auto& c : cases)
    {
        loadSmallImage();
        std::vector<uint8_t> block (19, 0);
        putHeader (block, 0, c.tag, 3, 4, c.imageSize, c.blockSize);
        // "abcd" at 0, then a segment record and filler to reach the position, then the header.
        const auto hex = dataRecord (0, bytesOf ("abcd")) + "\n" + extendedSegment ((uint16_t) (c.position / 16)) + "\n"
                         + dataRecord (0, std::vector<uint8_t> (c.position % 16, 0)) + "\n" + dataRecord (0, block) + "\n";

        ASSERT_EQ (read (hex), c.expected) << c.what;
        if (c.expected == HexReadResult::loaded)
        {
            EXPECT_EQ (image->header, (int) c.position) << c.what;
            EXPECT_EQ (image->checksum, kelto::emu::EmulatedBootloader::referenceChecksum (image->data, c.imageSize)) << c.what;
        }
        else
        {
            EXPECT_EQ (image->header, FirmwareImage::kNoHeader) << c.what;
            EXPECT_EQ (image->checksum, 0xA0A1u) << c.what; // untouched
        }
    }

    loadSmallImage();
    EXPECT_EQ (readFile (kelto::test::fixture ("hex/tag_at_buffer_end.hex")), HexReadResult::badHeader);
    EXPECT_EQ (image->findHeader(), (int) kSize - 8);
    EXPECT_EQ (image->header, FirmwareImage::kNoHeader);
}

// The fixtures the page tests and the fuzzer's seed corpus use, read as files.
TEST_F (HexReader, Fixtures)
{
    struct Case
    {
        const char* name;
        HexReadResult expected;
    };
    const Case cases[] = {
        { "hex/mb.hex", HexReadResult::loaded },
        { "hex/vc2.hex", HexReadResult::loaded },
        { "hex/blank_line_before_eof.hex", HexReadResult::badLine },
        { "hex/out_of_range_only.hex", HexReadResult::noData },
        { "hex/tag_at_buffer_end.hex", HexReadResult::badHeader },
    };
    for (const auto& c : cases)
        EXPECT_EQ (readFile (kelto::test::fixture (c.name)), c.expected) << c.name;
}

// Records that do not follow each other are still placed one after the other; the first
// one whose own address differs from where it went is kept, and a later read starts afresh.
TEST_F (HexReader, RecordsThatAreNotContiguous)
{
    struct Case
    {
        const char* what;
        std::string text;
        uint64_t line;          // 0: contiguous
        uint32_t recordAddress; // where the first such record says its data belongs
        uint32_t placedAt;      // where it went
    };

    const auto lines = join (smallImageLines()); // 23 bytes from 0, two records
    const auto xy = dataRecord (0x0040, bytesOf ("xy"));
    const Case cases[] = {
        { "contiguous", lines, 0, 0, 0 },
        { "contiguous after an address record of 0", join ({ extendedLinear (0) }) + lines, 0, 0, 0 },
        { "count-0 record anywhere", lines + ":00123400BA\n", 0, 0, 0 },
        { "address records that agree", lines + join ({ extendedSegment (0x0FFF), dataRecord (0, std::vector<uint8_t> (16, 0x33)), extendedLinear (1), dataRecord (0, bytesOf ("rs")) }), 0, 0, 0 },
        { "gap", lines + xy + "\n", 3, 0x40, 23 },
        { "jump back", lines + join ({ dataRecord (0x0004, bytesOf ("xy")) }), 3, 4, 23 },
        { "address record in the middle", lines + join ({ extendedLinear (0), dataRecord (23, bytesOf ("xy")) }), 4, 23, 0 },
        { "segment record in the middle", lines + join ({ extendedSegment (1), dataRecord (7, bytesOf ("xy")) }), 4, 0x17, 0x10 },
        { "only the first is kept", lines + xy + "\n" + join ({ dataRecord (0, bytesOf ("zz")) }), 3, 0x40, 23 },
    };

    for (const auto& c : cases)
    {
        read (c.text + endOfFile());
        EXPECT_EQ (image->misplacedLine, c.line) << c.what;
        EXPECT_EQ (image->isContiguous(), c.line == 0) << c.what;
        if (c.line != 0)
        {
            EXPECT_EQ (image->misplacedRecordAddress, c.recordAddress) << c.what;
            EXPECT_EQ (image->misplacedPlacedAt, c.placedAt) << c.what;
        }
    }

    // Nothing is refused for it: the gap's bytes simply follow the image.
    EXPECT_EQ (read (lines + xy + "\n" + endOfFile()), HexReadResult::loaded);
    EXPECT_EQ (image->data[23], 'x');
    EXPECT_EQ (image->data[0x40], 0xFF);
    EXPECT_EQ (image->header, 4);

    // A contiguous file read after it is contiguous again.
    read (lines + endOfFile());
    EXPECT_TRUE (image->isContiguous());
}
