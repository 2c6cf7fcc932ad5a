// Whole MIDI messages from what a Windows MIDI input hands over: short messages
// (MIM_DATA) and the filled part of long buffers (MIM_LONGDATA), in the order
// the notifications come. The Windows input (platform/WinMidiInput.cpp) feeds
// each buffer to this once, when its own notification is handled.
#include "platform/MidiInAssembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace
{
struct Collector
{
    std::vector<Bytes> messages;
    kelto::MidiInAssembler assembler { [this] (const Bytes& m) { messages.push_back (m); } };
};

// A patch dump as the Kelto sends it: F0 7D 00 7F, kind, slot, 288 data bytes, F7 (295 bytes).
Bytes patchDump (uint8_t slot)
{
    Bytes d { 0xF0, 0x7D, 0x00, 0x7F, 0x42, slot };
    for (int i = 0; i < 288; ++i)
        d.push_back ((uint8_t) ((i * 7 + slot) & 0x0F));
    d.push_back (0xF7);
    return d;
}

// The buffers a driver fills with these bytes, each buffer handed back when
// full or when a message ends, as WinMM drivers (and Wine's winealsa) do.
std::vector<Bytes> intoBuffers (const Bytes& stream, size_t bufferBytes)
{
    std::vector<Bytes> buffers (1);
    for (auto b : stream)
    {
        buffers.back().push_back (b);
        if (buffers.back().size() == bufferBytes || b == 0xF7)
            buffers.emplace_back();
    }
    if (buffers.back().empty())
        buffers.pop_back();
    return buffers;
}
} // namespace

// A dump split anywhere across two buffers, or across many small ones, comes
// out whole and once: the end of a message in a second buffer is not lost.
TEST (MidiInAssembler, SysexSplitAcrossBuffersComesOutWhole)
{
    const auto dump = patchDump (5);
    for (size_t split = 1; split < dump.size(); ++split)
    {
        Collector c;
        c.assembler.longData (dump.data(), split);
        EXPECT_TRUE (c.messages.empty()) << "split " << split;
        c.assembler.longData (dump.data() + split, dump.size() - split);
        ASSERT_EQ (c.messages.size(), 1u) << "split " << split;
        EXPECT_EQ (c.messages[0], dump) << "split " << split;
    }

    for (size_t bufferBytes : { 1u, 7u, 64u, 256u, 1024u })
    {
        Collector c;
        Bytes stream;
        for (uint8_t slot = 0; slot < 3; ++slot)
        {
            const auto d = patchDump (slot);
            stream.insert (stream.end(), d.begin(), d.end());
        }
        for (const auto& buffer : intoBuffers (stream, bufferBytes))
            c.assembler.longData (buffer.data(), buffer.size());
        ASSERT_EQ (c.messages.size(), 3u) << "buffers of " << bufferBytes;
        for (uint8_t slot = 0; slot < 3; ++slot)
            EXPECT_EQ (c.messages[slot], patchDump (slot)) << "buffers of " << bufferBytes;
        EXPECT_EQ (c.assembler.getDroppedMessages(), 0);
    }
}

// Several whole messages in one buffer, the last of them continued in the
// next: each comes out, in order.
TEST (MidiInAssembler, SeveralMessagesInOneBuffer)
{
    Collector c;
    const Bytes request { 0xF0, 0x7D, 0x00, 0x7F, 0x51, 0x0C, 0xF7 };
    const auto dump = patchDump (9);
    Bytes buffer = request;
    buffer.insert (buffer.end(), request.begin(), request.end());
    buffer.insert (buffer.end(), dump.begin(), dump.begin() + 100);
    c.assembler.longData (buffer.data(), buffer.size());
    ASSERT_EQ (c.messages.size(), 2u);
    c.assembler.longData (dump.data() + 100, dump.size() - 100);
    ASSERT_EQ (c.messages.size(), 3u);
    EXPECT_EQ (c.messages[0], request);
    EXPECT_EQ (c.messages[1], request);
    EXPECT_EQ (c.messages[2], dump);
}

// A buffer handed back with nothing in it (midiInReset, or a notification
// whose buffer the driver left empty) neither ends nor breaks a message.
TEST (MidiInAssembler, EmptyBufferChangesNothing)
{
    Collector c;
    const auto dump = patchDump (1);
    c.assembler.longData (nullptr, 0);
    EXPECT_TRUE (c.messages.empty());
    c.assembler.longData (dump.data(), 256);
    c.assembler.longData (dump.data() + 256, 0);
    EXPECT_TRUE (c.messages.empty());
    EXPECT_TRUE (c.assembler.isGathering());
    c.assembler.longData (dump.data() + 256, dump.size() - 256);
    ASSERT_EQ (c.messages.size(), 1u);
    EXPECT_EQ (c.messages[0], dump);
}

