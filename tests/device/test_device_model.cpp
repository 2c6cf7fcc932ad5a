// The Kelto's device model on its own (no JUCE): the patch memory, the
// voice-card receiver and the bootloader that the emulated Kelto wraps and the
// two stand-in libraries use as they are. Cases as tables: what goes in, what
// must come out, byte for byte and word for word.
#include "device/Bootloader.h"
#include "device/PatchMemory.h"
#include "device/VoiceCardReceiver.h"
#include "device/kelto_bootloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using kelto::device::Bootloader;
using kelto::device::Bytes;
using kelto::device::PatchMemory;
using kelto::device::VoiceCardReceiver;

namespace
{
using Strings = std::vector<std::string>;

// The body is given without its frame, so a message is two bytes longer than the list: the
// six-byte body in the wrong-length row arrives as "a request of 8 bytes".
Bytes sysex (std::initializer_list<uint8_t> body)
{
    Bytes b { 0xF0 };
    for (auto byte : body)
        b.push_back (byte);
    b.push_back (0xF7);
    return b;
}

// Works on its own copy, so one good message can serve as the base of several faulty rows. The
// position is not checked and must lie inside the message.
Bytes withByte (Bytes b, size_t at, uint8_t value)
{
    b[at] = value;
    return b;
}

// Reads the parameters back independently of PatchMemory's own getter. They start at byte 38, two
// bytes each with the high nibble first: 0x5A travels as 05 0A. The last parameter, number 127,
// sits in bytes 292 and 293, just before the F7 at 294, so the dump must have its full 295 bytes.
std::vector<uint8_t> parametersOf (const Bytes& dump)
{
    std::vector<uint8_t> p;
    for (int i = 0; i < PatchMemory::kParameterCount; ++i)
        p.push_back ((uint8_t) ((dump[(size_t) (38 + 2 * i)] << 4) | dump[(size_t) (39 + 2 * i)]));
    return p;
}
} // namespace

//==============================================================================
// The factory set is what owners' tests and saved files were made against: the
// same names and parameters as ever, at every place. The parameters come from a
// 48-bit linear congruential sequence (seed place × 7919 + 17); the values below
// were worked out from that sequence on its own.
TEST (DevicePatchMemory, FactorySetIsTheSameAsEver)
{
    struct Place
    {
        int bank, slot;
        const char* name;
        std::vector<uint8_t> firstParameters;
    };
    const std::vector<Place> places {
        { 0, 0, "Bass 1", { 0x00, 0x6D, 0x28, 0x8E, 0xAB, 0xBA, 0xCB, 0x46 } },
        { 0, 15, "Noise FX 1", { 0xA4, 0x6F, 0xD4, 0x89, 0xE3, 0x14, 0xA8, 0x5C } },
        { 3, 9, "Sweep 13", { 0x96, 0xBC, 0x1F, 0x17, 0x6D, 0xD7, 0xCA, 0x69 } },
        { 5, 63, "Noise FX 24", { 0xB3, 0xE6, 0xE7, 0x1E, 0xB5, 0xE9, 0x6D, 0x71 } },
    };

    // The sender does nothing, since no message is received here and so no answer is due.
    PatchMemory memory ([] (const Bytes&, int) {});
    for (const auto& p : places)
    {
        SCOPED_TRACE (p.name);
        // The static dump and the one held by a fresh memory must agree, which ties the hash
        // below, taken from the static dumps, to what a memory starts with.
        const auto dump = PatchMemory::makeFactoryDump (p.bank, p.slot);
        EXPECT_EQ (memory.getDump (p.bank, p.slot), dump);
        EXPECT_EQ (memory.getName (p.bank, p.slot), p.name);
        const auto parameters = memory.getParameters (p.bank, p.slot);
        ASSERT_EQ (parameters.size(), (size_t) PatchMemory::kParameterCount);
        EXPECT_EQ (std::vector<uint8_t> (parameters.begin(), parameters.begin() + 8), p.firstParameters);
    }

    // Every byte of all 384 dumps, folded (FNV-1a, 32 bits).
    uint32_t hash = 2166136261u;
    // The folding order is part of the expected value: bank, then slot, then byte, with the XOR
    // before the multiplication. The arithmetic wraps at 32 bits. The multiplier is odd, so each
    // step can be undone, and a change to one single byte is certain to change the result.
    for (int bank = 0; bank < PatchMemory::kBanks; ++bank)
        for (int slot = 0; slot < PatchMemory::kSlots; ++slot)
            for (auto b : PatchMemory::makeFactoryDump (bank, slot))
                hash = (hash ^ b) * 16777619u;
    EXPECT_EQ (hash, 0xB99288D2u);
}

