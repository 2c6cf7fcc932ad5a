// Stopping a transfer (what keltoutil does on Ctrl-C): the main-board link and
// the voice-card stream stop at a boundary between two whole reports or
// messages, never inside one, and send nothing after it.
#include "TestSupport.h"
#include "emulator/EmulatedKelto.h"
#include "firmware/BootloaderLink.h"
#include "firmware/VoiceCardStream.h"

#include <gtest/gtest.h>

#include <cstring>

using kelto::emu::EmulatedBootloader;
using kelto::emu::EmulatedKelto;
using kelto::emu::Mode;

namespace
{
std::unique_ptr<FirmwareImage> makeImage (const char* tag, uint32_t imageSize, uint16_t blockSize, uint32_t dataEnd)
{
    auto image = std::make_unique<FirmwareImage>();
    for (uint32_t a = 0; a < FirmwareImage::kSize; ++a)
        image->data[a] = a < dataEnd ? (uint8_t) (a * 5 + 1) : 0xFF;

    auto* h = image->data + 0x10;
    std::memcpy (h, tag, 8);
    for (int i = 0; i < 4; ++i)
        h[13 + i] = (uint8_t) (imageSize >> (8 * i));
    h[17] = (uint8_t) blockSize;
    h[18] = (uint8_t) (blockSize >> 8);

    image->header = 0x10;
    image->dataEnd = dataEnd;
    image->checksum = FirmwareImage::computeChecksum (image->data, imageSize);
    return image;
}

// Stops once it has been asked `allowed` times; counts progress calls.
struct StopAfter : BootloaderLink::TransferObserver, VoiceCardStream::Host
{
    explicit StopAfter (int n) : allowed (n) {}

    bool shouldStop() override { return asked++ >= allowed; }
    void blocksDone (uint32_t done, uint32_t count) override { progress.push_back ({ done, count }); }
    // A real pause, so that each pause between two messages asks once.
    void waitMs (int ms) override { juce::Thread::sleep (ms); }

    int allowed, asked = 0;
    std::vector<std::pair<uint32_t, uint32_t>> progress;
};
} // namespace

TEST (TransferStop, LinkStopsBetweenReportsAndSendsNothingAfter)
{
    // 3 blocks of 100 bytes: 2 data reports each. Stop checks come before
    // beginWrite, before every data report, before every commit and before finishWrite.
    const auto image = makeImage ("KeltoMBD", 300, 100, 300);

    struct Case
    {
        int allowed;
        size_t reportsSent; // feature + output reports the bootloader got after the handshake
        int64_t block;
    };
    const Case cases[] = {
        { 0, 0, -1 },  // before beginWrite
        { 1, 1, 0 },   // after beginWrite, before block 0's first data report
        { 2, 2, 0 },   // between block 0's two data reports
        { 3, 3, 0 },   // before committing block 0
        { 4, 4, 1 },   // after block 0 was committed
        { 10, 10, -1 } // everything but finishWrite
    };

    for (const auto& c : cases)
    {
        EmulatedKelto kelto;
        kelto.setMode (Mode::updateMode);
        kelto.getBootloader().setBlockSize (100); // the bootloader's own block size, as the image has it
        BootloaderLink link (kelto);
        ASSERT_EQ (link.connect(), LinkStatus::ok);
        kelto.getBootloader().clearTranscript();

        StopAfter observer (c.allowed);
        EXPECT_EQ (link.writeImage (*image, &observer), LinkStatus::failed) << "allowed " << c.allowed;
        EXPECT_EQ (link.getFailure().reason, BootloaderLink::FailureReason::stopped);
        EXPECT_EQ (link.getFailure().block, c.block) << "allowed " << c.allowed;

        size_t sent = 0;
        for (const auto& r : kelto.getBootloader().getTranscript())
            if (r.kind != EmulatedBootloader::ReportKind::answer)
            {
                ++sent;
                EXPECT_EQ (r.bytes.size(), (size_t) 65); // whole reports only
            }
        EXPECT_EQ (sent, c.reportsSent) << "allowed " << c.allowed;
        EXPECT_FALSE (kelto.getBootloader().wasGoodbyeReceived());
    }
}

TEST (TransferStop, LinkReportsProgressPerCommittedBlock)
{
    const auto image = makeImage ("KeltoMBD", 300, 100, 300);
    EmulatedKelto kelto;
    kelto.setMode (Mode::updateMode);
    kelto.getBootloader().setBlockSize (100);
    BootloaderLink link (kelto);
    ASSERT_EQ (link.connect(), LinkStatus::ok);

    StopAfter observer (1000);
    ASSERT_EQ (link.writeImage (*image, &observer), LinkStatus::ok);
    const std::vector<std::pair<uint32_t, uint32_t>> expected { { 0, 3 }, { 1, 3 }, { 2, 3 }, { 3, 3 } };
    EXPECT_EQ (observer.progress, expected);
}

TEST (TransferStop, StreamStopsBetweenMessagesWithoutTheEndMessage)
{
    // 5 data messages of 8 bytes; the stream asks before the begin message,
    // once in each pause, and before each further message.
    const auto image = makeImage ("KeltoVox", 40, 8, 40);

    for (int allowed : { 0, 1, 3, 6 })
    {
        EmulatedKelto kelto;
        auto output = kelto.openOutput (0);
        ASSERT_NE (output, nullptr);

        StopAfter host (allowed);
        VoiceCardStream stream (*output, *image);
        EXPECT_FALSE (stream.run (host)) << "allowed " << allowed;

        const auto received = kelto.getReceivedByDevice();
        for (const auto& m : received)
        {
            // Every message went out whole: F0 ... F7, and never the end message.
            const auto* raw = m.message.getRawData();
            EXPECT_EQ (raw[0], 0xF0);
            EXPECT_EQ (raw[m.message.getRawDataSize() - 1], 0xF7);
            EXPECT_NE (raw[4], VoiceCardStream::kEndKind);
        }
        EXPECT_EQ (received.size(), allowed == 0 ? 0u : 1u + stream.getBlocksSent()) << "allowed " << allowed;
        EXPECT_LT (stream.getBlocksSent(), VoiceCardStream::blockCount (*image));
    }
}
