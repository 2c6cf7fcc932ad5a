// The voice-card stream byte for byte: the messages it is made of, the whole
// stream as it reaches the emulated Kelto, and the Kelto's own checks of a
// stream (which must also catch a bad one). The window's updater thread that
// sends it is tested in test_voice_card_update, the emulator's MIDI panel in
// test_emulator_panels.
#include "TestSupport.h"
#include "emulator/EmulatedKelto.h"
#include "firmware/VoiceCardStream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using kelto::emu::EmulatedKelto;
using kelto::emu::VoiceCardReceiver;
using Bytes = std::vector<uint8_t>;

namespace
{
const Bytes beginOnWire { 0xF0, 0x7D, 0x00, 0x7F, 0x7C, 0x00, 0xF7 };
const Bytes endOnWire { 0xF0, 0x7D, 0x00, 0x7F, 0x7F, 0x00, 0xF7, 0xF7 };

Bytes raw (const juce::MidiMessage& m)
{
    return Bytes (m.getRawData(), m.getRawData() + m.getRawDataSize());
}

Bytes concat (std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert (out.end(), p.begin(), p.end());
    return out;
}

// A data message on the wire: F0 7D 00 7F 7E 00, the given nibbles, F7.
Bytes dataOnWire (const Bytes& nibblesAndSum)
{
    return concat ({ { 0xF0, 0x7D, 0x00, 0x7F, 0x7E, 0x00 }, nibblesAndSum, { 0xF7 } });
}

// An image as the updater reads it: the bytes from address 0, and a voice-card
// header past them that says the block size. (The header's place does not
// matter to the stream; only data, dataEnd and the block size do.)
std::unique_ptr<FirmwareImage> makeImage (const Bytes& bytes, uint16_t blockSize)
{
    auto image = std::make_unique<FirmwareImage>();
    std::copy (bytes.begin(), bytes.end(), image->data);
    image->dataEnd = (uint32_t) bytes.size();

    const int header = (int) FirmwareImage::kSize - 64;
    const char* tag = "KeltoVC2";
    std::copy (tag, tag + 8, image->data + header);
    image->data[header + FirmwareImage::kBlockSizeOffset] = (uint8_t) (blockSize & 0xFF);
    image->data[header + FirmwareImage::kBlockSizeOffset + 1] = (uint8_t) (blockSize >> 8);
    image->header = header;
    return image;
}

// A host whose waits return long before their time, again and again (as a
// thread's wait does when it is woken): an early wake-up must not shorten a
// pause, which the Kelto's clock would catch.
struct WakesEarly : VoiceCardStream::Host
{
    void waitMs (int ms) override { std::this_thread::sleep_for (std::chrono::milliseconds (juce::jmin (ms, 3))); }
};

// The whole stream sent to the emulated Kelto through its output, as the
// window's updater and keltoutil send it; what the Kelto received.
std::vector<Bytes> sendStream (EmulatedKelto& kelto, const FirmwareImage& image)
{
    kelto.clearTraffic();
    auto output = kelto.openOutput (0);
    EXPECT_NE (output, nullptr);
    if (output == nullptr)
        return {};

    WakesEarly host;
    VoiceCardStream stream (*output, image);
    EXPECT_TRUE (stream.run (host));

    std::vector<Bytes> received;
    for (const auto& m : kelto.getReceivedByDevice())
        received.push_back (raw (m.message));
    return received;
}

// A receiver fed by hand: each message starts afterMs after the previous one
// ended and takes wireMs on the wire.
struct Feed
{
    VoiceCardReceiver receiver;
    double clock = 1000.0;

    Feed& send (const Bytes& bytes, double afterMs = 500.0, double wireMs = 0.0)
    {
        clock += afterMs;
        receiver.receive (bytes.data(), (int) bytes.size(), clock, clock + wireMs);
        clock += wireMs;
        return *this;
    }

    juce::String violations() const { return receiver.getLastStream().violations.joinIntoString (" | "); }
};
} // namespace

