// HEX files written by tools nobody here wrote (binutils' objcopy, srecord's srec_cat) must load
// into exactly the bytes of the binary they were made from. The tools are required: a missing
// tool fails the test.

#include "firmware/FirmwareImage.h"
#include "emulator/EmulatedBootloader.h"
#include "HexText.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace
{
constexpr uint32_t kHeaderAt = 0x200;
constexpr size_t kBinarySize = 200 * 1024 + 5; // above 64 KiB, and not a whole number of records

std::vector<uint8_t> makeBinary()
{
    std::vector<uint8_t> bytes (kBinarySize);
    std::mt19937 random (1234);
    for (auto& b : bytes)
        b = (uint8_t) random();
    // The tag bytes are rare enough in random data not to appear before the header by chance.
    kelto::test::putHeader (bytes, kHeaderAt, "KeltoMB2", 3, 14, 200 * 1024, 256);
    return bytes;
}

juce::String quoted (const juce::File& f) { return "'" + f.getFullPathName() + "'"; }

struct Tool
{
    const char* what;
    const char* command; // %IN% and %OUT% are replaced
    const char* extendedRecord; // the kind of address record the tool must have written
    int recordSize;
};
} // namespace

TEST (HexInterop, FilesFromOtherToolsLoadExactly)
{
    const Tool tools[] = {
        { "objcopy, 16-byte records, segment addresses", "objcopy -I binary -O ihex %IN% %OUT%", ":02000002", 16 },
        { "srec_cat, 16-byte records, linear addresses", "srec_cat %IN% -Binary -o %OUT% -Intel -Output_Block_Size 16", ":02000004", 16 },
        { "srec_cat, 32-byte records, linear addresses", "srec_cat %IN% -Binary -o %OUT% -Intel -Output_Block_Size 32", ":02000004", 32 },
        { "srec_cat, 32-byte records, CR LF", "srec_cat %IN% -Binary -o %OUT% -Intel -Output_Block_Size 32 -line-termination=crlf", ":02000004", 32 },
    };

    kelto::test::TempFolder temp;
    const auto binary = makeBinary();
    const auto in = temp.getFile ("image.bin");
    ASSERT_TRUE (in.replaceWithData (binary.data(), binary.size()));

    auto image = std::make_unique<FirmwareImage>();

    int n = 0;
    for (const auto& tool : tools)
    {
        const auto out = temp.getFile ("image" + juce::String (n++) + ".hex");
        const auto command = juce::String (tool.command).replace ("%IN%", quoted (in)).replace ("%OUT%", quoted (out));
        ASSERT_EQ (std::system (command.toRawUTF8()), 0) << "could not run: " << command << " (is the tool installed?)";

        // Make sure the file really has what this case is about.
        const auto text = out.loadFileAsString();
        ASSERT_TRUE (text.contains (tool.extendedRecord)) << tool.what;
        const auto firstRecord = ":" + juce::String::toHexString (tool.recordSize).toUpperCase() + "000000";
        ASSERT_TRUE (text.startsWith (firstRecord) || text.contains ("\n" + firstRecord)) << tool.what;

        juce::FileInputStream stream (out);
        ASSERT_TRUE (stream.openedOk());
        std::memset (image->data, 0, FirmwareImage::kSize); // readHex must refill it with 0xFF
        ASSERT_EQ (image->readHex (stream), HexReadResult::loaded) << tool.what;

        EXPECT_EQ (image->dataEnd, (uint32_t) kBinarySize) << tool.what;
        EXPECT_EQ (std::memcmp (image->data, binary.data(), binary.size()), 0) << tool.what;
        bool restFF = true;
        for (size_t a = binary.size(); a < FirmwareImage::kSize; ++a)
            restFF = restFF && image->data[a] == 0xFF;
        EXPECT_TRUE (restFF) << tool.what;
        EXPECT_EQ (image->header, (int) kHeaderAt) << tool.what;
        EXPECT_EQ (image->getKind(), FirmwareKind::mainBoard);
        EXPECT_EQ (image->getVersionMinor(), 14);
        EXPECT_EQ (image->checksum, kelto::emu::EmulatedBootloader::referenceChecksum (binary.data(), 200 * 1024)) << tool.what;
    }
}
