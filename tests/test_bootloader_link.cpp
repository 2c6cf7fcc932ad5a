// The bootloader link against the emulated Kelto's bootloader: the exact
// reports on the wire, and where the link stops for every fault.
#include "TestSupport.h"
#include "emulator/EmulatedKelto.h"
#include "firmware/BootloaderLink.h"
#include "link/KeltoIdentity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using kelto::emu::EmulatedBootloader;
using kelto::emu::EmulatedKelto;
using kelto::emu::Mode;
using Kind = EmulatedBootloader::ReportKind;
using Fault = EmulatedBootloader::Fault;

namespace
{
constexpr uint8_t hello = 0x0C, readInfo = 0x05, beginWrite = 0x03, commitBlock = 0x07, finishWrite = 0x04,
                  goodbye = 0x0E;
constexpr uint32_t headerAt = 0x10;

// A main-board image of imageSize bytes with a recognisable byte at every
// address, its header near the start, and erased flash (0xFF) past imageSize.
std::unique_ptr<FirmwareImage> makeImage (uint32_t imageSize, uint16_t blockSize)
{
    auto image = std::make_unique<FirmwareImage>();
    for (uint32_t a = 0; a < FirmwareImage::kSize; ++a)
        image->data[a] = a < imageSize ? (uint8_t) (a * 7 + (a >> 8) + 1) : 0xFF;

    auto* h = image->data + headerAt;
    std::memcpy (h, "KeltoMBD", 8);
    h[8] = 1;
    h[9] = 2;
    for (int i = 0; i < 4; ++i)
        h[13 + i] = (uint8_t) (imageSize >> (8 * i));
    h[17] = (uint8_t) blockSize;
    h[18] = (uint8_t) (blockSize >> 8);

    image->header = (int) headerAt;
    // The device's own arithmetic, not the program's: a fault in the one must not cancel out in the other.
    image->checksum = EmulatedBootloader::referenceChecksum (image->data, imageSize);
    return image;
}

using Bytes = std::vector<uint8_t>;

Bytes command (uint8_t code, uint16_t parameter)
{
    Bytes r (65, 0);
    r[1] = code;
    r[2] = (uint8_t) parameter;
    r[3] = (uint8_t) (parameter >> 8);
    return r;
}

Bytes answer (uint8_t code, uint16_t parameter, uint32_t data = 0)
{
    Bytes r (64, 0);
    r[0] = (uint8_t) (code | 0x80);
    r[1] = (uint8_t) parameter;
    r[2] = (uint8_t) (parameter >> 8);
    for (int i = 0; i < 4; ++i)
        r[3 + (size_t) i] = (uint8_t) (data >> (8 * i));
    return r;
}

Bytes dataReport (const FirmwareImage& image, uint32_t address)
{
    Bytes r (65, 0);
    std::memcpy (r.data() + 1, image.data + address, 64);
    return r;
}

struct Expected
{
    Kind kind;
    Bytes bytes;
};

// What a whole, healthy exchange puts on the wire, written out from the
// command table: handshake, blocks of ceil(blockSize / 64) data reports each
// followed by commitBlock, finishWrite with the checksum, goodbye.
std::vector<Expected> healthyExchange (const FirmwareImage& image, uint32_t infoBytes, uint32_t deviceChecksum)
{
    const uint32_t blockSize = image.getBlockSize();
    const uint32_t blocks = image.getImageSize() / blockSize;

    std::vector<Expected> e;
    e.push_back ({ Kind::feature, command (hello, 0) });
    e.push_back ({ Kind::answer, answer (hello, 0) });
    e.push_back ({ Kind::feature, command (readInfo, 0) });
    e.push_back ({ Kind::answer, answer (readInfo, 0, infoBytes) });
    e.push_back ({ Kind::feature, command (beginWrite, 0) });
    for (uint32_t b = 0; b < blocks; ++b)
    {
        for (uint32_t p = 0; p < blockSize; p += 64)
            e.push_back ({ Kind::output, dataReport (image, b * blockSize + p) });
        e.push_back ({ Kind::feature, command (commitBlock, (uint16_t) b) });
        e.push_back ({ Kind::answer, answer (commitBlock, (uint16_t) b) });
    }
    e.push_back ({ Kind::feature, command (finishWrite, 0) });
    e.push_back ({ Kind::answer, answer (finishWrite, 0, deviceChecksum) });
    e.push_back ({ Kind::feature, command (goodbye, 0) });
    return e;
}

const char* kindName (Kind k) { return k == Kind::feature ? "feature" : k == Kind::output ? "output" : "answer"; }

// The first `count` reports match the healthy exchange exactly.
void expectPrefix (const std::vector<EmulatedBootloader::Report>& got, const std::vector<Expected>& healthy, size_t count)
{
    ASSERT_GE (got.size(), count);
    ASSERT_GE (healthy.size(), count);
    for (size_t i = 0; i < count; ++i)
    {
        EXPECT_EQ (got[i].kind, healthy[i].kind) << "report " << i << " is " << kindName (got[i].kind);
        EXPECT_EQ (got[i].bytes, healthy[i].bytes) << "report " << i;
        EXPECT_FALSE (got[i].refused) << "report " << i;
    }
}

uint32_t infoAsWord (std::array<uint8_t, 4> info)
{
    return (uint32_t) info[0] | ((uint32_t) info[1] << 8) | ((uint32_t) info[2] << 16) | ((uint32_t) info[3] << 24);
}

// The bootloader knows its own block size. finishWrite's check time is cut
// to just past the other commands' limit, which still fails a link that waits
// for finishWrite no longer than for them; the flow tests keep the full time.
struct LinkRig
{
    EmulatedKelto kelto;
    EmulatedBootloader& device = kelto.getBootloader();
    BootloaderLink link { kelto };

