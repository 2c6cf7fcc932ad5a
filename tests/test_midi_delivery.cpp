// When a message has reached the Kelto. Behind a system MIDI output that
// returns as soon as the kernel has the bytes (a model of Linux's per-port
// output buffer, drained at USB or DIN speed), the program's paced output must
// give the voice card its 500 ms at the Kelto and never overflow the buffer; a
// send that hangs in the driver turns into a failure; a voice-card file whose
// messages cannot fit is refused when it is loaded.
#include "TestSupport.h"
#include "firmware/UpdaterTexts.h"
#include "firmware/VoiceCardStream.h"
#include "platform/BoundedSender.h"
#include "platform/MidiWire.h"
#include "platform/PacedMidiOutput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace
{
// The kernel's side of a hardware MIDI output, as seq_midi.c and the USB MIDI
// driver have it: the send returns once the bytes are in a buffer of 4096;
// an event that does not fit is dropped whole and nobody is told; the buffer
// drains towards the Kelto at a fixed rate. It stamps when each message's first
// and last byte reach the Kelto.
class KernelBufferedOutput final : public kelto::MidiOutputPort
{
public:
    explicit KernelBufferedOutput (double bytesPerMs) : rate (bytesPerMs) {}

    bool sendMessageNow (const juce::MidiMessage& message) override
    {
        std::lock_guard<std::mutex> guard (lock);
        const double now = juce::Time::getMillisecondCounterHiRes();
        const double size = message.getRawDataSize();

        // What is still in the buffer now: everything whose last byte has not left.
        const double drainedUntil = juce::jmax (now, busyUntilMs);
        const double queued = (drainedUntil - now) * rate;
        if (queued + size > (double) kelto::midiWire::kOutputBufferBytes)
        {
            ++overruns;
            return true; // the sender learns nothing
        }

        const double first = drainedUntil + 1.0 / rate;
        busyUntilMs = drainedUntil + size / rate;
        arrivals.push_back ({ first, busyUntilMs });
        return true;
    }

    struct Arrival
    {
        double firstMs, lastMs;
    };

    // The shortest silence at the Kelto between one message's last byte and the next one's first.
    double minGapMs() const
    {
        double gap = 1.0e9;
        for (size_t i = 1; i < arrivals.size(); ++i)
            gap = juce::jmin (gap, arrivals[i].firstMs - arrivals[i - 1].lastMs);
        return gap;
    }

    const double rate;
    std::mutex lock;
    std::vector<Arrival> arrivals;
    int overruns = 0;
    double busyUntilMs = 0.0;
};

constexpr double kUsbBytesPerMs = 48.0;  // USB full speed: 48 MIDI bytes per 1 ms frame
constexpr double kDinBytesPerMs = 3.125; // 31,250 bit/s, 10 bits a byte

std::unique_ptr<FirmwareImage> voiceCardImage (uint32_t dataEnd, uint16_t blockSize)
{
    auto image = std::make_unique<FirmwareImage>();
    for (uint32_t a = 0; a < dataEnd; ++a)
        image->data[a] = (uint8_t) (a * 7 + 3);
    image->dataEnd = dataEnd;

    const int header = (int) FirmwareImage::kSize - 64;
    std::memcpy (image->data + header, "KeltoVC2", 8);
    image->data[header + FirmwareImage::kBlockSizeOffset] = (uint8_t) (blockSize & 0xFF);
    image->data[header + FirmwareImage::kBlockSizeOffset + 1] = (uint8_t) (blockSize >> 8);
    image->header = header;
    return image;
}

struct SleepingHost : VoiceCardStream::Host
{
    void waitMs (int ms) override { juce::Thread::sleep (ms); }
};
} // namespace

// Two blocks, so begin, two data messages and the end: three gaps each.
TEST (MidiDelivery, PacedOutputGivesTheVoiceCardItsPauseAtTheKelto)
{
    struct Case
    {
        uint16_t blockSize;
        const char* drain;
        double bytesPerMs;
    };
    const Case cases[] = {
        { 7, "usb", kUsbBytesPerMs },    { 7, "din", kDinBytesPerMs },
        { 256, "usb", kUsbBytesPerMs },  { 256, "din", kDinBytesPerMs },
        { 1024, "usb", kUsbBytesPerMs }, { 1024, "din", kDinBytesPerMs },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.blockSize) + " bytes a block, drain " + c.drain);
        const auto image = voiceCardImage (2u * c.blockSize, c.blockSize);
        ASSERT_TRUE (VoiceCardStream::canDeliver (*image));

        auto* kernel = new KernelBufferedOutput (c.bytesPerMs);
        kelto::PacedMidiOutput output { std::unique_ptr<kelto::MidiOutputPort> (kernel) };
        SleepingHost host;
        VoiceCardStream stream (output, *image);
        ASSERT_TRUE (stream.run (host));

        EXPECT_EQ (kernel->overruns, 0);
        EXPECT_EQ (kernel->arrivals.size(), 4u);
        EXPECT_GE (kernel->minGapMs(), VoiceCardStream::kMessageGapMs);
    }
}