//==============================================================================
namespace
{
struct Answer
{
    int bank, slot, delayMs; // the dump of that place, after that long
};

// One row: messages fed in order to a fresh memory, and what it must have sent, refused, stored
// and counted afterwards.
struct PatchCase
{
    const char* what;
    std::vector<Bytes> messages;
    std::vector<Answer> answers;     // empty: none
    Strings rejected;
    // Also a switch for the test: above 0, each full-size dump in the row is expected to land in
    // its place. A row must therefore not mix stored dumps with refused ones of full size.
    int stored = 0;
    int requestsAnswered = 0;
};

std::vector<PatchCase> patchCases()
{
    // The good dump from which the faulty rows are made. Bank 4, slot 40 puts 0x44 in byte 4 and
    // 40 in byte 5.
    const auto moved = PatchMemory::makeDump (4, 40, "Moved Pad", std::vector<uint8_t> (128, 0x5A));
    // The first 100 bytes plus a new F7 make 101 bytes that are still properly framed, so the
    // length is what the memory has to object to.
    auto cut = Bytes (moved.begin(), moved.begin() + 100);
    cut.push_back (0xF7);

    // In a request, byte 4 is 0x50 plus the bank and byte 5 is the slot: 52 0C asks for bank 2,
    // slot 12, and 56 00 for bank 6, one past the last. 5F 7F asks for the whole memory, but 5F
    // with another slot is read as bank 15. In a dump, byte 4 is 0x40 plus the bank, so 0x46 is
    // again bank 6. The 20 in the answers is the delay in milliseconds when none has been set.
    return {
        { "one request", { sysex ({ 0x7D, 0x00, 0x7F, 0x52, 0x0C }) }, { { 2, 12, 20 } }, {}, 0, 1 },
        { "requests outside the memory",
          { sysex ({ 0x7D, 0x00, 0x7F, 0x56, 0x00 }), sysex ({ 0x7D, 0x00, 0x7F, 0x50, 0x40 }) },
          {}, { "a request for bank 6, slot 0", "a request for bank 0, slot 64" } },
        { "a request of the wrong length", { sysex ({ 0x7D, 0x00, 0x7F, 0x51, 0x01, 0x00 }) }, {}, { "a request of 8 bytes" } },
        { "all patches but a slot other than 7F", { sysex ({ 0x7D, 0x00, 0x7F, 0x5F, 0x00 }) }, {}, { "a request for bank 15, slot 0" } },
        { "a dump stored, then asked for", { moved, sysex ({ 0x7D, 0x00, 0x7F, 0x54, 40 }) }, { { 4, 40, 20 } }, {}, 1, 1 },
        { "a factory dump sent back", { PatchMemory::makeFactoryDump (3, 9) }, {}, {}, 1 },
        { "a dump cut short", { cut }, {}, { "a dump of 101 bytes, not 295" } },
        { "a name byte above 7", { withByte (moved, 6, 0x08) }, {}, { "a dump with byte 6 = 8" } },
        { "a parameter nibble above 15", { withByte (moved, 100, 0x10) }, {}, { "a dump with byte 100 = 10" } },
        { "a header byte above 7F", { withByte (moved, 5, 0x80) }, {}, { "a dump with byte 5 = 80" } },
        { "a dump for bank G", { withByte (moved, 4, 0x46) }, {}, { "a dump for bank 6, slot 40" } },
        { "a dump without its F7", { withByte (moved, moved.size() - 1, 0x00) }, {}, { "a dump that does not end with F7" } },
        { "somebody else's System Exclusive", { sysex ({ 0x7E, 0x7F, 0x06, 0x01 }) }, {}, { "not a patch message" } },
    };
}
} // namespace

// Runs each row on a new memory and keeps a separate list of what the 384 places should hold. The
// list is compared with the whole memory at the end, so a dump written to a wrong place, or a
// refused one that left a trace, is found.
TEST (DevicePatchMemory, AnswersStoresAndRefuses)
{
    for (const auto& c : patchCases())
    {
        SCOPED_TRACE (c.what);
        std::vector<std::pair<Bytes, int>> sent;
        PatchMemory memory ([&] (const Bytes& m, int delay) { sent.push_back ({ m, delay }); });
        int changes = 0;
        memory.onChange = [&] { ++changes; };

        // Copied before the first message, while the memory still holds its factory set.
        std::vector<Bytes> expectedPlaces;
        for (int bank = 0; bank < PatchMemory::kBanks; ++bank)
            for (int slot = 0; slot < PatchMemory::kSlots; ++slot)
                expectedPlaces.push_back (memory.getDump (bank, slot));

        for (const auto& m : c.messages)
        {
            // Requests are far shorter than a dump and pass this by. For the moved dump the index
            // is (0x44 - 0x40) * 64 + 40 = 296, the same bank-by-slot order in which the list was
            // filled.
            if (c.stored > 0 && m.size() == (size_t) PatchMemory::kDumpSize)
                expectedPlaces[(size_t) ((m[4] - 0x40) * PatchMemory::kSlots + m[5])] = m;
            memory.receive (m);
        }

        ASSERT_EQ (sent.size(), c.answers.size());
        for (size_t i = 0; i < sent.size(); ++i)
        {
            // Compared with the memory as it stands after the last message. In the row that stores
            // and then asks, the answer must thus be the new dump, not the factory one.
            EXPECT_EQ (sent[i].first, memory.getDump (c.answers[i].bank, c.answers[i].slot));
            EXPECT_EQ (sent[i].second, c.answers[i].delayMs);
        }
        EXPECT_EQ (memory.getRejected(), c.rejected);
        EXPECT_EQ (memory.getDumpsStored(), c.stored);
        EXPECT_EQ (memory.getRequestsAnswered(), c.requestsAnswered);
        EXPECT_EQ (memory.getDumpsSent(), (int) c.answers.size());
        EXPECT_EQ (changes, (int) c.messages.size()); // one per message, answered, stored or refused

        int place = 0;
        for (int bank = 0; bank < PatchMemory::kBanks; ++bank)
            for (int slot = 0; slot < PatchMemory::kSlots; ++slot, ++place)
                ASSERT_EQ (memory.getDump (bank, slot), expectedPlaces[(size_t) place]) << bank << "/" << slot;
    }
}