// Short messages pass through with the length their status byte gives; one
// notified between the pieces of a System Exclusive message leaves it whole,
// as do real-time bytes inside a long buffer.
TEST (MidiInAssembler, ShortMessagesPassThrough)
{
    struct Case
    {
        uint32_t packed;
        Bytes expected;
    };
    const Case cases[] = {
        { 0x00403C90, { 0x90, 0x3C, 0x40 } }, // note on
        { 0x00007FB3, { 0xB3, 0x7F, 0x00 } }, // controller 127, value 0
        { 0x00FF05C2, { 0xC2, 0x05 } },       // program change: one data byte, the rest ignored
        { 0x00001AD0, { 0xD0, 0x1A } },       // channel pressure
        { 0x00002040, {} },                   // no status byte: nothing
        { 0x000000F8, { 0xF8 } },             // clock
        { 0x000003F3, { 0xF3, 0x03 } },       // song select
        { 0x007F01F2, { 0xF2, 0x01, 0x7F } }, // song position
        { 0x000000F7, {} },                   // end of exclusive is no short message
    };
    for (const auto& k : cases)
    {
        Collector c;
        c.assembler.shortMessage (k.packed);
        if (k.expected.empty())
            EXPECT_TRUE (c.messages.empty()) << std::hex << k.packed;
        else
        {
            ASSERT_EQ (c.messages.size(), 1u) << std::hex << k.packed;
            EXPECT_EQ (c.messages[0], k.expected) << std::hex << k.packed;
        }
    }

    Collector c;
    const auto dump = patchDump (3);
    c.assembler.longData (dump.data(), 200);
    c.assembler.shortMessage (0x00403C90);
    Bytes rest (dump.begin() + 200, dump.end());
    rest.insert (rest.begin() + 10, 0xFE); // active sensing inside the message
    c.assembler.longData (rest.data(), rest.size());
    ASSERT_EQ (c.messages.size(), 3u);
    EXPECT_EQ (c.messages[0], (Bytes { 0x90, 0x3C, 0x40 }));
    EXPECT_EQ (c.messages[1], (Bytes { 0xFE }));
    EXPECT_EQ (c.messages[2], dump);
}

// What cannot be a whole message is dropped, counted, and the next message
// comes out as it is: a new F0 before the F7, another status byte inside,
// MIM_LONGERROR, data bytes belonging to no message, and a message longer than
// the limit.
TEST (MidiInAssembler, UnfinishedAndStrayInputIsDroppedAndTheNextMessageSurvives)
{
    const auto dump = patchDump (7);
    const Bytes cut (dump.begin(), dump.begin() + 50);

    struct Case
    {
        std::string what;
        std::vector<Bytes> before; // long buffers before the dump
        bool longError;            // MIM_LONGERROR after them
        int dropped;
        size_t stray;
    };
    Bytes withStatus = cut;
    withStatus.push_back (0x90);
    withStatus.push_back (0x3C);
    Bytes overlong { 0xF0 };
    overlong.resize (kelto::MidiInAssembler::kMaxSysexBytes + 10, 0x01);
    overlong.push_back (0xF7);

    const Case cases[] = {
        { "a new F0 before the F7", { cut }, false, 1, 0 },
        { "a status byte inside", { withStatus }, false, 1, 2 },
        { "MIM_LONGERROR", { cut }, true, 1, 0 },
        { "data bytes outside a message", { Bytes { 0x01, 0x02, 0xF7 } }, false, 0, 3 },
        { "a message over the limit", { overlong }, false, 1, 0 },
    };
    for (const auto& k : cases)
    {
        Collector c;
        for (const auto& b : k.before)
            c.assembler.longData (b.data(), b.size());
        if (k.longError)
            c.assembler.longError();
        c.assembler.longData (dump.data(), dump.size());
        ASSERT_EQ (c.messages.size(), 1u) << k.what;
        EXPECT_EQ (c.messages[0], dump) << k.what;
        EXPECT_EQ (c.assembler.getDroppedMessages(), k.dropped) << k.what;
        EXPECT_EQ (c.assembler.getStrayBytes(), k.stray) << k.what;
    }

    // A message of exactly the limit still comes out.
    Collector c;
    Bytes atLimit { 0xF0 };
    atLimit.resize (kelto::MidiInAssembler::kMaxSysexBytes - 1, 0x02);
    atLimit.push_back (0xF7);
    c.assembler.longData (atLimit.data(), atLimit.size());
    ASSERT_EQ (c.messages.size(), 1u);
    EXPECT_EQ (c.messages[0].size(), kelto::MidiInAssembler::kMaxSysexBytes);
}

// Input lost between the first 256 bytes of one dump and the last 39 of a later
// one (the ALSA sequencer's report of an overflowed input queue, which once
// joined the two into one whole-looking dump): the start is dropped, the end
// alone makes no message, and the next whole dump comes out.
TEST (MidiInAssembler, InputLostBetweenTwoDumpsJoinsNothing)
{
    const auto first = patchDump (3), later = patchDump (9);
    Collector c;
    c.assembler.longData (first.data(), 256);
    c.assembler.lost();
    c.assembler.longData (later.data() + 256, later.size() - 256);
    EXPECT_TRUE (c.messages.empty());

    c.assembler.longData (later.data(), later.size());
    ASSERT_EQ (c.messages.size(), 1u);
    EXPECT_EQ (c.messages[0], later);
    EXPECT_EQ (c.assembler.getDroppedMessages(), 1);
    EXPECT_EQ (c.assembler.getStrayBytes(), later.size() - 256);
}