    explicit LinkRig (int blockSize = 100)
    {
        kelto.setMode (Mode::updateMode);
        device.setBlockSize (blockSize);
        device.setCheckTimeMs (BootloaderLink::kAnswerTimeoutMs + 20);
    }
};
} // namespace

//==============================================================================
TEST (BootloaderLink, NoBootloaderMeansNoDeviceAndNothingSent)
{
    for (auto mode : { Mode::unplugged, Mode::running })
    {
        LinkRig rig;
        rig.kelto.setMode (mode);
        EXPECT_EQ (rig.link.connect(), LinkStatus::noDevice);
        EXPECT_FALSE (rig.link.isOpen());
        EXPECT_TRUE (rig.device.getTranscript().empty());
        EXPECT_EQ (rig.device.getOpenHandles(), 0);
        EXPECT_EQ (rig.link.getFailureDescription(), "the bootloader could not be opened");
    }
}

TEST (BootloaderLink, HandshakeKeepsTheInfoBytes)
{
    LinkRig rig;
    rig.device.setInfo ({ 0x11, 0x22, 0x33, 0x44 });
    ASSERT_EQ (rig.link.connect(), LinkStatus::ok);
    EXPECT_TRUE (rig.link.isOpen());
    EXPECT_EQ (rig.link.getBootloaderInfo(), (std::array<uint8_t, 4> { 0x11, 0x22, 0x33, 0x44 }));
    EXPECT_EQ (rig.link.getFailureDescription(), "");

    const auto got = rig.device.getTranscript();
    ASSERT_EQ (got.size(), 4u);
    EXPECT_EQ (got[0].bytes, command (hello, 0));
    EXPECT_EQ (got[1].bytes, answer (hello, 0));
    EXPECT_EQ (got[2].bytes, command (readInfo, 0));
    EXPECT_EQ (got[3].bytes, answer (readInfo, 0, 0x44332211));
}

// Whole transfers: the exact reports, the flash the device ends up with, and
// the outcome of the checksum comparison.
TEST (BootloaderLink, TransfersAreExactOnTheWire)
{
    struct Case
    {
        const char* name;
        uint32_t imageSize;
        uint16_t blockSize;
        bool remainderErased; // the bytes past the last whole block are 0xFF, as erased flash
        LinkStatus expected;
    };

    const Case cases[] = {
        // 100-byte blocks: two reports each, the second running 28 bytes into the next block.
        { "blockSize 100, erased remainder", 340, 100, true, LinkStatus::ok },
        { "blockSize 64", 64 * 5, 64, true, LinkStatus::ok },
        { "blockSize 256", 256 * 4, 256, true, LinkStatus::ok },
        { "blockSize 200, odd imageSize", 401, 200, true, LinkStatus::ok },
        // The unsent remainder still counts in the image's checksum: the device
        // cannot match it, so the transfer fails and no goodbye follows.
        { "remainder that differs from erased flash", 340, 100, false, LinkStatus::failed },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LinkRig rig (c.blockSize);
        auto image = makeImage (c.imageSize, c.blockSize);
        const uint32_t sent = (c.imageSize / c.blockSize) * c.blockSize;
        if (c.remainderErased)
            std::fill (image->data + sent, image->data + c.imageSize, 0xFF);
        image->checksum = EmulatedBootloader::referenceChecksum (image->data, c.imageSize);

        ASSERT_EQ (rig.link.connect(), LinkStatus::ok);
        EXPECT_EQ (rig.link.writeImage (*image), c.expected);
        EXPECT_FALSE (rig.link.isOpen());
        EXPECT_EQ (rig.device.getOpenHandles(), 0);

        // The device laid out exactly the whole blocks; nothing of the remainder arrived.
        const auto flash = rig.device.getFlash();
        EXPECT_TRUE (std::equal (image->data, image->data + sent, flash.begin()));
        EXPECT_TRUE (std::all_of (flash.begin() + sent, flash.end(), [] (uint8_t b) { return b == 0xFF; }));

        const auto deviceChecksum = rig.device.computeReceivedChecksum();
        const auto healthy = healthyExchange (*image, infoAsWord (rig.device.getInfo()), deviceChecksum);
        const auto got = rig.device.getTranscript();
        EXPECT_EQ (rig.device.getViolations().joinIntoString ("\n"), "");

        if (c.expected == LinkStatus::ok)
        {
            EXPECT_EQ (deviceChecksum, image->checksum);
            ASSERT_EQ (got.size(), healthy.size());
            expectPrefix (got, healthy, healthy.size());
            EXPECT_TRUE (rig.device.wasGoodbyeReceived());
        }
        else
        {
            EXPECT_NE (deviceChecksum, image->checksum);
            ASSERT_EQ (got.size(), healthy.size() - 1); // everything but goodbye
            expectPrefix (got, healthy, healthy.size() - 1);
            EXPECT_FALSE (rig.device.wasGoodbyeReceived());
            EXPECT_EQ (rig.link.getFailureDescription(),
                       "checksum mismatch: the Kelto reported 0x" + FirmwareImage::checksumToText (deviceChecksum)
                           + ", the image has 0x" + FirmwareImage::checksumToText (image->checksum));
        }
    }
}