//==============================================================================
TEST (VoiceCardStream, MessagesAreBuiltByteForByte)
{
    const Bytes image { 0x12, 0xAB };

    // B = 2: the worked example.
    EXPECT_EQ (raw (VoiceCardStream::frame (VoiceCardStream::makeDataPayload (image.data(), 2, 0, 2))),
               (Bytes { 0xF0, 0x7D, 0x00, 0x7F, 0x7E, 0x00, 0x01, 0x02, 0x0A, 0x0B, 0x0B, 0x0D, 0xF7 }));

    // B = 4 with the two bytes last before dataEnd: two filler bytes that add nothing to the sum.
    EXPECT_EQ (raw (VoiceCardStream::frame (VoiceCardStream::makeDataPayload (image.data(), 2, 0, 4))),
               dataOnWire ({ 0x01, 0x02, 0x0A, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x0D }));

    // The filler rule holds at any offset: data past dataEnd is never read, even if it is not zero.
    const Bytes longer { 0x00, 0x00, 0x00, 0x00, 0x12, 0xAB, 0x77, 0x77 };
    EXPECT_EQ (raw (VoiceCardStream::frame (VoiceCardStream::makeDataPayload (longer.data(), 6, 4, 4))),
               dataOnWire ({ 0x01, 0x02, 0x0A, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x0D }));

    EXPECT_EQ (raw (VoiceCardStream::frame (VoiceCardStream::makeBeginPayload())), beginOnWire);
    EXPECT_EQ (raw (VoiceCardStream::frame (VoiceCardStream::makeEndPayload())), endOnWire);
}

TEST (VoiceCardStream, TheWholeStreamReachesTheKelto)
{
    struct Case
    {
        const char* what;
        Bytes image;
        uint16_t blockSize;
        std::vector<Bytes> expected; // between begin and end
    };

    const Bytes eight { 0x12, 0xAB, 0x00, 0xFF, 0x01, 0x02, 0x03, 0x04 };
    Bytes nine = eight;
    nine.push_back (0x5A);
    const Bytes allFF (64, 0xFF);

    const std::vector<Case> cases {
        // dataEnd a multiple of B: dataEnd / B messages, no filler.
        { "dataEnd = 2 x B", eight, 4,
          { dataOnWire ({ 0x01, 0x02, 0x0A, 0x0B, 0x00, 0x00, 0x0F, 0x0F, 0x0B, 0x0C }),
            dataOnWire ({ 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x0A }) } },
        // One byte more: a third message with that byte, then B - 1 zero pairs; its sum is the byte.
        { "dataEnd = 2 x B + 1", nine, 4,
          { dataOnWire ({ 0x01, 0x02, 0x0A, 0x0B, 0x00, 0x00, 0x0F, 0x0F, 0x0B, 0x0C }),
            dataOnWire ({ 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x0A }),
            dataOnWire ({ 0x05, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0A }) } },
        // 64 x 0xFF: 128 x 0x0F, sum 0xC0.
        { "64 bytes of 0xFF", allFF, 64,
          { dataOnWire (concat ({ Bytes (128, 0x0F), { 0x0C, 0x00 } })) } },
        // Nothing loaded: begin, the pause, end.
        { "dataEnd = 0", {}, 4, {} },
    };

    EmulatedKelto kelto;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto image = makeImage (c.image, c.blockSize);
        const auto sent = sendStream (kelto, *image);

        std::vector<Bytes> expected { beginOnWire };
        expected.insert (expected.end(), c.expected.begin(), c.expected.end());
        expected.push_back (endOnWire);
        EXPECT_EQ (sent, expected);

        // The Kelto took the stream without a complaint, paced at 500 ms at least, and has the image.
        const auto stream = kelto.getVoiceCard().getLastStream();
        EXPECT_TRUE (stream.begun && stream.ended);
        EXPECT_TRUE (stream.violations.isEmpty()) << stream.violations.joinIntoString ("\n");
        EXPECT_EQ (stream.blocks, (int) c.expected.size());
        EXPECT_EQ (stream.gaps, (int) c.expected.size() + 1);
        EXPECT_GE (stream.minGapMs, 500.0);
        ASSERT_GE (stream.image.size(), c.image.size());
        EXPECT_EQ (Bytes (stream.image.begin(), stream.image.begin() + (long) c.image.size()), c.image);
    }
}