TEST (DevicePatchMemory, AllPatchesComeBankBySlotSpacedOut)
{
    std::vector<std::pair<Bytes, int>> sent;
    PatchMemory memory ([&] (const Bytes& m, int delay) { sent.push_back ({ m, delay }); });
    // Both values differ from each other and the first also from the usual 20 ms, so the sum
    // checked below shows which setting went where.
    memory.setAnswerDelayMs (7);
    memory.setDumpIntervalMs (3);
    memory.receive (sysex ({ 0x7D, 0x00, 0x7F, 0x5F, 0x7F }));

    ASSERT_EQ (sent.size(), 384u);
    for (size_t i = 0; i < sent.size(); ++i)
    {
        // Message i is bank i / 64, slot i % 64, due 7 + 3 * i ms after the request: number 65 is
        // bank 1, slot 1 at 202 ms, and the last, 383, comes at 1156 ms.
        ASSERT_EQ (sent[i].first, PatchMemory::makeFactoryDump ((int) i / 64, (int) i % 64)) << i;
        ASSERT_EQ (sent[i].second, 7 + 3 * (int) i) << i;
    }
    // The request counts once, however many dumps it brings.
    EXPECT_EQ (memory.getRequestsAnswered(), 1);
    EXPECT_EQ (memory.getDumpsSent(), 384);
}

TEST (DevicePatchMemory, NamesAreSevenBitAndPaddedWithNothing)
{
    struct Case
    {
        std::string given, kept;
    };
    const std::vector<Case> cases {
        { "", "" },
        { "Pad", "Pad" },
        { "Sixteen chars ok", "Sixteen chars ok" },
        { "Seventeen chars!!", "Seventeen chars!" },
        { "Caf\xC3\xA9", "Caf??" }, // bytes above 0x7F, whatever they spell
    };
    PatchMemory memory ([] (const Bytes&, int) {});
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.given);
        memory.setPatch (1, 2, c.given, { 1, 2, 3 });
        EXPECT_EQ (memory.getName (1, 2), c.kept);
        const auto dump = memory.getDump (1, 2);
        ASSERT_EQ (dump.size(), (size_t) PatchMemory::kDumpSize);
        // The name takes bytes 6 to 37, sixteen characters of two nibbles. The even positions hold
        // the high nibbles, which stay at 7 or below for 7-bit characters; a dump with 8 there is
        // refused, as the table above shows.
        for (size_t i = 6; i < 38; i += 2)
            ASSERT_LE (dump[i], 0x07) << i;
        auto parameters = std::vector<uint8_t> (128, 0);
        parameters[0] = 1, parameters[1] = 2, parameters[2] = 3;
        EXPECT_EQ (parametersOf (dump), parameters);
    }
}