TEST (BootloaderLink, BlockSize100SendsOverlappingReports)
{
    LinkRig rig;
    auto image = makeImage (300, 100);
    ASSERT_EQ (rig.link.connect(), LinkStatus::ok);
    ASSERT_EQ (rig.link.writeImage (*image), LinkStatus::ok);

    // Block b: bytes b*100 .. b*100+63, then b*100+64 .. b*100+127.
    std::vector<Bytes> reports;
    for (const auto& r : rig.device.getTranscript())
        if (r.kind == Kind::output)
            reports.push_back (r.bytes);
    ASSERT_EQ (reports.size(), 6u);
    for (uint32_t b = 0; b < 3; ++b)
        for (uint32_t half = 0; half < 2; ++half)
        {
            const auto& r = reports[b * 2 + half];
            EXPECT_EQ (r[0], 0);
            EXPECT_TRUE (std::equal (r.begin() + 1, r.end(), image->data + b * 100 + half * 64)) << b << "/" << half;
        }
}

TEST (BootloaderLink, BlockNumbersPastEightBits)
{
    LinkRig rig (64);
    auto image = makeImage (64 * 300, 64);
    ASSERT_EQ (rig.link.connect(), LinkStatus::ok);
    ASSERT_EQ (rig.link.writeImage (*image), LinkStatus::ok);

    const auto got = rig.device.getTranscript();
    bool seen = false;
    for (size_t i = 0; i + 1 < got.size(); ++i)
        if (got[i].kind == Kind::feature && got[i].bytes[1] == commitBlock && got[i].bytes[2] == 0x00 && got[i].bytes[3] == 0x01)
        {
            seen = true;
            EXPECT_EQ (Bytes (got[i + 1].bytes.begin(), got[i + 1].bytes.begin() + 3), (Bytes { 0x87, 0x00, 0x01 }));
            EXPECT_TRUE (std::all_of (got[i].bytes.begin() + 4, got[i].bytes.end(), [] (uint8_t b) { return b == 0; }));
        }
    EXPECT_TRUE (seen) << "no commitBlock for block 256";

    // Block 256 goes out as 0x00, 0x01, so its answer must say so too.
    LinkRig other (64);
    other.device.setFault (Fault::wrongEcho, commitBlock, 256);
    ASSERT_EQ (other.link.connect(), LinkStatus::ok);
    EXPECT_EQ (other.link.writeImage (*image), LinkStatus::failed);
    EXPECT_EQ (other.link.getFailureDescription(), "the answer to commitBlock for block 256 echoed 0x0101 instead of 0x0100");
}

TEST (BootloaderLink, FullSizeAndWrappingBlockNumbers)
{
    struct Case
    {
        uint32_t imageSize;
        uint16_t blockSize;
    };
    // The whole flash in 256-byte blocks; and 2-byte blocks, whose numbers pass
    // 65535 and travel as their low 16 bits.
    for (const auto& c : { Case { FirmwareImage::kSize, 256 }, Case { 2 * 70000, 2 } })
    {
        SCOPED_TRACE (c.blockSize);
        LinkRig rig (c.blockSize);
        rig.device.setRecording (false);
        auto image = makeImage (c.imageSize, c.blockSize);
        ASSERT_EQ (rig.link.connect(), LinkStatus::ok);
        EXPECT_EQ (rig.link.writeImage (*image), LinkStatus::ok);
        EXPECT_EQ (rig.device.getBlocksCommitted(), (int) (c.imageSize / c.blockSize));
        const auto flash = rig.device.getFlash();
        EXPECT_TRUE (std::equal (image->data, image->data + c.imageSize, flash.begin()));
    }
}