//==============================================================================
TEST (VoiceCardReceiver, TakesAGoodStreamAndCatchesEveryKindOfBadOne)
{
    const Bytes goodBlock = dataOnWire ({ 0x01, 0x02, 0x0A, 0x0B, 0x0B, 0x0D });

    {
        Feed f;
        f.send (beginOnWire).send (goodBlock).send (goodBlock, 612.5).send (endOnWire);
        const auto s = f.receiver.getLastStream();
        EXPECT_TRUE (s.isCleanAndComplete()) << f.violations();
        EXPECT_EQ (s.blocks, 2);
        EXPECT_EQ (s.blockSize, 2);
        EXPECT_EQ (s.image, (Bytes { 0x12, 0xAB, 0x12, 0xAB }));
        EXPECT_EQ (s.gaps, 3);
        EXPECT_DOUBLE_EQ (s.minGapMs, 500.0);
        EXPECT_DOUBLE_EQ (s.maxGapMs, 612.5);
        EXPECT_DOUBLE_EQ (s.totalMs, 1612.5);
    }

    struct Case
    {
        const char* what;
        std::function<void (Feed&)> feed;
        const char* expectedViolation;
    };

    const std::vector<Case> cases {
        { "a nibble above 0x0F",
          [&] (Feed& f) { f.send (beginOnWire).send (dataOnWire ({ 0x01, 0x12, 0x0A, 0x0B, 0x0B, 0x0D })).send (endOnWire); },
          "block 1: byte 7 is 0x12, above 0x0F" },
        { "a wrong sum",
          [&] (Feed& f) { f.send (beginOnWire).send (dataOnWire ({ 0x01, 0x02, 0x0A, 0x0B, 0x0B, 0x0C })).send (endOnWire); },
          "block 1: sum 0xBC sent, the bytes add up to 0xBD" },
        { "data before begin",
          [&] (Feed& f) { f.send (goodBlock).send (endOnWire); },
          "block 1: data message before the begin message" },
        { "a gap under 500 ms",
          [&] (Feed& f) { f.send (beginOnWire).send (goodBlock, 499.0).send (endOnWire); },
          "message 2 began 499.0 ms after the one before had ended (needs 500.0 ms)" },
        // The pause counts from the end of the previous message, not from its start.
        { "a pause counted from the start of the message before",
          [&] (Feed& f) { f.send (beginOnWire, 500.0, 2.2).send (goodBlock, 500.0 - 2.2).send (endOnWire); },
          "message 2 began 497.8 ms after the one before had ended (needs 500.0 ms)" },
        { "an end message with one F7",
          [&] (Feed& f) { f.send (beginOnWire).send (goodBlock).send ({ 0xF0, 0x7D, 0x00, 0x7F, 0x7F, 0x00, 0xF7 }); },
          "end message must be F0 7D 00 7F 7F 00 F7 F7 (7 bytes came)" },
        { "blocks of different sizes",
          [&] (Feed& f) { f.send (beginOnWire).send (goodBlock).send (dataOnWire ({ 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02 })).send (endOnWire); },
          "block 2: 3 bytes, the blocks before had 2" },
        { "a new begin before the end",
          [&] (Feed& f) { f.send (beginOnWire).send (goodBlock).send (beginOnWire).send (endOnWire); },
          "begin message while the previous stream had not ended" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Feed f;
        c.feed (f);
        EXPECT_TRUE (f.receiver.getLastStream().violations.contains (c.expectedViolation)) << f.violations();
        EXPECT_FALSE (f.receiver.getLastStream().isCleanAndComplete());
    }
}

TEST (VoiceCardReceiver, EmulatedKeltoRoutesOnlyTheThreeKindsAndNotWhileUnplugged)
{
    EmulatedKelto kelto;
    auto out = kelto.openOutput (0);
    ASSERT_NE (out, nullptr);

    out->sendMessageNow (juce::MidiMessage (beginOnWire.data(), (int) beginOnWire.size()));
    const Bytes patchRequest { 0xF0, 0x7D, 0x00, 0x7F, 0x50, 0x05, 0xF7 };
    out->sendMessageNow (juce::MidiMessage (patchRequest.data(), (int) patchRequest.size()));
    EXPECT_EQ (kelto.getVoiceCard().getLastStream().messages, 1);

    // The arrival time is the Kelto's: a block sent at once after the begin is too early.
    const Bytes block = dataOnWire ({ 0x01, 0x02, 0x0A, 0x0B, 0x0B, 0x0D });
    out->sendMessageNow (juce::MidiMessage (block.data(), (int) block.size()));
    auto s = kelto.getVoiceCard().getLastStream();
    EXPECT_EQ (s.blocks, 1);
    ASSERT_EQ (s.violations.size(), 1);
    EXPECT_TRUE (s.violations[0].startsWith ("message 2 began ")) << s.violations[0];

    kelto.setMode (kelto::emu::Mode::unplugged);
    out->sendMessageNow (juce::MidiMessage (endOnWire.data(), (int) endOnWire.size()));
    EXPECT_FALSE (kelto.getVoiceCard().getLastStream().ended);
}

//==============================================================================
// The Kelto's input takes the time the bytes need on the wire, and the
// output's send returns only when the last one is out.
TEST (EmulatedMidi, SendingTakesTheWireTime)
{
    EmulatedKelto kelto;
    ASSERT_EQ (kelto.getWireSpeed(), EmulatedKelto::WireSpeed::din);
    EXPECT_DOUBLE_EQ (EmulatedKelto::wireTimeMs (EmulatedKelto::WireSpeed::din, 3125), 1000.0); // 31250 bit/s, 10 bits a byte
    EXPECT_DOUBLE_EQ (EmulatedKelto::wireTimeMs (EmulatedKelto::WireSpeed::usb, 49), 2.0);      // two 1 ms frames
    EXPECT_DOUBLE_EQ (EmulatedKelto::wireTimeMs (EmulatedKelto::WireSpeed::none, 1000), 0.0);

    auto out = kelto.openOutput (0);
    ASSERT_NE (out, nullptr);
    const Bytes block = dataOnWire (concat ({ Bytes (2 * 256, 0x01), { 0x00, 0x00 } })); // 521 bytes
    const double wire = EmulatedKelto::wireTimeMs (EmulatedKelto::WireSpeed::din, (int) block.size());
    ASSERT_GT (wire, 160.0);

    const auto started = std::chrono::steady_clock::now();
    out->sendMessageNow (juce::MidiMessage (block.data(), (int) block.size()));
    const double took = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - started).count();
    EXPECT_GE (took, wire - 0.5);

    const auto traffic = kelto.getReceivedByDevice();
    ASSERT_EQ (traffic.size(), 1u);
    EXPECT_GE (traffic[0].timeMs - traffic[0].startMs, wire - 0.5);
}

