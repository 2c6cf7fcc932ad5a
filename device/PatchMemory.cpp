/*
 * Keeps every patch as a ready-made MIDI dump and plays the device's side of the conversation.
 * Messages enter at receive(), which passes requests to answerRequest() and dumps to storeDump();
 * what fails a check ends in reject() with a reason. Contents are held only in encoded form:
 * makeDump() encodes them and the getters decode on demand. The dumps, the reject list and the two
 * fault-switch counts share one mutex, while settings and statistics are atomics. The lock is
 * released before onChange or the sender runs, so either may call the getters.
 */
#include "device/PatchMemory.h"

#include <algorithm>
#include <cstdio>

namespace kelto::device
{

namespace
{
constexpr uint8_t kHeader[] = { 0x7D, 0x00, 0x7F };
constexpr int kNamePosition = 6;
// A name character takes two nibble bytes, so the parameters start at 6 + 2 * 16 = 38 and run up
// to byte 293, just before the closing F7.
constexpr int kParameterPosition = kNamePosition + 2 * PatchMemory::kNameLength;

// The factory set: a handful of sound families, numbered through the banks.
const char* const kFactoryNames[] = { "Bass",  "Warm Pad", "Brass",  "Strings", "Sync Lead", "Bells",
                                      "Organ", "Pluck",    "Choir",  "Sweep",   "Clav",      "Flute",
                                      "Drone", "Keys",     "Perc",   "Noise FX" };

int indexOf (int bank, int slot) { return bank * PatchMemory::kSlots + slot; }

// Has to pass before indexOf() is used on dumps: slot 64 of bank 0 would otherwise land on slot 0
// of bank 1.
bool validPlace (int bank, int slot)
{
    return bank >= 0 && bank < PatchMemory::kBanks && slot >= 0 && slot < PatchMemory::kSlots;
}

// The 48-bit linear congruential sequence the factory set's parameters were drawn from.
struct FactoryRandom
{
    explicit FactoryRandom (int64_t s) : seed (s) {}

    int next (int maxValue)
    {
        // The product may wrap in 64 bits, which does not matter because only the low 48 bits are
        // kept.
        seed = (int64_t) ((((uint64_t) seed) * 0x5deece66dULL + 11) & 0xffffffffffffULL);
        const auto value = (int) (seed >> 16);
        // Multiply and shift scale the 32-bit value to 0 up to maxValue - 1; for maxValue 256 that
        // is its top byte, so 0x80000000 gives 128. The unsigned cast keeps values with the top
        // bit set from counting as negative.
        return (int) ((((unsigned int) value) * (uint64_t) maxValue) >> 32);
    }

    int64_t seed;
};

// The family changes with each slot and the number goes up after all 16 families: bank 1, slot 3
// is place 67, so 67 % 16 = 3 and 67 / 16 + 1 = 5 give "Strings 5".
std::string factoryName (int bank, int slot)
{
    const int n = indexOf (bank, slot);
    const int families = (int) (sizeof (kFactoryNames) / sizeof (kFactoryNames[0]));
    return std::string (kFactoryNames[n % families]) + " " + std::to_string (n / families + 1);
}

// The seed depends on the place alone, so a place gets the same parameters on every call and a
// test can compare against makeFactoryDump().
std::vector<uint8_t> factoryParameters (int bank, int slot)
{
    FactoryRandom random ((int64_t) indexOf (bank, slot) * 7919 + 17);
    std::vector<uint8_t> parameters ((size_t) PatchMemory::kParameterCount);
    for (auto& p : parameters)
        p = (uint8_t) random.next (256);
    return parameters;
}
} // namespace

PatchMemory::PatchMemory (Sender sendToComputer) : send (std::move (sendToComputer))
{
    restoreFactoryPatches();
}

void PatchMemory::changed() const
{
    if (onChange)
        onChange();
}

// Accepts input of any length: a name is cut at 16 characters, surplus parameters are ignored and
// absent ones become 0. The place is not checked here, so callers that take it from outside check
// it first.
Bytes PatchMemory::makeDump (int bank, int slot, const std::string& name, const std::vector<uint8_t>& parameters)
{
    Bytes d ((size_t) kDumpSize, 0);
    d[0] = 0xF0;
    d[1] = kHeader[0];
    d[2] = kHeader[1];
    d[3] = kHeader[2];
    d[4] = (uint8_t) (kDumpKind + bank);
    d[5] = (uint8_t) slot;

    // The Kelto fills short names with code 0, which reads as nothing.
    for (int i = 0; i < kNameLength; ++i)
    {
        // Going through unsigned char keeps bytes above 0x7F from turning negative where char is
        // signed, so the test below catches them. 'A' (0x41) becomes the pair 4, 1, and the cap at
        // 0x7F holds the high nibble to 7, the limit storeDump() applies.
        unsigned c = i < (int) name.size() ? (unsigned char) name[(size_t) i] : 0u;
        if (c > 0x7F)
            c = '?';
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

Bytes PatchMemory::makeFactoryDump (int bank, int slot)
{
    return makeDump (bank, slot, factoryName (bank, slot), factoryParameters (bank, slot));
}

void PatchMemory::restoreFactoryPatches()
{
    fill ([] (int bank, int slot) { return makeFactoryDump (bank, slot); });
}

void PatchMemory::clearAllPatches()
{
    const std::vector<uint8_t> zeros ((size_t) kParameterCount, 0);
    fill ([&zeros] (int bank, int slot) { return makeDump (bank, slot, {}, zeros); });
}

// Rebuilds all 384 places in one locked step, so no reader sees a half-filled store. makeAt runs
// with the lock held and must not call a method that takes it, or the thread would block on
// itself.
void PatchMemory::fill (const std::function<Bytes (int, int)>& makeAt)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        dumps.clear();
        // Bank outside and slot inside gives the order indexOf() counts on.
        for (int bank = 0; bank < kBanks; ++bank)
            for (int slot = 0; slot < kSlots; ++slot)
                dumps.push_back (makeAt (bank, slot));
        rejected.clear();
        dumpsSinceDropSet = 0;
        dumpsSinceAlterSet = 0;
    }
    requestsAnswered = 0;
    dumpsSent = 0;
    dumpsStored = 0;
    dumpsDropped = 0;
    dumpsAltered = 0;
    changed();
}

// Counting restarts at each call, even with an unchanged n. A negative n becomes 0, which switches
// dropping off.
void PatchMemory::setDropEveryNth (int n)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        dumpsSinceDropSet = 0;
    }
    dropEveryNth = std::max (0, n);
    changed();
}