TEST (BootloaderLink, NoWholeBlockMeansBeginFinishGoodbye)
{
    LinkRig rig;
    // 50 bytes in 100-byte blocks: nothing to send. The first 50 bytes are
    // zero, so their checksum is 0, which is what a device that got no image
    // header reports.
    auto image = makeImage (50, 100);
    std::memcpy (image->data + 0x100, image->data + headerAt, 19);
    image->header = 0x100;
    std::fill (image->data, image->data + 50, 0);
    image->checksum = EmulatedBootloader::referenceChecksum (image->data, 50);
    ASSERT_EQ (image->checksum, 0u);

    ASSERT_EQ (rig.link.connect(), LinkStatus::ok);
    rig.device.clearTranscript();
    EXPECT_EQ (rig.link.writeImage (*image), LinkStatus::ok);

    const auto got = rig.device.getTranscript();
    ASSERT_EQ (got.size(), 4u);
    EXPECT_EQ (got[0].bytes, command (beginWrite, 0));
    EXPECT_EQ (got[1].bytes, command (finishWrite, 0));
    EXPECT_EQ (got[2].bytes, answer (finishWrite, 0, 0));
    EXPECT_EQ (got[3].bytes, command (goodbye, 0));
}

// Every fault stops the link at once: the reports before it are those of a
// healthy exchange, the failing one is the last, nothing follows it, and the
// handle is closed.
TEST (BootloaderLink, EveryFaultStopsTheLinkWhereItHappens)
{
    struct Case
    {
        const char* name;
        Fault fault;
        uint8_t target;
        int occurrence;
        int unplugAfter;
        bool inHandshake;      // connect fails, else writeImage
        size_t healthyPrefix;  // reports equal to the healthy exchange
        size_t total;          // reports in all
        const char* description;
    };

    // Image: 3 blocks of 100 bytes. Healthy exchange, by index:
    // 0 hello, 1 its answer, 2 readInfo, 3 its answer, 4 beginWrite,
    // 5-6 block 0's data, 7 commit 0, 8 answer, 9-10 block 1, 11 commit 1, 12 answer,
    // 13-14 block 2, 15 commit 2, 16 answer, 17 finishWrite, 18 answer, 19 goodbye.
    const Case cases[] = {
        { "hello unanswered", Fault::noAnswer, hello, 0, 0, true, 1, 1, "no answer to hello within 100 ms" },
        { "hello answered late", Fault::lateAnswer, hello, 0, 0, true, 1, 1, "no answer to hello within 100 ms" },
        { "hello refused", Fault::refuseReport, hello, 0, 0, true, 0, 1, "the Kelto refused the hello command" },
        { "readInfo wrong byte 0", Fault::wrongCommandByte, readInfo, 0, 0, true, 3, 4,
          "wrong answer to readInfo (byte 0 was 0x05, expected 0x85)" },
        { "readInfo wrong echo", Fault::wrongEcho, readInfo, 0, 0, true, 3, 4,
          "the answer to readInfo echoed 0x0001 instead of 0x0000" },
        { "beginWrite refused", Fault::refuseReport, beginWrite, 0, 0, false, 4, 5, "the Kelto refused the beginWrite command" },
        { "block 1's second report refused", Fault::refuseReport, EmulatedBootloader::kDataReport, 3, 0, false, 10, 11,
          "the Kelto refused data report 2 of block 1" },
        { "commit 0 answered late", Fault::lateAnswer, commitBlock, 0, 0, false, 8, 8,
          "no answer to commitBlock for block 0 within 100 ms" },
        { "commit 1 echoes another block", Fault::wrongEcho, commitBlock, 1, 0, false, 12, 13,
          "the answer to commitBlock for block 1 echoed 0x0002 instead of 0x0001" },
        { "commit 2 unanswered", Fault::noAnswer, commitBlock, 2, 0, false, 16, 16,
          "no answer to commitBlock for block 2 within 100 ms" },
        { "commit 2 wrong byte 0", Fault::wrongCommandByte, commitBlock, 2, 0, false, 16, 17,
          "wrong answer to commitBlock for block 2 (byte 0 was 0x07, expected 0x87)" },
        { "finishWrite wrong checksum", Fault::wrongChecksum, finishWrite, 0, 0, false, 18, 19, nullptr },
        { "goodbye refused", Fault::refuseReport, goodbye, 0, 0, false, 19, 20, "the Kelto refused the goodbye command" },
        // Unplugged after block 0's data: the commit cannot be sent.
        { "unplugged before commit 0", Fault::none, 0, 0, 5, false, 7, 7, "the Kelto refused the commitBlock command for block 0" },
        // Unplugged right after taking commit 0: its answer never comes.
        { "unplugged while answering commit 0", Fault::none, 0, 0, 6, false, 8, 8,
          "reading the answer to commitBlock for block 0 failed" },
        { "unplugged during the handshake", Fault::none, 0, 0, 1, true, 1, 1, "reading the answer to hello failed" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LinkRig rig;
        auto image = makeImage (300, 100);
        rig.device.setFault (c.fault, c.target, c.occurrence);
        rig.device.setUnplugAfterReports (c.unplugAfter);

        const auto started = std::chrono::steady_clock::now();
        const auto connected = rig.link.connect();
        const auto waited = std::chrono::steady_clock::now() - started;

        if (c.inHandshake)
        {
            EXPECT_EQ (connected, LinkStatus::failed);
            EXPECT_FALSE (rig.link.isOpen()); // a failed handshake closes the handle
        }
        else
        {
            ASSERT_EQ (connected, LinkStatus::ok);
            EXPECT_EQ (rig.link.writeImage (*image), LinkStatus::failed);
            EXPECT_FALSE (rig.link.isOpen());
        }
        EXPECT_EQ (rig.device.getOpenHandles(), 0);

        // A late answer is one that really comes late: the link waited its 100 ms for it.
        if (c.fault == Fault::lateAnswer && c.inHandshake)
        {
            EXPECT_GE (waited, std::chrono::milliseconds (100));
        }

        const auto deviceChecksum = rig.device.computeReceivedChecksum();
        const auto healthy = healthyExchange (*image, infoAsWord (rig.device.getInfo()), deviceChecksum);
        const auto got = rig.device.getTranscript();
        EXPECT_EQ (got.size(), c.total);
        expectPrefix (got, healthy, c.healthyPrefix);

        if (c.total > c.healthyPrefix)
        {
            // The failing report itself: the same slot of the exchange, refused or answered wrongly.
            const auto& last = got.back();
            const auto& should = healthy[c.total - 1];
            EXPECT_EQ (last.kind, should.kind);
            if (c.fault == Fault::refuseReport)
            {
                EXPECT_TRUE (last.refused);
                EXPECT_EQ (last.bytes, should.bytes);
            }
            else
            {
                EXPECT_NE (last.bytes, should.bytes);
            }
        }

        const juce::String description = c.description != nullptr
                                             ? juce::String (c.description)
                                             : "checksum mismatch: the Kelto reported 0x" + FirmwareImage::checksumToText (image->checksum ^ 1)
                                                   + ", the image has 0x" + FirmwareImage::checksumToText (image->checksum);
        EXPECT_EQ (rig.link.getFailureDescription(), description);

        EXPECT_FALSE (rig.device.wasGoodbyeReceived());
        if (c.unplugAfter > 0)
        {
            EXPECT_EQ (rig.kelto.getMode(), Mode::unplugged);
        }

        // The link sends nothing more on its own after a failure.
        EXPECT_EQ (rig.link.writeImage (*image), LinkStatus::failed);
        EXPECT_EQ (rig.link.getFailureDescription(), "the bootloader was not connected");
        EXPECT_EQ (rig.device.getTranscript().size(), c.total);
    }
}

TEST (BootloaderLink, EveryConnectOpensAnewAndClosesTheOldHandle)
{
    LinkRig rig;
    rig.device.setFault (Fault::noAnswer, hello, 0);
    EXPECT_EQ (rig.link.connect(), LinkStatus::failed);
    EXPECT_EQ (rig.device.getOpenHandles(), 0);

    // The fault is spent: the next attempt goes through, and a further connect
    // replaces the handle rather than adding one.
    EXPECT_EQ (rig.link.connect(), LinkStatus::ok);
    EXPECT_EQ (rig.device.getOpenHandles(), 1);
    EXPECT_EQ (rig.link.connect(), LinkStatus::ok);
    EXPECT_EQ (rig.device.getOpenHandles(), 1);

    {
        BootloaderLink second { rig.kelto };
        EXPECT_EQ (second.connect(), LinkStatus::ok);
        EXPECT_EQ (rig.device.getOpenHandles(), 2);
    }
    EXPECT_EQ (rig.device.getOpenHandles(), 1); // a link that goes closes its handle

    // A handle whose device left the bus stays dead, even after it comes back.
    rig.kelto.setMode (Mode::unplugged);
    rig.kelto.setMode (Mode::updateMode);
    auto image = makeImage (300, 100);
    EXPECT_EQ (rig.link.writeImage (*image), LinkStatus::failed);
    EXPECT_EQ (rig.link.getFailureDescription(), "the Kelto refused the beginWrite command");
}

// A device whose answers come in pieces: bytes that were not delivered must
// not be read as the answer's.
TEST (BootloaderLink, ShortAnswerIsRefused)
{
    struct ShortDevice : kelto::HidDevice
    {
        int sendFeatureReport (const uint8_t*, size_t length) override { return (int) length; }
        int write (const uint8_t*, size_t length) override { return (int) length; }
        int readTimeout (uint8_t* data, size_t, int) override
        {
            data[0] = 0x8C; // right code; bytes 1 and 2 still hold the command's own code and parameter
            return 1;
        }
    };
    struct ShortBus : kelto::HidBus
    {
        bool enumerate (uint16_t, uint16_t) override { return true; }
        std::unique_ptr<kelto::HidDevice> open (uint16_t, uint16_t) override { return std::make_unique<ShortDevice>(); }
    } bus;

    BootloaderLink link { bus };
    EXPECT_EQ (link.connect(), LinkStatus::failed);
    EXPECT_EQ (link.getFailureDescription(), "the answer to hello was too short (1 bytes)");
}

//==============================================================================
// The emulator's own checksum against the worked values of the protocol, and
// the program's against it on data with every bit pattern.
TEST (EmulatedBootloader, ChecksumFollowsTheWorkedValues)
{
    struct Case
    {
        const char* bytes;
        size_t length;
        uint32_t expected;
    };
    const Case cases[] = {
        { "", 0, 0 },
        { "abcd", 4, 0x00A0A1 },
        { "0123456789ABCDEF0123456789ABCDEF", 32, 0x9EE955 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (EmulatedBootloader::referenceChecksum (reinterpret_cast<const uint8_t*> (c.bytes), c.length), c.expected)
            << c.bytes;

    juce::Random random (14);
    std::vector<uint8_t> bytes (4097);
    for (auto& b : bytes)
        b = (uint8_t) random.nextInt (256);
    for (uint32_t length : { 1u, 2u, 3u, 255u, 4096u })
        EXPECT_EQ (FirmwareImage::computeChecksum (bytes.data(), length), EmulatedBootloader::referenceChecksum (bytes.data(), length))
            << length;
}

// A link that gives finishWrite no more time than the other commands fails
// against the bootloader as it comes, which takes its time to check the flash;
// the program's own link waits long enough.
TEST (EmulatedBootloader, FinishWriteTakesItsCheckTime)
{
    EmulatedKelto kelto;
    kelto.setMode (Mode::updateMode);
    auto& device = kelto.getBootloader();
    ASSERT_EQ (device.getCheckTimeMs(), EmulatedBootloader::kDefaultCheckTimeMs);
    ASSERT_GE (device.getCheckTimeMs(), 1000);

    auto image = makeImage (EmulatedBootloader::kDefaultBlockSize * 2, EmulatedBootloader::kDefaultBlockSize);
    {
        BootloaderLink hasty { kelto };
        ASSERT_EQ (hasty.connect(), LinkStatus::ok);
        uint8_t buffer[BootloaderLink::kReportLength] = {};
        ASSERT_EQ (hasty.sendCommand (beginWrite, 0, BootloaderLink::kNoAnswer, buffer), LinkStatus::ok);
        EXPECT_EQ (hasty.sendCommand (finishWrite, 0, BootloaderLink::kAnswerTimeoutMs, buffer), LinkStatus::failed);
    }

    BootloaderLink link { kelto };
    ASSERT_EQ (link.connect(), LinkStatus::ok);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ (link.writeImage (*image), LinkStatus::ok);
    EXPECT_GE (std::chrono::steady_clock::now() - started, std::chrono::milliseconds (device.getCheckTimeMs()));
    EXPECT_TRUE (device.wasGoodbyeReceived());
    EXPECT_EQ (device.getViolations().joinIntoString ("\n"), "");
}

// The late-answer fault answers just past each command's own limit: a wait of
// exactly the limit misses it, a little longer gets it.
TEST (EmulatedBootloader, LateAnswerComesJustPastTheLimit)
{
    struct Case
    {
        uint8_t code;
        int limitMs;
    };
    for (const auto& c : { Case { hello, 100 }, Case { commitBlock, 100 }, Case { finishWrite, 5000 } })
    {
        SCOPED_TRACE ((int) c.code);
        ASSERT_EQ (EmulatedBootloader::answerTimeLimitMs (c.code), c.limitMs);
        LinkRig rig (64);
        rig.device.setCheckTimeMs (0);
        auto handle = rig.kelto.open (kBootloaderVendorId, kBootloaderProductId);
        ASSERT_NE (handle, nullptr);

        uint8_t in[64] = {};
        auto send = [&] (uint8_t code, uint16_t parameter)
        {
            const auto r = command (code, parameter);
            return handle->sendFeatureReport (r.data(), r.size());
        };
        if (c.code != hello)
        {
            ASSERT_EQ (send (hello, 0), 65);
            ASSERT_EQ (handle->readTimeout (in, 64, 1000), 64);
            ASSERT_EQ (send (readInfo, 0), 65);
            ASSERT_EQ (handle->readTimeout (in, 64, 1000), 64);
            ASSERT_EQ (send (beginWrite, 0), 65);
            if (c.code == commitBlock)
            {
                const Bytes data (65, 0);
                ASSERT_EQ (handle->write (data.data(), data.size()), 65);
            }
        }

        rig.device.setFault (Fault::lateAnswer, c.code);
        ASSERT_EQ (send (c.code, 0), 65);
        EXPECT_EQ (handle->readTimeout (in, 64, c.limitMs), 0);
        // Counted from the first wait, so the second needs only a little more.
        EXPECT_EQ (handle->readTimeout (in, 64, 200), 64);
        EXPECT_EQ (in[0], c.code | 0x80);
    }
}

// The bootloader as strict as the device: report sequences that break the
// exchange get no answer, and each breach is recorded with what was wrong.
TEST (EmulatedBootloader, OutOfOrderReportsAreViolations)
{
    struct Step
    {
        bool isData;      // a data report, else a command
        uint8_t code;
        uint16_t parameter;
        bool answered;    // the device answers (commands that await one)
    };
    const auto cmd = [] (uint8_t code, uint16_t parameter, bool answered) { return Step { false, code, parameter, answered }; };
    const Step data { true, 0, 0, false };
    const Step helloOk = cmd (hello, 0, true), infoOk = cmd (readInfo, 0, true), begin = cmd (beginWrite, 0, false);

    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        const char* violation; // the start of the one violation recorded
    };
    // The device's block size is 128: two data reports a block.
    const Case cases[] = {
        { "data before beginWrite", { helloOk, infoOk, data, begin, data, data, cmd (commitBlock, 0, true) },
          "data report before beginWrite" },
        { "block out of order", { helloOk, infoOk, begin, data, data, cmd (commitBlock, 1, false) },
          "commitBlock with block number 0x0001 when block 0 (0x0000) was due" },
        { "block sent twice", { helloOk, infoOk, begin, data, data, cmd (commitBlock, 0, true), data, data, cmd (commitBlock, 0, false) },
          "commitBlock with block number 0x0000 when block 1 (0x0001) was due" },
        { "a data report too many", { helloOk, infoOk, begin, data, data, data, cmd (commitBlock, 0, false) },
          "commitBlock for block 0 after 3 data report(s); a block of 128 bytes takes 2" },
        { "a data report too few", { helloOk, infoOk, begin, data, cmd (commitBlock, 0, false) },
          "commitBlock for block 0 after 1 data report(s); a block of 128 bytes takes 2" },
        { "readInfo before hello", { cmd (readInfo, 0, false) }, "readInfo out of order: it must follow hello" },
        { "beginWrite without readInfo", { helloOk, begin }, "beginWrite out of order: it must follow readInfo" },
        { "commit before beginWrite", { helloOk, infoOk, cmd (commitBlock, 0, false) },
          "commitBlock out of order: it must follow beginWrite and the block's data" },
        { "finishWrite before beginWrite", { helloOk, infoOk, cmd (finishWrite, 0, false) },
          "finishWrite out of order: it must follow beginWrite" },
        { "finishWrite inside a block", { helloOk, infoOk, begin, data, cmd (finishWrite, 0, false) },
          "finishWrite with 1 data report(s) of an uncommitted block" },
        { "goodbye before finishWrite", { helloOk, infoOk, begin, cmd (goodbye, 0, false) },
          "goodbye out of order: it must follow finishWrite" },
        { "data after finishWrite", { helloOk, infoOk, begin, cmd (finishWrite, 0, true), data },
          "data report after finishWrite" },
        { "hello with a parameter", { cmd (hello, 5, false) }, "hello with parameter 0x0005, not 0" },
        { "unknown command", { helloOk, cmd (0x09, 0, false) }, "unknown command 0x09" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LinkRig rig (128);
        rig.device.setCheckTimeMs (0);
        auto handle = rig.kelto.open (kBootloaderVendorId, kBootloaderProductId);
        ASSERT_NE (handle, nullptr);

        for (size_t i = 0; i < c.steps.size(); ++i)
        {
            SCOPED_TRACE (i);
            const auto& step = c.steps[i];
            if (step.isData)
            {
                Bytes r (65, 0x5A);
                r[0] = 0; // report ID
                ASSERT_EQ (handle->write (r.data(), r.size()), 65);
                continue;
            }

            const auto r = command (step.code, step.parameter);
            ASSERT_EQ (handle->sendFeatureReport (r.data(), r.size()), 65);
            if (step.code == beginWrite || step.code == goodbye)
                continue;

            uint8_t in[64] = {};
            if (step.answered)
            {
                ASSERT_EQ (handle->readTimeout (in, 64, 1000), 64);
                EXPECT_EQ (in[0], step.code | 0x80);
            }
            else
            {
                // This device answers at once (no delay, no check time): well past that, still nothing.
                EXPECT_EQ (handle->readTimeout (in, 64, 150), 0);
            }
        }

        const auto violations = rig.device.getViolations();
        ASSERT_EQ (violations.size(), 1) << violations.joinIntoString ("\n");
        EXPECT_TRUE (violations[0].startsWith (c.violation)) << violations[0];
        EXPECT_FALSE (rig.device.wasGoodbyeReceived());
        EXPECT_TRUE (rig.device.getSummary().endsWith ("; 1 violation(s).")) << rig.device.getSummary();
    }
}

// A device with another block size than the image's refuses the blocks, as a
// real bootloader would, rather than working the size out from the image.
TEST (EmulatedBootloader, TakesTheBlockSizeFromItsOwnConfiguration)
{
    LinkRig rig (256);
    auto image = makeImage (128 * 4, 128);
    ASSERT_EQ (rig.link.connect(), LinkStatus::ok);
    EXPECT_EQ (rig.link.writeImage (*image), LinkStatus::failed);
    EXPECT_EQ (rig.link.getFailureDescription(), "no answer to commitBlock for block 0 within 100 ms");
    EXPECT_EQ (rig.device.getBlocksCommitted(), 0);
    const auto violations = rig.device.getViolations();
    ASSERT_EQ (violations.size(), 1);
    EXPECT_EQ (violations[0], "commitBlock for block 0 after 2 data report(s); a block of 256 bytes takes 4");
}

// An answer that came after its time limit waits in the handle's queue, as
// hidraw and the Windows HID driver keep one; the next command must not take
// it for its own answer. The link reads what waits and throws it away first.
TEST (BootloaderLink, AnswerThatCameLateIsNotTakenForTheNextOne)
{
    LinkRig rig;
    ASSERT_EQ (rig.link.connect(), LinkStatus::ok);
    EXPECT_EQ (rig.link.getDiscardedReports(), 0);

    rig.device.setFault (Fault::lateAnswer, readInfo, 0);
    EXPECT_EQ (rig.link.handshake(), LinkStatus::failed);
    EXPECT_EQ (rig.link.getFailureDescription(), "no answer to readInfo within 100 ms");

    // The late answer is in the queue a moment later; the handle stays open.
    std::this_thread::sleep_for (std::chrono::milliseconds (EmulatedBootloader::kLateByMs + 30));
    EXPECT_EQ (rig.link.handshake(), LinkStatus::ok) << rig.link.getFailureDescription();
    EXPECT_EQ (rig.link.getDiscardedReports(), 1);

    // Nothing waits now: the next command discards nothing.
    EXPECT_EQ (rig.link.handshake(), LinkStatus::ok);
    EXPECT_EQ (rig.link.getDiscardedReports(), 1);
}

// A bus that refuses the open for want of permission (Linux without the udev
// rule): the link says so, rather than that no bootloader could be opened.
TEST (BootloaderLink, PermissionDeniedIsToldApart)
{
    struct RefusingBus final : kelto::HidBus
    {
        bool enumerate (uint16_t, uint16_t) override { return true; }
        std::unique_ptr<kelto::HidDevice> open (uint16_t, uint16_t) override { return nullptr; }
        OpenError getLastOpenError() const override { return { denied, "Failed to open a device" }; }
        bool denied = true;
    } bus;

    BootloaderLink link (bus);
    EXPECT_EQ (link.connect(), LinkStatus::noDevice);
    EXPECT_EQ (link.getFailure().reason, BootloaderLink::FailureReason::permissionDenied);
    EXPECT_EQ (link.getFailureDescription(), "the bootloader could not be opened: permission denied");

    bus.denied = false;
    EXPECT_EQ (link.connect(), LinkStatus::noDevice);
    EXPECT_EQ (link.getFailureDescription(), "the bootloader could not be opened");
}

// Where the system holds the device to its report lengths (Windows, from the
// report descriptor), each of them must be the 65 bytes the link sends and
// reads; a device seen otherwise is refused before anything is sent to it,
// with both lengths named.
TEST (BootloaderLink, ReportLengthsTheSystemReportsMustBeTheLinks)
{
    using Lengths = kelto::HidDevice::ReportLengths;
    const struct
    {
        std::optional<Lengths> lengths;
        juce::String why; // empty: connects
    } cases[] = {
        { std::nullopt, "" },
        { Lengths { 65, 65, 65 }, "" },
        { Lengths { 65, 65, 33 }, "the system reports the bootloader's feature reports as 33 bytes long, but this program uses 65-byte reports; the update was not started" },
        { Lengths { 65, 64, 65 }, "the system reports the bootloader's output reports as 64 bytes long, but this program uses 65-byte reports; the update was not started" },
        { Lengths { 9, 65, 65 }, "the system reports the bootloader's input reports as 9 bytes long, but this program uses 65-byte reports; the update was not started" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.why);
        LinkRig rig;
        rig.device.setReportLengths (c.lengths);
        const auto status = rig.link.connect();
        EXPECT_EQ (rig.link.getFailureDescription(), c.why);
        if (c.why.isEmpty())
        {
            EXPECT_EQ (status, LinkStatus::ok);
            continue;
        }
        EXPECT_EQ (status, LinkStatus::failed);
        EXPECT_EQ (rig.link.getFailure().reason, BootloaderLink::FailureReason::reportLengths);
        EXPECT_FALSE (rig.link.isOpen());
        EXPECT_EQ (rig.device.getOpenHandles(), 0);
        EXPECT_TRUE (rig.device.getTranscript().empty());
    }
}