// Pacing measured from when a message has gone out: a sender that counts its
// 500 ms from the start of sending is caught; one that counts from the return
// of sendMessageNow, as the updater does, is not.
TEST (EmulatedMidi, PauseTimedFromTheStartOfSendingIsAViolation)
{
    const Bytes block = dataOnWire (concat ({ Bytes (2 * 256, 0x01), { 0x00, 0x00 } })); // 166.7 ms on the wire
    for (const bool fromStart : { true, false })
    {
        SCOPED_TRACE (fromStart ? "from the start" : "from the end");
        EmulatedKelto kelto;
        auto out = kelto.openOutput (0);
        ASSERT_NE (out, nullptr);

        for (const auto* bytes : { &beginOnWire, &block, &endOnWire })
        {
            const auto started = std::chrono::steady_clock::now();
            out->sendMessageNow (juce::MidiMessage (bytes->data(), (int) bytes->size()));
            if (bytes != &endOnWire)
                std::this_thread::sleep_until ((fromStart ? started : std::chrono::steady_clock::now()) + std::chrono::milliseconds (505)); // a little over, as two clocks meet here
        }

        const auto s = kelto.getVoiceCard().getLastStream();
        EXPECT_TRUE (s.begun && s.ended);
        if (fromStart)
        {
            // The block after the long one for certain; the one after the short begin message
            // (2.2 ms on the wire) too, unless the sender's own sleep overran by as much.
            bool blockCaught = false;
            for (const auto& v : s.violations)
            {
                EXPECT_TRUE (v.contains (" after the one before had ended (needs 500.0 ms)")) << v;
                blockCaught = blockCaught || v.startsWith ("message 3 began ");
            }
            EXPECT_TRUE (blockCaught) << s.violations.joinIntoString (" | ");
        }
        else
        {
            EXPECT_TRUE (s.violations.isEmpty()) << s.violations.joinIntoString (" | ");
        }
    }
}