void PatchMemory::setAlterEveryNth (int n)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        dumpsSinceAlterSet = 0;
    }
    alterEveryNth = std::max (0, n);
    changed();
}

void PatchMemory::setAnswerLate (bool shouldBeLate)
{
    answerLate = shouldBeLate;
    changed();
}

void PatchMemory::setAnswerInvalid (bool shouldAnswerInvalid)
{
    answerInvalid = shouldAnswerInvalid;
    changed();
}

//==============================================================================
std::string PatchMemory::getName (int bank, int slot) const
{
    if (! validPlace (bank, slot))
        return {};

    std::lock_guard<std::mutex> guard (lock);
    const auto& d = dumps[(size_t) indexOf (bank, slot)];
    std::string name;
    for (int i = 0; i < kNameLength; ++i)
    {
        // Joins a nibble pair back into a character, 4 and 1 into 0x41. Zero codes are skipped
        // wherever they stand, so a name with one in the middle comes back shortened.
        const auto code = (char) ((d[(size_t) (kNamePosition + 2 * i)] << 4) | d[(size_t) (kNamePosition + 2 * i + 1)]);
        if (code != 0)
            name += code;
    }
    return name;
}

Bytes PatchMemory::getDump (int bank, int slot) const
{
    if (! validPlace (bank, slot))
        return {};

    std::lock_guard<std::mutex> guard (lock);
    return dumps[(size_t) indexOf (bank, slot)];
}

std::vector<uint8_t> PatchMemory::getParameters (int bank, int slot) const
{
    // Works on a copy, so the decoding needs no lock. For a place outside the store the copy is
    // empty, and the size check returns before anything is read from it.
    const auto d = getDump (bank, slot);
    std::vector<uint8_t> parameters;
    if (d.size() != (size_t) kDumpSize)
        return parameters;

    for (int i = 0; i < kParameterCount; ++i)
        parameters.push_back ((uint8_t) ((d[(size_t) (kParameterPosition + 2 * i)] << 4)
                                         | d[(size_t) (kParameterPosition + 2 * i + 1)]));
    return parameters;
}

// Writes directly to the store, past the drop and alter switches, and leaves dumpsStored as it is.
void PatchMemory::setPatch (int bank, int slot, const std::string& name, const std::vector<uint8_t>& parameters)
{
    if (! validPlace (bank, slot))
        return;

    {
        std::lock_guard<std::mutex> guard (lock);
        dumps[(size_t) indexOf (bank, slot)] = makeDump (bank, slot, name, parameters);
    }
    changed();
}

std::vector<std::string> PatchMemory::getRejected() const
{
    std::lock_guard<std::mutex> guard (lock);
    return rejected;
}

//==============================================================================
void PatchMemory::receive (const uint8_t* raw, int size)
{
    // The size test comes first because the others read up to raw[4], and the request branch below
    // reads raw[5] and raw[6].
    if (size < 7 || raw[0] != 0xF0 || raw[1] != kHeader[0] || raw[2] != kHeader[1] || raw[3] != kHeader[2]
        || ! handlesKind (raw[4]))
    {
        reject ("not a patch message");
        return;
    }

    const auto kind = raw[4];
    if (kind >= kRequestKind)
    {
        if (size != 7 || raw[6] != 0xF7)
            reject ("a request of " + std::to_string (size) + " bytes");
        else
            answerRequest (kind, raw[5]);
        return;
    }

    storeDump (raw, size);
}

