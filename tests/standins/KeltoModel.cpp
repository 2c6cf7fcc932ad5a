/*
 * Plays the device end of a System Exclusive conversation in two independent halves.
 * PatchMemoryModel keeps one ready-to-send dump per bank and slot: receive either passes a dump to
 * storeDump, which replaces a place, or answers a request by handing stored dumps and a delay to
 * the sender callback. VoiceCardReceiverModel follows a begin, data, end sequence, rebuilding the
 * carried bytes in a Stream and noting each departure from the protocol as text instead of
 * stopping. Each half guards its state with its own non-recursive mutex, so which method takes the
 * lock matters.
 */
#include "KeltoModel.h"

#include <algorithm>
#include <cstdio>

namespace kelto::standin
{
namespace
{
constexpr int kNamePosition = 6;
// The name takes two bytes per character, so parameters start at 6 + 2 * 16 = 38.
constexpr int kParameterPosition = kNamePosition + 2 * PatchMemoryModel::kNameLength;

const char* const kFactoryNames[] = { "Bass",  "Warm Pad", "Brass",  "Strings", "Sync Lead", "Bells",
                                      "Organ", "Pluck",    "Choir",  "Sweep",   "Clav",      "Flute",
                                      "Drone", "Keys",     "Perc",   "Noise FX" };

// Bank-major position in dumps: bank 2, slot 5 gives 2 * 64 + 5 = 133. There is no range check
// here, so places that come from outside go through validPlace first.
int indexOf (int bank, int slot) { return bank * PatchMemoryModel::kSlots + slot; }

bool validPlace (int bank, int slot)
{
    return bank >= 0 && bank < PatchMemoryModel::kBanks && slot >= 0 && slot < PatchMemoryModel::kSlots;
}

// The same 48-bit linear congruential sequence the device's factory set was made with.
struct FactoryRandom
{
    explicit FactoryRandom (int64_t s) : seed (s) {}
    // Scales the upper 32 of the 48 state bits to 0 … maxValue - 1 by multiplying and keeping the
    // high word. With maxValue 256, a value of 0x80000000 gives 128.
    int next (int maxValue)
    {
        // The product is formed unsigned because it may wrap, which would be undefined for a
        // signed type; the mask then keeps 48 bits.
        seed = (int64_t) ((((uint64_t) seed) * 0x5deece66dULL + 11) & 0xffffffffffffULL);
        const auto value = (int) (seed >> 16);
        return (int) ((((unsigned int) value) * (uint64_t) maxValue) >> 32);
    }
    int64_t seed;
};

std::string hexByte (uint8_t b)
{
    char text[8];
    std::snprintf (text, sizeof (text), "0x%02X", b);
    return text;
}

std::string ms (double value)
{
    char text[32];
    std::snprintf (text, sizeof (text), "%.1f ms", value);
    return text;
}
} // namespace

//==============================================================================
PatchMemoryModel::PatchMemoryModel (Sender sendToComputer) : send (std::move (sendToComputer))
{
    restoreFactoryPatches();
}

// Lays out header, name, parameters and closing F7, 295 bytes in all. Short input is padded with
// zeros and surplus input is ignored, so the size never varies. The place is not checked: the
// caller must pass a valid bank and slot.
Bytes PatchMemoryModel::makeDump (int bank, int slot, const std::string& name, const std::vector<uint8_t>& parameters)
{
    Bytes d ((size_t) kDumpSize, 0);
    d[0] = 0xF0;
    d[1] = 0x7D;
    d[2] = 0x00;
    d[3] = 0x7F;
    d[4] = (uint8_t) (0x40 + bank);
    d[5] = (uint8_t) slot;

    for (int i = 0; i < kNameLength; ++i)
    {
        // Going through unsigned char keeps a character above 0x7F from turning into a huge value
        // by sign extension.
        unsigned c = i < (int) name.size() ? (unsigned char) name[(size_t) i] : 0u;
        if (c > 0x7F)
            c = '?';
        // Split into nibbles because data bytes inside System Exclusive must stay below 0x80: 'B'
        // (0x42) becomes 04 02. Codes are at most 0x7F by now, so the high nibble meets
        // storeDump's limit of 7.
        d[(size_t) (kNamePosition + 2 * i)] = (uint8_t) (c >> 4);
        d[(size_t) (kNamePosition + 2 * i + 1)] = (uint8_t) (c & 0x0F);
    }

    for (int i = 0; i < kParameterCount; ++i)
    {
        const auto value = i < (int) parameters.size() ? parameters[(size_t) i] : (uint8_t) 0;
        d[(size_t) (kParameterPosition + 2 * i)] = (uint8_t) (value >> 4);
        d[(size_t) (kParameterPosition + 2 * i + 1)] = (uint8_t) (value & 0x0F);
    }

    d[(size_t) kDumpSize - 1] = 0xF7;
    return d;
}

Bytes PatchMemoryModel::makeFactoryDump (int bank, int slot)
{
    const int n = indexOf (bank, slot);
    const int families = (int) (sizeof (kFactoryNames) / sizeof (kFactoryNames[0]));
    // Sixteen names cycle through the places and the number counts the rounds: bank 1, slot 3 is n
    // = 67, so 67 % 16 = 3 and 67 / 16 + 1 = 5 give "Strings 5".
    const auto name = std::string (kFactoryNames[n % families]) + " " + std::to_string (n / families + 1);

    // Seeded from the place alone, so a place gets the same parameters every time.
    FactoryRandom random ((int64_t) n * 7919 + 17);
    std::vector<uint8_t> parameters ((size_t) kParameterCount);
    for (auto& p : parameters)
        p = (uint8_t) random.next (256);

    return makeDump (bank, slot, name, parameters);
}

// Also run by the constructor, so dumps has an entry for every valid place from the start. The
// loops must fill it in the order indexOf computes.
void PatchMemoryModel::restoreFactoryPatches()
{
    std::lock_guard<std::mutex> guard (lock);
    dumps.clear();
    for (int bank = 0; bank < kBanks; ++bank)
        for (int slot = 0; slot < kSlots; ++slot)
            dumps.push_back (makeFactoryDump (bank, slot));
    rejected.clear();
    requestsAnswered = dumpsSent = dumpsStored = 0;
}

std::string PatchMemoryModel::getName (int bank, int slot) const
{
    if (! validPlace (bank, slot))
        return {};

    std::lock_guard<std::mutex> guard (lock);
    const auto& d = dumps[(size_t) indexOf (bank, slot)];
    std::string name;
    for (int i = 0; i < kNameLength; ++i)
    {
        // Joins the two nibbles again. Zero codes are skipped rather than ending the name, so
        // characters after a zero still appear.
        const auto code = (char) ((d[(size_t) (kNamePosition + 2 * i)] << 4) | d[(size_t) (kNamePosition + 2 * i + 1)]);
        if (code != 0)
            name += code;
    }
    return name;
}

Bytes PatchMemoryModel::getDump (int bank, int slot) const
{
    if (! validPlace (bank, slot))
        return {};
    std::lock_guard<std::mutex> guard (lock);
    return dumps[(size_t) indexOf (bank, slot)];
}

int PatchMemoryModel::getRequestsAnswered() const { std::lock_guard<std::mutex> g (lock); return requestsAnswered; }
int PatchMemoryModel::getDumpsSent() const { std::lock_guard<std::mutex> g (lock); return dumpsSent; }
int PatchMemoryModel::getDumpsStored() const { std::lock_guard<std::mutex> g (lock); return dumpsStored; }

std::vector<std::string> PatchMemoryModel::getRejected() const
{
    std::lock_guard<std::mutex> guard (lock);
    return rejected;
}

// Takes the lock itself, so a caller must not already hold it.
void PatchMemoryModel::reject (const std::string& reason)
{
    std::lock_guard<std::mutex> guard (lock);
    rejected.push_back (reason);
}

void PatchMemoryModel::receive (const Bytes& raw)
{
    const int size = (int) raw.size();
    // The size test comes first so that the indexing after it stays in range; 7 bytes is a bare
    // request: header, kind, slot, F7.
    if (size < 7 || raw[0] != 0xF0 || raw[1] != 0x7D || raw[2] != 0x00 || raw[3] != 0x7F || ! handlesKind (raw[4]))
    {
        reject ("not a patch message");
        return;
    }

    const auto kind = raw[4];
    if (kind < 0x50)
    {
        storeDump (raw);
        return;
    }

    if (size != 7 || raw[6] != 0xF7)
    {
        reject ("a request of " + std::to_string (size) + " bytes");
        return;
    }

    // Kind 0x5F with slot 0x7F asks for the whole memory. It must be tested before the single
    // request, where 0x5F would mean bank 15 and be rejected. Dump n leaves after answerDelayMs +
    // n * dumpIntervalMs: with 20 and 10, the last of 384 is due at 3850 ms.
    if (kind == 0x5F && raw[5] == 0x7F)
    {
        int n = 0;
        for (int bank = 0; bank < kBanks; ++bank)
            for (int s = 0; s < kSlots; ++s, ++n)
                send (getDump (bank, s), answerDelayMs + n * dumpIntervalMs);

        // Locked only after the loop: getDump takes the same mutex, and the callback runs without
        // it held.
        std::lock_guard<std::mutex> guard (lock);
        dumpsSent += n;
        ++requestsAnswered;
        return;
    }

    const int bank = kind - 0x50;
    const int slot = raw[5];
    if (! validPlace (bank, slot))
    {
        reject ("a request for bank " + std::to_string (bank) + ", slot " + std::to_string (slot));
        return;
    }

    send (getDump (bank, slot), answerDelayMs);
    std::lock_guard<std::mutex> guard (lock);
    ++dumpsSent;
    ++requestsAnswered;
}

// Checks everything before touching memory, so a rejected dump leaves the place as it was. An
// accepted one is kept byte for byte and is what a later request returns.
void PatchMemoryModel::storeDump (const Bytes& raw)
{
    const int size = (int) raw.size();
    if (size != kDumpSize)
    {
        reject ("a dump of " + std::to_string (size) + " bytes, not " + std::to_string (kDumpSize));
        return;
    }
    if (raw[(size_t) size - 1] != 0xF7)
    {
        reject ("a dump that does not end with F7");
        return;
    }

    for (int i = 1; i < size - 1; ++i)
    {
        const bool nibble = i >= kNamePosition;
        // Even offsets from the name's start are high nibbles. They are limited to 7 to keep
        // characters 7-bit, while parameters may use the full 0 … 255.
        const bool nameHigh = i >= kNamePosition && i < kParameterPosition && (i - kNamePosition) % 2 == 0;
        const int limit = nameHigh ? 0x07 : (nibble ? 0x0F : 0x7F);
        if (raw[(size_t) i] > limit)
        {
            char hex[8];
            std::snprintf (hex, sizeof (hex), "%x", raw[(size_t) i]);
            reject ("a dump with byte " + std::to_string (i) + " = " + hex);
            return;
        }
    }

    // Kinds 0x46 … 0x4F get this far and give banks 6 … 15, which validPlace turns away.
    const int bank = raw[4] - 0x40;
    const int slot = raw[5];
    if (! validPlace (bank, slot))
    {
        reject ("a dump for bank " + std::to_string (bank) + ", slot " + std::to_string (slot));
        return;
    }

    std::lock_guard<std::mutex> guard (lock);
    dumps[(size_t) indexOf (bank, slot)] = raw;
    ++dumpsStored;
}

//==============================================================================
void VoiceCardReceiverModel::receive (const Bytes& raw, double firstByteMs, double lastByteMs)
{
    // Held for the whole call; the private helpers rely on this and do not lock.
    std::lock_guard<std::mutex> guard (lock);
    const int size = (int) raw.size();

    if (size < 7 || raw[0] != 0xF0 || raw[(size_t) size - 1] != 0xF7 || raw[1] != 0x7D || raw[2] != 0x00
        || raw[3] != 0x7F || ! handlesKind (raw[4]))
    {
        violation ("message " + std::to_string (stream.messages + 1) + ": not a voice-card message ("
                   + std::to_string (size) + " bytes)");
        // Counted, but noteArrival is skipped, so the next gap is still measured from the last
        // accepted message.
        ++stream.messages;
        return;
    }

    if (raw[4] == 0x7C)
    {
        // Remembered before the reset, and reported after it, so that the complaint lands in the
        // new stream instead of being wiped with the old one. Clearing hasArrival keeps the pause
        // between two streams out of the gap figures.
        const bool wasOpen = open;
        stream = {};
        hasArrival = false;
        if (wasOpen)
            violation ("begin message while the previous stream had not ended");
    }

    // Must precede the increment: noteArrival names the current message as messages + 1.
    noteArrival (firstByteMs, lastByteMs);
    ++stream.messages;

    if (raw[5] != 0x00)
        violation ("message " + std::to_string (stream.messages) + ": byte 5 is " + hexByte (raw[5]) + ", not 0x00");

    switch (raw[4])
    {
        case 0x7C:
            if (size != 7)
                violation ("begin message of " + std::to_string (size) + " bytes, not 7");
            stream.begun = true;
            open = true;
            break;
        case 0x7E: receiveData (raw); break;
        default:   receiveEnd (raw); break;
    }
}

void VoiceCardReceiverModel::noteArrival (double firstByteMs, double lastByteMs)
{
    if (hasArrival)
    {
        const double gap = firstByteMs - lastArrivalMs;
        // The first gap sets both extremes; otherwise the initial 0 would remain the minimum.
        stream.minGapMs = stream.gaps == 0 ? gap : std::min (stream.minGapMs, gap);
        stream.maxGapMs = stream.gaps == 0 ? gap : std::max (stream.maxGapMs, gap);
        ++stream.gaps;
        stream.totalMs = lastByteMs - firstArrivalMs;

        if (gap < kMinGapMs)
            violation ("message " + std::to_string (stream.messages + 1) + " began " + ms (gap)
                       + " after the one before had ended (needs " + ms (kMinGapMs) + ")");
    }
    else
    {
        hasArrival = true;
        firstArrivalMs = firstByteMs;
    }
    lastArrivalMs = lastByteMs;
}

// Decodes a block even when it is out of place or flawed, so one violation does not hide later
// ones; only a length that cannot be split into bytes gives up early.
void VoiceCardReceiverModel::receiveData (const Bytes& raw)
{
    const int size = (int) raw.size();
    const std::string where = "block " + std::to_string (stream.blocks + 1) + ": ";

    if (! open)
        violation (where + (stream.ended ? "data message after the end message" : "data message before the begin message"));

    // Nine bytes are not payload: six of header, two sum nibbles and F7. A 41-byte message thus
    // has 32 nibbles, or 16 bytes.
    const int nibbleCount = size - 9;
    if (nibbleCount <= 0 || nibbleCount % 2 != 0)
    {
        violation (where + "data message of " + std::to_string (size) + " bytes cannot hold whole bytes and a sum");
        ++stream.blocks;
        return;
    }

    const int blockSize = nibbleCount / 2;
    // Zero means no usable block yet. The first one sets the size the others are compared with,
    // and a differing block does not change it.
    if (stream.blockSize == 0)
        stream.blockSize = blockSize;
    else if (blockSize != stream.blockSize)
        violation (where + std::to_string (blockSize) + " bytes, the blocks before had " + std::to_string (stream.blockSize));

    // The range includes the two sum nibbles. Only the first bad byte is reported per block.
    for (int i = 6; i < size - 1; ++i)
        if (raw[(size_t) i] > 0x0F)
        {
            violation (where + "byte " + std::to_string (i) + " is " + hexByte (raw[(size_t) i]) + ", above 0x0F");
            break;
        }

    uint8_t sum = 0;
    for (int k = 0; k < blockSize; ++k)
    {
        const auto value = (uint8_t) (((raw[(size_t) (6 + 2 * k)] & 0x0F) << 4) | (raw[(size_t) (7 + 2 * k)] & 0x0F));
        // The sum wraps at 256: 0xF0 + 0x20 leaves 0x10.
        sum = (uint8_t) (sum + value);
        stream.image.push_back (value);
    }

    const auto sent = (uint8_t) (((raw[(size_t) size - 3] & 0x0F) << 4) | (raw[(size_t) size - 2] & 0x0F));
    if (sent != sum)
        violation (where + "sum " + hexByte (sent) + " sent, the bytes add up to " + hexByte (sum));

    ++stream.blocks;
}

void VoiceCardReceiverModel::receiveEnd (const Bytes& raw)
{
    if (! open)
        violation (stream.ended ? "second end message" : "end message before the begin message");

    // The program hands F0 7D 00 7F 7F 00 F7 F7 to its MIDI output. Through the
    // ALSA sequencer the second F7 is no event at all (the MIDI event encoder
    // makes nothing of a lone F7), so the Kelto sees the message closed by the
    // first one. Both forms are the end message.
    const int size = (int) raw.size();
    const bool throughSequencer = size == 7;
    const bool asSent = size == 8 && raw[6] == 0xF7;
    if (! throughSequencer && ! asSent)
        violation ("end message must be F0 7D 00 7F 7F 00 F7 F7 (" + std::to_string (size) + " bytes came)");

    // Set even after a violation, so a malformed end message still closes the stream.
    stream.ended = true;
    open = false;
}

VoiceCardReceiverModel::Stream VoiceCardReceiverModel::getLastStream() const
{
    std::lock_guard<std::mutex> guard (lock);
    return stream;
}

} // namespace kelto::standin
