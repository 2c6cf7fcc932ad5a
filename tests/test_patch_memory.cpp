// The emulated Kelto's patch memory on its own: what it answers, what it
// stores and what it refuses. The page tests use it as the device; these make
// sure it is strict enough to catch a program that sends bad bytes.
#include "emulator/PatchMemory.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using kelto::emu::PatchMemory;

namespace
{
using Bytes = std::vector<juce::uint8>;

// One message the memory handed to its callback, with the delay it asked for; nothing here waits,
// so delays are compared as plain numbers.
struct Sent
{
    Bytes bytes;
    int delayMs;
};

Bytes toBytes (const juce::MidiMessage& m) { return Bytes (m.getRawData(), m.getRawData() + m.getRawDataSize()); }
Bytes toBytes (const juce::MemoryBlock& b)
{
    const auto* d = static_cast<const juce::uint8*> (b.getData());
    return Bytes (d, d + b.getSize());
}

// Takes a whole message, F0 to F7, and passes on only what lies between, because
// createSysExMessage adds both framing bytes itself. Needs at least two bytes.
juce::MidiMessage sysex (const Bytes& withFraming)
{
    return juce::MidiMessage::createSysExMessage (withFraming.data() + 1, (int) withFraming.size() - 2);
}

// The callback holds this, so a Recorder must not be copied or moved. sent is constructed after
// memory, so the callback must not run before construction ends.
struct Recorder
{
    PatchMemory memory { [this] (const juce::MidiMessage& m, int delayMs) { sent.push_back ({ toBytes (m), delayMs }); } };
    std::vector<Sent> sent;
};
} // namespace

TEST (PatchMemory, AnswersRequests)
{
    Recorder r;
    r.memory.setAnswerDelayMs (7);
    r.memory.setDumpIntervalMs (3);

    // The fifth byte is 0x50 plus the bank, the sixth the slot: 0x53, 0x21 asks for bank 3, slot
    // 33. The answer carries 0x40 plus the bank, hence 0x43 below.
    r.memory.receive (sysex ({ 0xF0, 0x7D, 0x00, 0x7F, 0x53, 0x21, 0xF7 }));
    ASSERT_EQ (r.sent.size(), 1u);
    EXPECT_EQ (r.sent[0].bytes, toBytes (r.memory.getDump (3, 0x21)));
    EXPECT_EQ (r.sent[0].bytes.size(), (size_t) PatchMemory::kDumpSize);
    EXPECT_EQ (r.sent[0].bytes[4], 0x43);
    EXPECT_EQ (r.sent[0].bytes[5], 0x21);
    EXPECT_EQ (r.sent[0].delayMs, 7);
    // Skips the framing F0 and F7; MIDI data bytes between them must stay below 0x80.
    for (size_t i = 1; i + 1 < r.sent[0].bytes.size(); ++i)
        ASSERT_LT (r.sent[0].bytes[i], 0x80) << i;

    // Everything, in order, spaced out.
    r.sent.clear();
    r.memory.receive (sysex ({ 0xF0, 0x7D, 0x00, 0x7F, 0x5F, 0x7F, 0xF7 }));
    ASSERT_EQ (r.sent.size(), (size_t) (PatchMemory::kBanks * PatchMemory::kSlots));
    for (size_t i = 0; i < r.sent.size(); ++i)
    {
        // Banks run in order, 64 slots each: message 130 is bank 2, slot 2, due after 7 + 3 * 130
        // = 397 ms.
        EXPECT_EQ (r.sent[i].bytes, toBytes (r.memory.getDump ((int) i / 64, (int) i % 64))) << i;
        EXPECT_EQ (r.sent[i].delayMs, 7 + 3 * (int) i);
    }

    // Patches it does not have, and malformed requests: silence, and a note why.
    r.sent.clear();
    r.memory.receive (sysex ({ 0xF0, 0x7D, 0x00, 0x7F, 0x56, 0x00, 0xF7 })); // bank 6
    r.memory.receive (sysex ({ 0xF0, 0x7D, 0x00, 0x7F, 0x50, 0x40, 0xF7 })); // slot 64
    // One data byte too many for a request.
    r.memory.receive (sysex ({ 0xF0, 0x7D, 0x00, 0x7F, 0x50, 0x01, 0x02, 0xF7 }));
    EXPECT_TRUE (r.sent.empty());
    EXPECT_EQ (r.memory.getRejected().size(), 3);
}

TEST (PatchMemory, StoresValidDumpsAndRefusesTheRest)
{
    Recorder r;
    // 0xA5 is above 0x7F, so it cannot travel as one data byte; reading it back proves the split
    // into nibbles and their rejoining.
    const std::vector<juce::uint8> parameters ((size_t) PatchMemory::kParameterCount, 0xA5);
    const auto good = toBytes (PatchMemory::makeDump (5, 63, "Stored", parameters));

    r.memory.receive (sysex (good));
    EXPECT_EQ (r.memory.getName (5, 63), "Stored");
    EXPECT_EQ (r.memory.getParameters (5, 63), parameters);
    EXPECT_EQ (r.memory.getDumpsStored(), 1);
    EXPECT_TRUE (r.sent.empty());

    auto shortDump = good;
    shortDump.resize (good.size() - 1);
    // Puts the end byte back, so only the length is wrong.
    shortDump.back() = 0xF7;
    auto highNameNibble = good;
    highNameNibble[6] = 0x08;
    auto highParameterNibble = good;
    // A legal MIDI data byte, but too large for a nibble.
    highParameterNibble[100] = 0x10;
    auto noSuchBank = good;
    // 0x40 + 6, one past the last bank, 5.
    noSuchBank[4] = 0x46;
    auto noSuchSlot = good;
    noSuchSlot[5] = 64;

    int refused = 0;
    for (const auto& bad : { shortDump, highNameNibble, highParameterNibble, noSuchBank, noSuchSlot })
    {
        const auto before = r.memory.getDump (5, 63);
        r.memory.receive (sysex (bad));
        // Rejections accumulate, so each bad dump must add exactly one.
        EXPECT_EQ (r.memory.getRejected().size(), ++refused);
        EXPECT_EQ (r.memory.getDump (5, 63), before);
    }
    EXPECT_EQ (r.memory.getDumpsStored(), 1);
}

TEST (PatchMemory, FaultSwitches)
{
    Recorder r;
    r.memory.setAnswerInvalid (true);
    r.memory.receive (sysex ({ 0xF0, 0x7D, 0x00, 0x7F, 0x50, 0x00, 0xF7 }));
    ASSERT_EQ (r.sent.size(), 1u);
    EXPECT_LT (r.sent[0].bytes.size(), 38u); // too short to be a dump
    // Even cut short it is a complete SysEx message, so a receiver has to check the length itself.
    EXPECT_EQ (r.sent[0].bytes.back(), 0xF7);

    r.sent.clear();
    r.memory.sendUnsolicitedDump (2, 9, 5);
    r.memory.sendUnsolicitedOther();
    ASSERT_EQ (r.sent.size(), 2u);
    EXPECT_EQ (r.sent[0].bytes, toBytes (r.memory.getDump (2, 9))); // unasked dumps are real ones
    EXPECT_EQ (r.sent[0].delayMs, 5);
    EXPECT_EQ (r.sent[1].bytes[0], 0xF0);
    EXPECT_NE (r.sent[1].bytes[1], 0x7D);
}