TEST (DevicePatchMemory, FaultSwitchesCountFromWhenTheyAreSet)
{
    std::vector<std::pair<Bytes, int>> sent;
    PatchMemory memory ([&] (const Bytes& m, int delay) { sent.push_back ({ m, delay }); });
    // Dumps for bank 0 that share a name and parameters, so a stored one is told from a factory
    // patch by the name "X".
    const auto dumpFor = [] (int slot) { return PatchMemory::makeDump (0, slot, "X", std::vector<uint8_t> (128, 0x11)); };

    // Every second dump received from now on is dropped.
    memory.receive (dumpFor (0));
    // Slot 0 was received before the switch was set and must not count. Slots 1 to 4 are then
    // numbers one to four, and 2 and 4 are dropped. Had slot 0 counted, slots 1 and 3 would have
    // gone instead.
    memory.setDropEveryNth (2);
    for (int slot = 1; slot <= 4; ++slot)
        memory.receive (dumpFor (slot));
    EXPECT_EQ (memory.getDumpsDropped(), 2);
    // Slots 0, 1 and 3: a dropped dump is not counted as stored, and its place keeps the factory
    // name.
    EXPECT_EQ (memory.getDumpsStored(), 3);
    EXPECT_EQ (memory.getName (0, 1), "X");
    EXPECT_EQ (memory.getName (0, 2), "Brass 1");
    EXPECT_EQ (memory.getName (0, 3), "X");
    EXPECT_EQ (memory.getName (0, 4), "Sync Lead 1");

    // Every third dump stored is kept with its last parameter's low bit flipped.
    memory.setDropEveryNth (0);
    memory.setAlterEveryNth (3);
    for (int slot = 10; slot < 13; ++slot)
        memory.receive (dumpFor (slot));
    EXPECT_EQ (memory.getDumpsAltered(), 1);
    EXPECT_EQ (memory.getDump (0, 11), dumpFor (11));
    auto altered = dumpFor (12);
    // Byte 293 is the low nibble of parameter 127, the last byte before F7. The flip turns its
    // 0x11 into 0x10, which is still a valid dump with a wrong content.
    altered[PatchMemory::kDumpSize - 2] ^= 0x01;
    EXPECT_EQ (memory.getDump (0, 12), altered);

    // Late answers to single requests only; an invalid answer is too short to be a dump.
    memory.setAnswerLate (true);
    memory.setLateByMs (900);
    // Slot 11 was stored unaltered above, so both answers can be compared with a known dump.
    memory.receive (sysex ({ 0x7D, 0x00, 0x7F, 0x50, 0x0B }));
    memory.setAnswerInvalid (true);
    memory.receive (sysex ({ 0x7D, 0x00, 0x7F, 0x50, 0x0B }));
    ASSERT_EQ (sent.size(), 2u);
    // The usual 20 ms plus the 900 ms of lateness.
    EXPECT_EQ (sent[0].second, 920);
    EXPECT_EQ (sent[0].first, dumpFor (11));
    // The invalid answer is the first 20 bytes of the real dump closed with F7, 21 bytes in all.
    auto cut = Bytes (sent[0].first.begin(), sent[0].first.begin() + 20);
    cut.push_back (0xF7);
    EXPECT_EQ (sent[1].first, cut);

    // Factory patches again: counters and switches' counts start over.
    memory.restoreFactoryPatches();
    EXPECT_EQ (memory.getDumpsStored(), 0);
    EXPECT_EQ (memory.getDumpsAltered(), 0);
    EXPECT_TRUE (memory.getRejected().empty());
    EXPECT_EQ (memory.getName (0, 11), "Flute 1");
}

