// The ALSA stand-in's Kelto (plain C++) and the emulated Kelto answer the same
// messages the same way: same answers with the same delays, same stored
// patches, same refusals, same verdicts on a voice-card stream.
#include "KeltoModel.h"
#include "emulator/PatchMemory.h"
#include "emulator/VoiceCardReceiver.h"

#include <gtest/gtest.h>

#include <utility>

using kelto::standin::Bytes;
using kelto::standin::PatchMemoryModel;
using kelto::standin::VoiceCardReceiverModel;
using kelto::emu::PatchMemory;
using kelto::emu::VoiceCardReceiver;

namespace
{
using Sent = std::vector<std::pair<Bytes, int>>;

// Copies the block, so the result outlives the `MemoryBlock` it came from; an empty block gives an
// empty vector.
Bytes toBytes (const juce::MemoryBlock& b)
{
    const auto* d = static_cast<const uint8_t*> (b.getData());
    return Bytes (d, d + b.getSize());
}

// Turns JUCE strings into standard ones so that both sides' refusal and violation texts compare as
// one type, in order and word for word.
std::vector<std::string> toStrings (const juce::StringArray& a)
{
    std::vector<std::string> result;
    for (const auto& s : a)
        result.push_back (s.toStdString());
    return result;
}

// Adds the F0 and F7 itself, so `body` holds only what lies between them: the body 7D 00 7F 52 0C
// becomes seven bytes, with 52 at index 4.
Bytes sysex (std::initializer_list<uint8_t> body)
{
    Bytes b { 0xF0 };
    b.insert (b.end(), body);
    b.push_back (0xF7);
    return b;
}

// Takes its message by value, so the caller's stays intact and one dump can serve several damaged
// cases. `at` counts from the F0 and is not range-checked: it must be below the message's size.
Bytes withByte (Bytes b, size_t at, uint8_t value)
{
    b[at] = value;
    return b;
}

// One conversation: the messages go in order to the same pair of memories, so a later request sees
// what an earlier dump stored. `what` names the case in a failure.
struct PatchCase
{
    const char* what;
    std::vector<Bytes> messages;
};

// Each damaged dump differs from `renamed` in one respect, so a refusal can be traced to a single
// rule. In a request, byte 4 is 0x50 plus the bank and byte 5 the slot: 52 0C asks for bank 2,
// slot 12, while 56 00 names bank 6 and 50 40 names slot 64, each just past the end. The request
// 54 40 must keep matching the place given to `renamed`, bank 4, slot 40, or it no longer reads
// back the stored dump.
std::vector<PatchCase> patchCases()
{
    const auto factory = PatchMemoryModel::makeFactoryDump (3, 9);
    const auto renamed = PatchMemoryModel::makeDump (4, 40, "Moved Pad", std::vector<uint8_t> (128, 0x5A));
    // Gets its F7 back after the cut, making 101 bytes, so that its length is wrong but its ending
    // is not; the missing F7 has a case of its own.
    auto truncated = Bytes (renamed.begin(), renamed.begin() + 100);
    truncated.push_back (0xF7);
    return {
        { "one request", { sysex ({ 0x7D, 0x00, 0x7F, 0x52, 0x0C }) } },
        { "all patches", { sysex ({ 0x7D, 0x00, 0x7F, 0x5F, 0x7F }) } },
        { "requests outside the memory", { sysex ({ 0x7D, 0x00, 0x7F, 0x56, 0x00 }), sysex ({ 0x7D, 0x00, 0x7F, 0x50, 0x40 }) } },
        { "a request of the wrong length", { sysex ({ 0x7D, 0x00, 0x7F, 0x51, 0x01, 0x00 }) } },
        { "a dump stored, then asked for", { renamed, sysex ({ 0x7D, 0x00, 0x7F, 0x54, 40 }) } },
        { "a factory dump sent back unchanged", { factory } },
        { "a dump cut short", { truncated } },
        { "a name byte above 7", { withByte (renamed, 6, 0x08) } },
        { "a parameter nibble above 15", { withByte (renamed, 100, 0x10) } },
        { "a dump for bank G", { withByte (renamed, 4, 0x46) } },
        { "a dump without its F7", { withByte (renamed, renamed.size() - 1, 0x00) } },
        { "somebody else's System Exclusive", { sysex ({ 0x7E, 0x7F, 0x06, 0x01 }) } },
    };
}
} // namespace