// The pause counted from the return of the send, as before: at DIN speed the
// Kelto gets about a third of a second, and long messages pile up and are lost.
TEST (MidiDelivery, PauseFromTheReturnOfTheSendFailsAtDinSpeed)
{
    const auto image = voiceCardImage (2 * 256, 256);
    KernelBufferedOutput kernel (kDinBytesPerMs);
    SleepingHost host;
    VoiceCardStream stream (kernel, *image);
    ASSERT_TRUE (stream.run (host));
    EXPECT_LT (kernel.minGapMs(), 400.0);

    const auto big = voiceCardImage (6 * 1024, 1024);
    KernelBufferedOutput bigKernel (kDinBytesPerMs);
    VoiceCardStream bigStream (bigKernel, *big);
    ASSERT_TRUE (bigStream.run (host));
    EXPECT_GT (bigKernel.overruns, 0);
}

// The time-left estimate counts each message's wire time as well as its pause.
TEST (MidiDelivery, TimeLeftIncludesTheWireTime)
{
    using kelto::midiWire::deliveryTimeMs;
    const double perBlock = deliveryTimeMs (2 * 1024 + 9) + 500.0;
    EXPECT_NEAR (VoiceCardStream::secondsLeft (0, 16, 1024), (16 * perBlock + deliveryTimeMs (8)) / 1000.0, 1e-9);
    EXPECT_NEAR (VoiceCardStream::secondsLeft (15, 16, 1024), (perBlock + deliveryTimeMs (8)) / 1000.0, 1e-9);
    EXPECT_GT (VoiceCardStream::secondsLeft (0, 16, 1024), 16 * 1.15); // 658 ms of wire time a block at DIN
}

// A data message is 2 × B + 9 bytes; 4096 is the most the output holds.
TEST (MidiDelivery, VoiceCardFilesWhoseMessagesCannotFitAreRefusedAtLoad)
{
    struct Case
    {
        uint16_t blockSize;
        bool sendable;
    };
    for (const auto& c : { Case { 256, true }, Case { 2043, true }, Case { 2044, false }, Case { 65535, false } })
    {
        SCOPED_TRACE (c.blockSize);
        const auto image = voiceCardImage (c.blockSize, c.blockSize);
        EXPECT_EQ (VoiceCardStream::canDeliver (*image), c.sendable);
        EXPECT_EQ (updaterText::canSend (*image), c.sendable);

        const auto report = updaterText::loadReport (HexReadResult::loaded, *image, "vc.hex").joinIntoString ("");
        EXPECT_EQ (report.contains ("cannot be sent"), ! c.sendable) << report;
        if (! c.sendable)
            EXPECT_TRUE (report.contains ("MIDI messages of " + juce::String (2 * (int) c.blockSize + 9) + " bytes, more than the 4096"))
                << report;
    }
}

// JUCE's Windows output waits for the driver without a limit: a driver that
// never finishes must turn into a failed send, and the output stays failed.
TEST (MidiDelivery, BoundedSenderTurnsAHungSendIntoAFailure)
{
    std::atomic<bool> release { false };
    std::atomic<int> calls { 0 };
    {
        kelto::BoundedSender sender ([&] (const juce::MidiMessage& m)
        {
            ++calls;
            if (m.getRawDataSize() > 3) // a System Exclusive message hangs
                while (! release)
                    juce::Thread::sleep (2);
            return true;
        });

        EXPECT_TRUE (sender.send (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 1000.0));
        const juce::uint8 body[] = { 0x7D, 0x00, 0x7F, 0x7C, 0x00 };
        EXPECT_FALSE (sender.send (juce::MidiMessage::createSysExMessage (body, 5), 100.0));
        EXPECT_TRUE (sender.isBroken());
        EXPECT_FALSE (sender.send (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 1000.0));
        EXPECT_EQ (calls.load(), 2); // the later send never reached the driver
    }
    // The hung send outlives the sender and ends once the driver lets go.
    release = true;
    juce::Thread::sleep (20);
}

// A message the system refused is a failed send, though it returned in time;
// the output is not broken by it, and the next message goes out.
TEST (MidiDelivery, BoundedSenderReportsARefusedSend)
{
    kelto::BoundedSender sender ([] (const juce::MidiMessage& m) { return m.getRawDataSize() <= 3; });
    const juce::uint8 body[] = { 0x7D, 0x00, 0x7F, 0x7C, 0x00 };
    EXPECT_FALSE (sender.send (juce::MidiMessage::createSysExMessage (body, 5), 1000.0));
    EXPECT_FALSE (sender.isBroken());
    EXPECT_TRUE (sender.send (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 1000.0));
}

// An idle sender lets go of its send function, and of the output it holds,
// before its destructor returns: the program closes its MIDI output (WinMM's
// handle) when it destroys the port, not whenever the sender's thread runs next,
// which at the end of the program may be never.
TEST (MidiDelivery, BoundedSenderReleasesTheOutputWhenDestroyed)
{
    auto output = std::make_shared<int> (0);
    const std::weak_ptr<int> watch = output;
    {
        kelto::BoundedSender sender ([output] (const juce::MidiMessage&) { return true; });
        output.reset();
        EXPECT_TRUE (sender.send (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 1000.0));
        EXPECT_FALSE (watch.expired());
    }
    EXPECT_TRUE (watch.expired());
}