//==============================================================================
namespace
{
// Builds a data message: six header bytes, each data byte as high and low nibble, the sum in the
// same form, then F7. The bytes 1, 2, 3, 4 give the sum 0x0A and a message of 17 bytes. sumAdjust
// makes the sent sum wrong without touching the data: 1 sends 0x0B.
Bytes dataBlock (const Bytes& bytes, int sumAdjust = 0)
{
    Bytes m { 0xF0, 0x7D, 0x00, 0x7F, 0x7E, 0x00 };
    uint8_t sum = 0;
    for (auto b : bytes)
    {
        m.push_back (b >> 4);
        m.push_back (b & 15);
        // Kept to 8 bits: F0 + 0F + 80 + 7F is 0x1FE and leaves 0xFE.
        sum = (uint8_t) (sum + b);
    }
    sum = (uint8_t) (sum + sumAdjust);
    m.push_back (sum >> 4);
    m.push_back (sum & 15);
    m.push_back (0xF7);
    return m;
}

const Bytes kBegin { 0xF0, 0x7D, 0x00, 0x7F, 0x7C, 0x00, 0xF7 };
const Bytes kEnd { 0xF0, 0x7D, 0x00, 0x7F, 0x7F, 0x00, 0xF7, 0xF7 };

// A message with the times of its first and last byte. Both matter, as the pause is counted from
// the end of one message to the start of the next.
struct Arrival
{
    Bytes message;
    double startMs, endMs;
};

// A row of arrivals and the verdict on the last stream they form. In these rows totalMs runs from
// the start of that stream's first message to the end of its last.
struct StreamCase
{
    const char* what;
    std::vector<Arrival> arrivals;
    Strings violations;
    Bytes image;
    int messages, blocks, blockSize;
    bool begun, ended;
    double minGapMs, maxGapMs, totalMs;
};

std::vector<StreamCase> streamCases()
{
    // The second block has bytes with high bits set and a sum beyond 255, so that nibble splitting
    // and the wrap of the sum are both exercised.
    const Bytes a { 1, 2, 3, 4 }, b { 0xF0, 0x0F, 0x80, 0x7F };
    const Bytes ab { 1, 2, 3, 4, 0xF0, 0x0F, 0x80, 0x7F };
    // The gaps of the clean row are 502 - 2, 1007 - 507 and 1513 - 1012, so 500 is allowed and the
    // largest is 501. In the bad-nibble row 0xF0 arrives as 0F 1F and is read as 0xFF, which makes
    // the sum 0x20D, kept as 0x0D. A begin inside an open stream restarts the counts at 1000 ms,
    // leaving two messages and 500 ms in total. The foreign message counts as a message but not
    // for the pauses, hence the one gap of 1000 ms. An end message of the wrong length still ends
    // the stream.
    return {
        { "clean", { { kBegin, 0, 2 }, { dataBlock (a), 502, 507 }, { dataBlock (b), 1007, 1012 }, { kEnd, 1513, 1516 } },
          {}, ab, 4, 2, 4, true, true, 500, 501, 1516 },
        { "too fast, counted from the end of the message before",
          { { kBegin, 0, 2 }, { dataBlock (a), 501.5, 505 }, { dataBlock (b), 700, 705 }, { kEnd, 1300, 1303 } },
          { "message 2 began 499.5 ms after the one before had ended (needs 500.0 ms)",
            "message 3 began 195.0 ms after the one before had ended (needs 500.0 ms)" },
          ab, 4, 2, 4, true, true, 195, 595, 1303 },
        { "a bad sum and a bad nibble",
          { { kBegin, 0, 0 }, { dataBlock (a, 1), 500, 500 }, { withByte (dataBlock (b), 7, 0x1F), 1000, 1000 }, { kEnd, 1500, 1500 } },
          { "block 1: sum 0x0B sent, the bytes add up to 0x0A", "block 2: byte 7 is 0x1F, above 0x0F",
            "block 2: sum 0xFE sent, the bytes add up to 0x0D" }, // 0x1F is read as its low nibble
          { 1, 2, 3, 4, 0xFF, 0x0F, 0x80, 0x7F }, 4, 2, 4, true, true, 500, 500, 1500 },
        { "blocks of two sizes",
          { { kBegin, 0, 0 }, { dataBlock (a), 500, 500 }, { dataBlock ({ 1, 2 }), 1000, 1000 }, { kEnd, 1500, 1500 } },
          { "block 2: 2 bytes, the blocks before had 4" }, { 1, 2, 3, 4, 1, 2 }, 4, 2, 4, true, true, 500, 500, 1500 },
        { "data before the begin, the end twice",
          { { dataBlock (a), 0, 0 }, { kEnd, 500, 500 }, { kEnd, 1000, 1000 } },
          { "block 1: data message before the begin message", "end message before the begin message", "second end message" },
          a, 3, 1, 4, false, true, 500, 500, 1000 },
        { "a begin while the stream is open starts a new one",
          { { kBegin, 0, 0 }, { dataBlock (a), 500, 500 }, { kBegin, 1000, 1000 }, { kEnd, 1500, 1500 } },
          { "begin message while the previous stream had not ended" }, {}, 2, 0, 0, true, true, 500, 500, 500 },
        { "byte 5 not zero, a data message of odd length",
          { { withByte (kBegin, 5, 0x01), 0, 0 }, { Bytes { 0xF0, 0x7D, 0x00, 0x7F, 0x7E, 0x00, 1, 2, 3, 0xF7 }, 500, 500 }, { kEnd, 1000, 1000 } },
          { "message 1: byte 5 is 0x01, not 0x00", "block 1: data message of 10 bytes cannot hold whole bytes and a sum" },
          {}, 3, 1, 0, true, true, 500, 500, 1000 },
        { "not a voice-card message",
          { { kBegin, 0, 0 }, { Bytes { 0xF0, 0x7D, 0x00, 0x7F, 0x7E }, 500, 500 }, { kEnd, 1000, 1000 } },
          { "message 2: not a voice-card message (5 bytes)" }, {}, 3, 0, 0, true, true, 1000, 1000, 1000 },
        { "an end message of 9 bytes",
          { { kBegin, 0, 0 }, { Bytes { 0xF0, 0x7D, 0x00, 0x7F, 0x7F, 0x00, 0xF7, 0xF7, 0xF7 }, 500, 500 } },
          { "end message must be F0 7D 00 7F 7F 00 F7 F7 (9 bytes came)" }, {}, 2, 0, 0, true, true, 500, 500, 500 },
    };
}
} // namespace