TEST (KeltoModel, FactoryPatchesAreTheEmulatorsByteForByte)
{
    // Stops at the first differing place, since one layout mistake would otherwise repeat for each
    // remaining patch.
    for (int bank = 0; bank < PatchMemoryModel::kBanks; ++bank)
        for (int slot = 0; slot < PatchMemoryModel::kSlots; ++slot)
            ASSERT_EQ (PatchMemoryModel::makeFactoryDump (bank, slot), toBytes (PatchMemory::makeFactoryDump (bank, slot)))
                << bank << "/" << slot;
    EXPECT_EQ ((int) PatchMemoryModel::kDumpSize, PatchMemory::kDumpSize);
}

TEST (KeltoModel, PatchMemoryAnswersStoresAndRefusesAsTheEmulator)
{
    for (const auto& c : patchCases())
    {
        SCOPED_TRACE (c.what);
        // Declared before the two memories because their callbacks hold references to these lists.
        // Each answer is kept with its delay, so a right answer at the wrong time also fails.
        Sent fromEmulator, fromModel;
        PatchMemory emulator ([&] (const juce::MidiMessage& m, int delay)
                              { fromEmulator.push_back ({ Bytes (m.getRawData(), m.getRawData() + m.getRawDataSize()), delay }); });
        PatchMemoryModel model ([&] (const Bytes& m, int delay) { fromModel.push_back ({ m, delay }); });

        for (const auto& m : c.messages)
        {
            emulator.receive (juce::MidiMessage (m.data(), (int) m.size()));
            model.receive (m);
        }

        EXPECT_EQ (fromModel, fromEmulator);
        EXPECT_EQ (model.getRejected(), toStrings (emulator.getRejected()));
        EXPECT_EQ (model.getRequestsAnswered(), emulator.getRequestsAnswered());
        EXPECT_EQ (model.getDumpsSent(), emulator.getDumpsSent());
        EXPECT_EQ (model.getDumpsStored(), emulator.getDumpsStored());
        // Compares the whole memory after each case, not just the addressed place, so a dump
        // stored in the wrong slot or a refused one that still changed something shows up.
        for (int bank = 0; bank < PatchMemoryModel::kBanks; ++bank)
            for (int slot = 0; slot < PatchMemoryModel::kSlots; ++slot)
            {
                ASSERT_EQ (model.getDump (bank, slot), toBytes (emulator.getDump (bank, slot)));
                ASSERT_EQ (model.getName (bank, slot), emulator.getName (bank, slot).toStdString());
            }
    }
}