// Nothing the Kelto would not accept disappears without a word: a message
// with a wrong header or an unknown kind is a violation of its own, and in
// the middle of a voice-card update also one of the stream, whose panel then
// cannot say it came through clean.
TEST (EmulatedMidi, MessagesTheKeltoRefusesAreRecorded)
{
    const Bytes goodBlock = dataOnWire ({ 0x01, 0x02, 0x0A, 0x0B, 0x0B, 0x0D });
    struct Case
    {
        const char* what;
        Bytes message;
        const char* violation;
    };
    auto corrupt = [&] (size_t at, uint8_t value)
    {
        auto b = goodBlock;
        b[at] = value;
        return b;
    };
    const Case cases[] = {
        { "a corrupted manufacturer byte", corrupt (1, 0x7E), "message 2 (13 bytes): header F0 7E 00 7F, not F0 7D 00 7F" },
        { "a corrupted header byte", corrupt (2, 0x01), "message 2 (13 bytes): header F0 7D 01 7F, not F0 7D 00 7F" },
        { "an unknown kind", corrupt (4, 0x33), "message 2 (13 bytes): unknown kind byte 0x33" },
        { "a message too short to be one", { 0xF0, 0x7D, 0xF7 }, "message 2 (3 bytes): a System Exclusive message of 3 bytes that cannot be one of its own" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EmulatedKelto kelto;
        kelto.setWireSpeed (EmulatedKelto::WireSpeed::none);
        auto out = kelto.openOutput (0);
        ASSERT_NE (out, nullptr);

        for (const auto* bytes : { &beginOnWire, &c.message, &goodBlock, &endOnWire })
            out->sendMessageNow (juce::MidiMessage (bytes->data(), (int) bytes->size()));

        const auto refused = kelto.getMidiViolations();
        ASSERT_EQ (refused.size(), 1) << refused.joinIntoString (" | ");
        EXPECT_EQ (refused[0], c.violation);

        const auto s = kelto.getVoiceCard().getLastStream();
        EXPECT_FALSE (s.isCleanAndComplete());
        EXPECT_EQ (s.blocks, 1);
        EXPECT_TRUE (s.violations.contains ("message 2: not a voice-card message (" + juce::String ((int) c.message.size()) + " bytes)"))
            << s.violations.joinIntoString (" | ");
    }

    // Outside a voice-card update it is the Kelto's violation alone; channel messages are its ordinary business.
    EmulatedKelto kelto;
    auto out = kelto.openOutput (0);
    out->sendMessageNow (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));
    EXPECT_TRUE (kelto.getMidiViolations().isEmpty());
    const Bytes unknown { 0xF0, 0x7D, 0x00, 0x7F, 0x10, 0x00, 0xF7 };
    out->sendMessageNow (juce::MidiMessage (unknown.data(), (int) unknown.size()));
    EXPECT_EQ (kelto.getMidiViolations(), juce::StringArray ("message 1 (7 bytes): unknown kind byte 0x10"));
    EXPECT_EQ (kelto.getVoiceCard().getLastStream().messages, 0);

}