TEST (DeviceVoiceCardReceiver, JudgesStreams)
{
    for (const auto& c : streamCases())
    {
        SCOPED_TRACE (c.what);
        VoiceCardReceiver receiver;
        int changes = 0;
        receiver.onChange = [&] { ++changes; };
        for (const auto& a : c.arrivals)
            receiver.receive (a.message.data(), (int) a.message.size(), a.startMs, a.endMs);

        // Read after the last arrival. A stream restarted midway is therefore judged by its second
        // part, which carries the complaint about the first.
        const auto s = receiver.getLastStream();
        EXPECT_EQ (s.violations, c.violations);
        EXPECT_EQ (s.image, c.image);
        EXPECT_EQ (s.messages, c.messages);
        EXPECT_EQ (s.blocks, c.blocks);
        EXPECT_EQ (s.blockSize, c.blockSize);
        EXPECT_EQ (s.begun, c.begun);
        EXPECT_EQ (s.ended, c.ended);
        EXPECT_DOUBLE_EQ (s.minGapMs, c.minGapMs);
        EXPECT_DOUBLE_EQ (s.maxGapMs, c.maxGapMs);
        EXPECT_DOUBLE_EQ (s.totalMs, c.totalMs);
        // Clean and complete needs both ends of the stream as well as an empty list of violations.
        EXPECT_EQ (s.isCleanAndComplete(), c.violations.empty() && c.begun && c.ended);
        EXPECT_EQ (changes, (int) c.arrivals.size());
        // Holds for the faulty rows too, as each finishes with an end message that closes its
        // stream.
        EXPECT_FALSE (receiver.isStreamOpen());
    }
}

// The emulated Kelto's input carries the end message as the program hands it;
// through the ALSA sequencer its second F7 is lost on the way.
TEST (DeviceVoiceCardReceiver, EndMessageByPath)
{
    using Path = VoiceCardReceiver::EndMessage;
    // The end message as it arrives after losing its last byte, 7 bytes instead of 8.
    const Bytes oneF7 (kEnd.begin(), kEnd.end() - 1);
    const std::string refusal7 = "end message must be F0 7D 00 7F 7F 00 F7 F7 (7 bytes came)";
    struct Case
    {
        Path path;
        Bytes end;
        Strings violations;
    };
    const std::vector<Case> cases {
        { Path::asHanded, kEnd, {} },
        { Path::asHanded, oneF7, { refusal7 } },
        { Path::secondF7MayBeLost, kEnd, {} },
        { Path::secondF7MayBeLost, oneF7, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.end.size());
        VoiceCardReceiver receiver (c.path);
        // The messages are 500 ms apart, exactly the pause required, so a violation can come from
        // the end message alone.
        const auto block = dataBlock ({ 9, 8, 7, 6 });
        receiver.receive (kBegin.data(), (int) kBegin.size(), 0, 0);
        receiver.receive (block.data(), (int) block.size(), 500, 500);
        EXPECT_TRUE (receiver.isStreamOpen());
        receiver.receive (c.end.data(), (int) c.end.size(), 1000, 1000);
        const auto s = receiver.getLastStream();
        EXPECT_EQ (s.violations, c.violations);
        EXPECT_EQ (s.image, (Bytes { 9, 8, 7, 6 }));
        // The short end message closes the stream on both paths; the path decides just whether it
        // is also reported.
        EXPECT_TRUE (s.ended);
        EXPECT_FALSE (receiver.isStreamOpen());
    }
}