namespace
{
// Builds a data message: a six-byte header, each byte as two nibbles with the high one first, the
// sum modulo 256 split the same way, then F7. For { 1, 2, 3, 4 } the sum is 0x0A, sent as 00 0A,
// and the message has 17 bytes. A `sumAdjust` of 1 sends 00 0B instead, a wrong sum over intact
// data.
Bytes dataBlock (const Bytes& bytes, int sumAdjust = 0)
{
    Bytes m { 0xF0, 0x7D, 0x00, 0x7F, 0x7E, 0x00 };
    uint8_t sum = 0;
    for (auto b : bytes)
    {
        // Bytes between F0 and F7 must stay below 0x80, so a value such as 0xF0 can travel only as
        // 0F 00.
        m.push_back (b >> 4);
        m.push_back (b & 15);
        // The cast keeps the sum to eight bits: F0 + 0F + 80 + 7F is 0x1FE, which leaves 0xFE.
        sum = (uint8_t) (sum + b);
    }
    sum = (uint8_t) (sum + sumAdjust);
    m.push_back (sum >> 4);
    m.push_back (sum & 15);
    m.push_back (0xF7);
    return m;
}

const Bytes kBegin { 0xF0, 0x7D, 0x00, 0x7F, 0x7C, 0x00, 0xF7 };
// Eight bytes, with two F7s; the last test below drops the second one.
const Bytes kEnd { 0xF0, 0x7D, 0x00, 0x7F, 0x7F, 0x00, 0xF7, 0xF7 };

// The times are absolute, not gaps: 0, 499.5, 700 and 1300 give gaps of 499.5, 200.5 and 600 ms.
struct StreamCase
{
    const char* what;
    std::vector<std::pair<Bytes, double>> messages; // message, arrival in ms
};

std::vector<StreamCase> streamCases()
{
    // `b` has bytes above 0x7F and a sum that overflows eight bits, so it exercises both the
    // nibble split and the wrap-around.
    const Bytes a { 1, 2, 3, 4 }, b { 0xF0, 0x0F, 0x80, 0x7F };
    return {
        { "clean", { { kBegin, 0 }, { dataBlock (a), 500 }, { dataBlock (b), 1000 }, { kEnd, 1501 } } },
        { "too fast", { { kBegin, 0 }, { dataBlock (a), 499.5 }, { dataBlock (b), 700 }, { kEnd, 1300 } } },
        { "bad sum and nibble", { { kBegin, 0 }, { dataBlock (a, 1), 500 }, { withByte (dataBlock (b), 7, 0x1F), 1000 }, { kEnd, 1500 } } },
        { "blocks of two sizes", { { kBegin, 0 }, { dataBlock (a), 500 }, { dataBlock ({ 1, 2 }), 1000 }, { kEnd, 1500 } } },
        { "data before begin, end twice", { { dataBlock (a), 0 }, { kEnd, 500 }, { kEnd, 1000 } } },
        { "begin while open", { { kBegin, 0 }, { dataBlock (a), 500 }, { kBegin, 1000 }, { kEnd, 1500 } } },
        { "byte 5 not zero and an odd data length",
          { { withByte (kBegin, 5, 0x01), 0 }, { Bytes { 0xF0, 0x7D, 0x00, 0x7F, 0x7E, 0x00, 1, 2, 3, 0xF7 }, 500 }, { kEnd, 1000 } } },
        { "not a voice-card message", { { kBegin, 0 }, { Bytes { 0xF0, 0x7D, 0x00, 0x7F, 0x7E }, 500 }, { kEnd, 1000 } } },
        { "end message of 9 bytes", { { kBegin, 0 }, { Bytes { 0xF0, 0x7D, 0x00, 0x7F, 0x7F, 0x00, 0xF7, 0xF7, 0xF7 }, 500 } } },
    };
}

// A template because the two stream types are unrelated and need only share field names. It uses
// EXPECT throughout, so one run reports each field that differs. A new field in the streams goes
// unchecked until it is added here.
template <typename StreamA, typename StreamB>
void expectSame (const StreamA& model, const StreamB& emulator)
{
    EXPECT_EQ (model.begun, emulator.begun);
    EXPECT_EQ (model.ended, emulator.ended);
    EXPECT_EQ (model.messages, emulator.messages);
    EXPECT_EQ (model.blocks, emulator.blocks);
    EXPECT_EQ (model.blockSize, emulator.blockSize);
    EXPECT_EQ (model.image, emulator.image);
    EXPECT_EQ (model.violations, toStrings (emulator.violations));
    EXPECT_EQ (model.gaps, emulator.gaps);
    EXPECT_DOUBLE_EQ (model.minGapMs, emulator.minGapMs);
    EXPECT_DOUBLE_EQ (model.maxGapMs, emulator.maxGapMs);
    EXPECT_DOUBLE_EQ (model.totalMs, emulator.totalMs);
    EXPECT_EQ (model.isCleanAndComplete(), emulator.isCleanAndComplete());
}
} // namespace

TEST (KeltoModel, VoiceCardReceiverJudgesStreamsAsTheEmulator)
{
    for (const auto& c : streamCases())
    {
        SCOPED_TRACE (c.what);
        // Fresh receivers for each case, so no open stream or earlier arrival time carries over.
        VoiceCardReceiver emulator;
        VoiceCardReceiverModel model;
        for (const auto& [message, t] : c.messages)
        {
            // The emulator takes two times where the model takes one; both get `t`, so the gaps
            // they measure can be compared.
            emulator.receive (message.data(), (int) message.size(), t, t);
            model.receive (message, t);
        }
        expectSame (model.getLastStream(), emulator.getLastStream());
    }
}

// The one difference: through the ALSA sequencer the end message arrives
// without its second F7 (a lone F7 is no MIDI event), and the Kelto takes it.
TEST (KeltoModel, EndMessageAsTheSequencerDeliversItIsTaken)
{
    const Bytes a { 9, 8, 7, 6 };
    // Leaves seven bytes, ending in a single F7.
    const Bytes endThroughSequencer (kEnd.begin(), kEnd.end() - 1);

    VoiceCardReceiverModel model;
    model.receive (kBegin, 0);
    model.receive (dataBlock (a), 500);
    model.receive (endThroughSequencer, 1000);
    const auto stream = model.getLastStream();
    EXPECT_TRUE (stream.isCleanAndComplete()) << (stream.violations.empty() ? "" : stream.violations[0]);
    EXPECT_EQ (stream.image, a);

    VoiceCardReceiver emulator;
    emulator.receive (kBegin.data(), 7, 0, 0);
    emulator.receive (dataBlock (a).data(), (int) dataBlock (a).size(), 500, 500);
    emulator.receive (endThroughSequencer.data(), 7, 1000, 1000);
    // Compares the full list, so the emulator must report this one violation and no other: the
    // same stream that the model accepts above.
    EXPECT_EQ (toStrings (emulator.getLastStream().violations),
               (std::vector<std::string> { "end message must be F0 7D 00 7F 7F 00 F7 F7 (7 bytes came)" }));
}