void PatchMemory::answerRequest (uint8_t kind, uint8_t slot)
{
    const int delay = answerDelayMs.load();

    // Only 0x5F together with slot 0x7F asks for everything. 0x5F with another slot falls through
    // to bank 15 and is rejected below.
    if (kind == kAllPatchesKind && slot == kAllSlots)
    {
        // Every patch, bank by bank, each a little after the one before,
        // as the Kelto sends them out of its memory.
        const int interval = dumpIntervalMs.load();
        // All sends are issued at once and only their delays differ: with 20 ms and 10 ms set, the
        // last of the 384 dumps is due at 20 + 383 * 10 = 3850 ms. The late switch has no part in
        // this.
        int n = 0;
        for (int bank = 0; bank < kBanks; ++bank)
            for (int s = 0; s < kSlots; ++s, ++n)
                send (answerFor (bank, s), delay + n * interval);

        dumpsSent += n;
        ++requestsAnswered;
        changed();
        return;
    }

    const int bank = kind - kRequestKind;
    if (! validPlace (bank, slot))
    {
        // The Kelto stays silent when asked for a patch it does not have.
        reject ("a request for bank " + std::to_string (bank) + ", slot " + std::to_string (slot));
        return;
    }

    send (answerFor (bank, slot), delay + (answerLate ? lateByMs.load() : 0));
    ++dumpsSent;
    ++requestsAnswered;
    changed();
}

Bytes PatchMemory::answerFor (int bank, int slot) const
{
    auto dump = getDump (bank, slot);

    // Bytes 0 to 19 keep the header and seven name characters, and with F7 the answer has 21 bytes
    // instead of 295.
    if (answerInvalid)
    {
        // Cut short after the first few name characters: too short for a dump.
        dump.resize (20);
        dump.push_back (0xF7);
    }

    return dump;
}

// Checks run from size to ending to byte values to place, and the first failure rejects the whole
// message, so nothing is stored in part.
void PatchMemory::storeDump (const uint8_t* raw, int size)
{
    if (size != kDumpSize)
    {
        reject ("a dump of " + std::to_string (size) + " bytes, not " + std::to_string (kDumpSize));
        return;
    }

    if (raw[size - 1] != 0xF7)
    {
        reject ("a dump that does not end with F7");
        return;
    }

    for (int i = 1; i < size - 1; ++i)
    {
        const bool nibble = i >= kNamePosition;
        // High nibbles of the name sit at even distances from byte 6: byte 8 may be at most 7,
        // byte 9 at most 15.
        const bool nameHigh = i >= kNamePosition && i < kParameterPosition && (i - kNamePosition) % 2 == 0;
        const int limit = nameHigh ? 0x07 : (nibble ? 0x0F : 0x7F);
        if (raw[i] > limit)
        {
            char hex[8];
            std::snprintf (hex, sizeof (hex), "%x", raw[i]);
            reject ("a dump with byte " + std::to_string (i) + " = " + hex);
            return;
        }
    }

    const int bank = raw[4] - kDumpKind;
    const int slot = raw[5];
    if (! validPlace (bank, slot))
    {
        reject ("a dump for bank " + std::to_string (bank) + ", slot " + std::to_string (slot));
        return;
    }

    {
        std::lock_guard<std::mutex> guard (lock);

        const int dropN = dropEveryNth.load();
        // The count moves only while the switch is on; with 3, the third and sixth dumps are
        // dropped. A dropped dump never reaches the alter count, so with both switches at 2, dumps
        // 2 and 4 are dropped and dump 3 is the first one altered.
        if (dropN > 0 && ++dumpsSinceDropSet % dropN == 0)
        {
            ++dumpsDropped;
        }
        else
        {
            Bytes stored (raw, raw + size);
            const int alterN = alterEveryNth.load();
            if (alterN > 0 && ++dumpsSinceAlterSet % alterN == 0)
            {
                // The last parameter's low nibble, as a flash cell that lost a bit.
                stored[(size_t) kDumpSize - 2] ^= 0x01;
                ++dumpsAltered;
            }
            dumps[(size_t) indexOf (bank, slot)] = std::move (stored);
            ++dumpsStored;
        }
    }
    changed();
}

// Takes the lock itself, so it must not be called with the lock held.
void PatchMemory::reject (const std::string& reason)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        rejected.push_back (reason);
    }
    changed();
}

//==============================================================================
void PatchMemory::sendUnsolicitedDump (int bank, int slot, int delayMs)
{
    if (! validPlace (bank, slot))
        return;

    // Reads the store directly instead of through answerFor(), so the invalid and late switches do
    // not affect it.
    send (getDump (bank, slot), delayMs);
    ++dumpsSent;
    changed();
}

// Touches neither the counters nor onChange.
void PatchMemory::sendUnsolicitedOther (int delayMs)
{
    // Universal identity reply: non-commercial maker, family 0, version 0.5.
    send ({ 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x7D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0xF7 }, delayMs);
}

} // namespace kelto::device