//==============================================================================
namespace
{
using Report = std::array<uint8_t, Bootloader::kReportSize>;

// The code goes in byte 0 and the parameter in bytes 1 and 2, low byte first: 0x0102 becomes 02
// 01. The rest of the report stays zero.
Report commandReport (uint8_t code, uint16_t parameter = 0)
{
    Report r {};
    r[0] = code;
    r[1] = (uint8_t) parameter;
    r[2] = (uint8_t) (parameter >> 8);
    return r;
}

// A small image: header at 0x10 (tag, version, imageSize, blockSize), then counting bytes.
std::vector<uint8_t> image (uint32_t imageSize, uint16_t blockSize, size_t length)
{
    // The header fields reach up to byte 0x22, so length must be at least 35.
    std::vector<uint8_t> bytes (length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = (uint8_t) (i * 7 + 3);
    // The eight letters go in without their closing zero. The five bytes after them keep the
    // counting pattern, and imageSize follows at 0x1D, low byte first: 1000 is E8 03 00 00.
    const char tag[] = "KeltoMB2";
    std::copy (tag, tag + 8, bytes.begin() + 0x10);
    bytes[0x10 + 13] = (uint8_t) imageSize;
    bytes[0x10 + 14] = (uint8_t) (imageSize >> 8);
    bytes[0x10 + 15] = (uint8_t) (imageSize >> 16);
    bytes[0x10 + 16] = (uint8_t) (imageSize >> 24);
    bytes[0x10 + 17] = (uint8_t) blockSize;
    bytes[0x10 + 18] = (uint8_t) (blockSize >> 8);
    return bytes;
}

// Sends blockCount blocks of blockSize bytes as the program does (64-byte reports,
// the last of a block running into the next block's bytes), through send and
// command; returns the answers' bytes in order.
template <typename Data, typename Command>
std::vector<Report> transfer (const std::vector<uint8_t>& img, int blockSize, int blockCount, Data data, Command command)
{
    std::vector<Report> answers;
    // A command without an answer adds nothing and is not repeated; the exchange simply goes on.
    // The faults in the tables thus show as a missing code in the returned list.
    auto ask = [&] (const Report& r)
    {
        Report answer {};
        if (command (r, answer))
            answers.push_back (answer);
    };
    ask (commandReport (Bootloader::kHello));
    ask (commandReport (Bootloader::kReadInfo));
    ask (commandReport (Bootloader::kBeginWrite));
    for (int b = 0; b < blockCount; ++b)
    {
        // A block of 100 bytes needs reports at 0 and 64. The second covers bytes 64 to 127, so
        // its last 28 belong to the next block, which sends them again from its own start. Reports
        // of the last block read beyond the blocks in the same way, so img needs room for that.
        for (int p = 0; p < blockSize; p += 64)
        {
            Report r {};
            for (int i = 0; i < 64; ++i)
                r[(size_t) i] = img[(size_t) (b * blockSize + p + i)];
            data (r);
        }
        ask (commandReport (Bootloader::kCommitBlock, (uint16_t) b));
    }
    ask (commandReport (Bootloader::kFinishWrite));
    ask (commandReport (Bootloader::kGoodbye));
    return answers;
}

uint32_t checksumIn (const Report& finishAnswer)
{
    // The checksum sits in bytes 3 to 6, low byte first. The top byte is widened to unsigned
    // before the shift, since a value of 0x80 or more would not fit a signed int.
    return finishAnswer[3] | (finishAnswer[4] << 8) | (finishAnswer[5] << 16) | ((uint32_t) finishAnswer[6] << 24);
}
} // namespace

// The exchange as the hidapi stand-in runs it, through the C interface:
// answers, block placement, checksum and faults as the model has them.
TEST (DeviceBootloader, TransfersThroughTheCInterface)
{
    struct Case
    {
        const char* what;
        uint16_t blockSize;
        int blockCount;
        uint32_t imageSize;
        int fault;
        uint8_t target;
        // Counted from zero: 2 with commitBlock as the target hits the third one.
        int occurrence;
        std::vector<uint8_t> answered; // the codes of the answers, in order
        bool checksumOneOff;
    };
    // One code each for hello and readInfo, four for commitBlock and one for finishWrite. The
    // beginWrite and goodbye commands are sent as well but bring no answer.
    const std::vector<uint8_t> all4 { 0x8C, 0x85, 0x87, 0x87, 0x87, 0x87, 0x84 };
    const std::vector<Case> cases {
        { "blocks of 100: two reports each, the second running over", 100, 4, 400, KELTO_FAULT_NONE, 0, 0, all4, false },
        { "blocks of 256, an image not a whole number of blocks", 256, 4, 1000, KELTO_FAULT_NONE, 0, 0, all4, false },
        { "blocks of 64", 64, 4, 256, KELTO_FAULT_NONE, 0, 0, all4, false },
        { "the third commitBlock unanswered", 100, 4, 400, KELTO_FAULT_NO_ANSWER, Bootloader::kCommitBlock, 2,
          { 0x8C, 0x85, 0x87, 0x87, 0x87, 0x84 }, false },
        { "hello unanswered", 100, 4, 400, KELTO_FAULT_NO_ANSWER, Bootloader::kHello, 0,
          { 0x85, 0x87, 0x87, 0x87, 0x87, 0x84 }, false },
        { "a checksum one off", 100, 4, 400, KELTO_FAULT_WRONG_CHECKSUM, Bootloader::kFinishWrite, 0, all4, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The extra 64 bytes are for the last report: with blocks of 100 it reads up to byte 427,
        // past the 400 bytes of the four blocks.
        const auto img = image (c.imageSize, c.blockSize, (size_t) c.blockSize * (size_t) c.blockCount + 64);
        EXPECT_EQ (kelto_image_header_block_size (img.data(), img.size()), c.blockSize);

        auto* b = kelto_bootloader_create();
        kelto_bootloader_set_block_size (b, c.blockSize);
        kelto_bootloader_set_fault (b, c.fault, c.target, c.occurrence);
        // Taking a data report returns 0, while a command that has an answer returns 1. Any other
        // result of a command counts here as no answer.
        const auto answers = transfer (
            img, c.blockSize, c.blockCount, [b] (const Report& r) { EXPECT_EQ (kelto_bootloader_data (b, r.data()), 0); },
            [b] (const Report& r, Report& answer) { return kelto_bootloader_command (b, r.data(), answer.data()) == 1; });
        kelto_bootloader_destroy (b);

        std::vector<uint8_t> codes;
        for (const auto& a : answers)
            codes.push_back (a[0]);
        ASSERT_EQ (codes, c.answered);
        // Searched for because its place varies: second as a rule, but first in the row where
        // hello stays unanswered.
        const auto info = std::find (codes.begin(), codes.end(), 0x85) - codes.begin();
        EXPECT_EQ (answers[(size_t) info][3], 'K');
        EXPECT_EQ (answers[(size_t) info][4], 'B');

        // Flash holds the blocks' own bytes, erased beyond; the checksum covers imageSize bytes of it.
        std::vector<uint8_t> flash (Bootloader::kFlashSize, 0xFF);
        // Copies whole blocks without the overrun: 1024 bytes in the row of 256, though the
        // checksum there covers 1000. The row with an unanswered commitBlock expects the same
        // flash, so the block must be stored even when its answer is withheld.
        std::copy (img.begin(), img.begin() + c.blockSize * c.blockCount, flash.begin());
        const auto expected = Bootloader::referenceChecksum (flash.data(), c.imageSize);
        // As goodbye is not answered, the last answer is the one to finishWrite. The faulty
        // checksum differs in its lowest bit.
        EXPECT_EQ (checksumIn (answers.back()), c.checksumOneOff ? (expected ^ 1u) : expected);
    }
}

// What the C interface refuses and what the model records when the exchange goes wrong.
TEST (DeviceBootloader, RefusalsAndViolations)
{
    auto* b = kelto_bootloader_create();
    Report answer {};
    // Occurrence 0 refuses the next data report, and the one after it is accepted.
    kelto_bootloader_set_fault (b, KELTO_FAULT_REFUSE_REPORT, Bootloader::kDataReport, 0);
    const auto data = Report {};
    EXPECT_EQ (kelto_bootloader_data (b, data.data()), -1);
    EXPECT_EQ (kelto_bootloader_data (b, data.data()), 0); // spent
    kelto_bootloader_set_fault (b, KELTO_FAULT_REFUSE_REPORT, Bootloader::kHello, 0);
    EXPECT_EQ (kelto_bootloader_command (b, commandReport (Bootloader::kHello).data(), answer.data()), -1);
    EXPECT_EQ (kelto_bootloader_command (b, commandReport (Bootloader::kHello).data(), answer.data()), 1);
    kelto_bootloader_destroy (b);

    Bootloader model;
    // Blocks of 128 bytes take exactly two data reports, which the counts below rely on.
    model.setBlockSize (128);
    Report out {};
    const auto send = [&] (const Report& r) { return model.command (r.data()).answered; };
    // The calls from here on produce the violations compared below, in that order. The model
    // records each one and carries on, so a valid command after a wrong one is still accepted.
    EXPECT_FALSE (send (commandReport (Bootloader::kReadInfo)));
    EXPECT_TRUE (send (commandReport (Bootloader::kHello)));
    EXPECT_FALSE (send (commandReport (0x42)));
    EXPECT_FALSE (send (commandReport (Bootloader::kReadInfo, 1)));
    EXPECT_TRUE (send (commandReport (Bootloader::kReadInfo)));
    // A data report that comes too early is recorded as a violation but not refused.
    EXPECT_FALSE (model.data (out.data()).refused);
    EXPECT_FALSE (send (commandReport (Bootloader::kBeginWrite))); // taken, never answered
    model.data (out.data());
    // One report where two are due, so the commit fails.
    EXPECT_FALSE (send (commandReport (Bootloader::kCommitBlock, 0)));
    model.data (out.data());
    model.data (out.data());
    // Two new reports came before this, and the complaint is about the block number, not about
    // three reports: the failed commit has cleared the count.
    EXPECT_FALSE (send (commandReport (Bootloader::kCommitBlock, 1)));
    model.data (out.data());
    model.data (out.data());
    // Block 0 is still the one due after both failed commits, and with two fresh reports it goes
    // through.
    EXPECT_TRUE (send (commandReport (Bootloader::kCommitBlock, 0)));
    EXPECT_FALSE (send (commandReport (Bootloader::kGoodbye)));

    EXPECT_EQ (model.getViolations(),
               (Strings { "readInfo out of order: it must follow hello",
                          "unknown command 0x42",
                          "readInfo with parameter 0x0001, not 0",
                          "data report before beginWrite",
                          "commitBlock for block 0 after 1 data report(s); a block of 128 bytes takes 2",
                          "commitBlock with block number 0x0001 when block 0 (0x0000) was due",
                          "goodbye out of order: it must follow finishWrite" }));
    EXPECT_EQ (model.getBlocksCommitted(), 1);
    EXPECT_EQ (model.getSummary(), "1 block(s) of 128 bytes received; no finishWrite yet; no goodbye; 7 violation(s).");
}
