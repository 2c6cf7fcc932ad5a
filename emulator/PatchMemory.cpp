#include "emulator/PatchMemory.h"

namespace kelto::emu
{

namespace
{
constexpr juce::uint8 kHeader[] = { 0x7D, 0x00, 0x7F };
constexpr int kNamePosition = 6;
constexpr int kParameterPosition = kNamePosition + 2 * PatchMemory::kNameLength;

// The factory set: a handful of sound families, numbered through the banks.
const char* const kFactoryNames[] = { "Bass",  "Warm Pad", "Brass",  "Strings", "Sync Lead", "Bells",
                                      "Organ", "Pluck",    "Choir",  "Sweep",   "Clav",      "Flute",
                                      "Drone", "Keys",     "Perc",   "Noise FX" };

int indexOf (int bank, int slot) { return bank * PatchMemory::kSlots + slot; }

bool validPlace (int bank, int slot)
{
    return bank >= 0 && bank < PatchMemory::kBanks && slot >= 0 && slot < PatchMemory::kSlots;
}

juce::String factoryName (int bank, int slot)
{
    const int n = indexOf (bank, slot);
    const int families = (int) (sizeof (kFactoryNames) / sizeof (kFactoryNames[0]));
    return juce::String (kFactoryNames[n % families]) + " " + juce::String (n / families + 1);
}

std::vector<juce::uint8> factoryParameters (int bank, int slot)
{
    juce::Random random ((juce::int64) indexOf (bank, slot) * 7919 + 17);
    std::vector<juce::uint8> parameters ((size_t) PatchMemory::kParameterCount);
    for (auto& p : parameters)
        p = (juce::uint8) random.nextInt (256);
    return parameters;
}
} // namespace

PatchMemory::PatchMemory (Sender sendToComputer) : send (std::move (sendToComputer))
{
    restoreFactoryPatches();
}

PatchMemory::~PatchMemory() = default;

juce::MemoryBlock PatchMemory::makeDump (int bank, int slot, const juce::String& name,
                                         const std::vector<juce::uint8>& parameters)
{
    juce::MemoryBlock dump ((size_t) kDumpSize, true);
    auto* d = static_cast<juce::uint8*> (dump.getData());

    d[0] = 0xF0;
    d[1] = kHeader[0];
    d[2] = kHeader[1];
    d[3] = kHeader[2];
    d[4] = (juce::uint8) (kDumpKind + bank);
    d[5] = (juce::uint8) slot;

    // The Kelto fills short names with code 0, which reads as nothing.
    auto chars = name.getCharPointer();
    for (int i = 0; i < kNameLength; ++i)
    {
        auto c = (juce::uint32) (chars.isEmpty() ? 0 : chars.getAndAdvance());
        if (c > 0x7F)
            c = '?';
        d[kNamePosition + 2 * i] = (juce::uint8) (c >> 4);
        d[kNamePosition + 2 * i + 1] = (juce::uint8) (c & 0x0F);
    }

    for (int i = 0; i < kParameterCount; ++i)
    {
        const auto value = i < (int) parameters.size() ? parameters[(size_t) i] : (juce::uint8) 0;
        d[kParameterPosition + 2 * i] = (juce::uint8) (value >> 4);
        d[kParameterPosition + 2 * i + 1] = (juce::uint8) (value & 0x0F);
    }

    d[kDumpSize - 1] = 0xF7;
    return dump;
}

juce::MemoryBlock PatchMemory::makeFactoryDump (int bank, int slot)
{
    return makeDump (bank, slot, factoryName (bank, slot), factoryParameters (bank, slot));
}

void PatchMemory::restoreFactoryPatches()
{
    fill ([] (int bank, int slot) { return makeFactoryDump (bank, slot); });
}

void PatchMemory::clearAllPatches()
{
    const std::vector<juce::uint8> zeros ((size_t) kParameterCount, 0);
    fill ([&zeros] (int bank, int slot) { return makeDump (bank, slot, {}, zeros); });
}

void PatchMemory::fill (const std::function<juce::MemoryBlock (int, int)>& makeAt)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        dumps.clear();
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
    sendChangeMessage();
}

void PatchMemory::setDropEveryNth (int n)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        dumpsSinceDropSet = 0;
    }
    dropEveryNth = juce::jmax (0, n);
    sendChangeMessage();
}

void PatchMemory::setAlterEveryNth (int n)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        dumpsSinceAlterSet = 0;
    }
    alterEveryNth = juce::jmax (0, n);
    sendChangeMessage();
}

void PatchMemory::setAnswerLate (bool shouldBeLate)
{
    answerLate = shouldBeLate;
    sendChangeMessage();
}

//==============================================================================
juce::String PatchMemory::getName (int bank, int slot) const
{
    if (! validPlace (bank, slot))
        return {};

    std::lock_guard<std::mutex> guard (lock);
    const auto* d = static_cast<const juce::uint8*> (dumps[(size_t) indexOf (bank, slot)].getData());
    juce::String name;
    for (int i = 0; i < kNameLength; ++i)
    {
        const auto code = (juce::juce_wchar) ((d[kNamePosition + 2 * i] << 4) | d[kNamePosition + 2 * i + 1]);
        if (code != 0)
            name += juce::String::charToString (code);
    }
    return name;
}

juce::MemoryBlock PatchMemory::getDump (int bank, int slot) const
{
    if (! validPlace (bank, slot))
        return {};

    std::lock_guard<std::mutex> guard (lock);
    return dumps[(size_t) indexOf (bank, slot)];
}

std::vector<juce::uint8> PatchMemory::getParameters (int bank, int slot) const
{
    const auto dump = getDump (bank, slot);
    std::vector<juce::uint8> parameters;
    if (dump.getSize() != (size_t) kDumpSize)
        return parameters;

    const auto* d = static_cast<const juce::uint8*> (dump.getData());
    for (int i = 0; i < kParameterCount; ++i)
        parameters.push_back ((juce::uint8) ((d[kParameterPosition + 2 * i] << 4) | d[kParameterPosition + 2 * i + 1]));
    return parameters;
}

void PatchMemory::setPatch (int bank, int slot, const juce::String& name, const std::vector<juce::uint8>& parameters)
{
    if (! validPlace (bank, slot))
        return;

    {
        std::lock_guard<std::mutex> guard (lock);
        dumps[(size_t) indexOf (bank, slot)] = makeDump (bank, slot, name, parameters);
    }
    sendChangeMessage();
}

juce::StringArray PatchMemory::getRejected() const
{
    std::lock_guard<std::mutex> guard (lock);
    return rejected;
}

void PatchMemory::setAnswerInvalid (bool shouldAnswerInvalid)
{
    answerInvalid = shouldAnswerInvalid;
    sendChangeMessage();
}

//==============================================================================
void PatchMemory::receive (const juce::MidiMessage& message)
{
    const auto* raw = message.getRawData();
    const int size = message.getRawDataSize();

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
            reject ("a request of " + juce::String (size) + " bytes");
        else
            answerRequest (kind, raw[5]);
        return;
    }

    storeDump (raw, size);
}

void PatchMemory::answerRequest (juce::uint8 kind, juce::uint8 slot)
{
    const int delay = answerDelayMs.load();

    if (kind == kAllPatchesKind && slot == kAllSlots)
    {
        // Every patch, bank by bank, each a little after the one before,
        // as the Kelto sends them out of its memory.
        const int interval = dumpIntervalMs.load();
        int n = 0;
        for (int bank = 0; bank < kBanks; ++bank)
            for (int s = 0; s < kSlots; ++s, ++n)
                send (answerFor (bank, s), delay + n * interval);

        dumpsSent += n;
        ++requestsAnswered;
        sendChangeMessage();
        return;
    }

    const int bank = kind - kRequestKind;
    if (! validPlace (bank, slot))
    {
        // The Kelto stays silent when asked for a patch it does not have.
        reject ("a request for bank " + juce::String (bank) + ", slot " + juce::String (slot));
        return;
    }

    send (answerFor (bank, slot), delay + (answerLate ? lateByMs.load() : 0));
    ++dumpsSent;
    ++requestsAnswered;
    sendChangeMessage();
}

juce::MidiMessage PatchMemory::answerFor (int bank, int slot) const
{
    auto dump = getDump (bank, slot);

    if (answerInvalid)
    {
        // Cut short after the first few name characters: too short for a dump.
        juce::MemoryBlock cut (dump.getData(), 20);
        cut.append ("\xF7", 1);
        return toMessage (cut);
    }

    return toMessage (dump);
}

juce::MidiMessage PatchMemory::toMessage (const juce::MemoryBlock& dump)
{
    return juce::MidiMessage::createSysExMessage (static_cast<const char*> (dump.getData()) + 1,
                                                  (int) dump.getSize() - 2);
}

void PatchMemory::storeDump (const juce::uint8* raw, int size)
{
    if (size != kDumpSize)
    {
        reject ("a dump of " + juce::String (size) + " bytes, not " + juce::String (kDumpSize));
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
        const bool nameHigh = i >= kNamePosition && i < kParameterPosition && (i - kNamePosition) % 2 == 0;
        const int limit = nameHigh ? 0x07 : (nibble ? 0x0F : 0x7F);
        if (raw[i] > limit)
        {
            reject ("a dump with byte " + juce::String (i) + " = " + juce::String::toHexString ((int) raw[i]));
            return;
        }
    }

    const int bank = raw[4] - kDumpKind;
    const int slot = raw[5];
    if (! validPlace (bank, slot))
    {
        reject ("a dump for bank " + juce::String (bank) + ", slot " + juce::String (slot));
        return;
    }

    {
        std::lock_guard<std::mutex> guard (lock);

        const int dropN = dropEveryNth.load();
        if (dropN > 0 && ++dumpsSinceDropSet % dropN == 0)
        {
            ++dumpsDropped;
        }
        else
        {
            juce::MemoryBlock stored (raw, (size_t) size);
            const int alterN = alterEveryNth.load();
            if (alterN > 0 && ++dumpsSinceAlterSet % alterN == 0)
            {
                // The last parameter's low nibble, as a flash cell that lost a bit.
                auto* d = static_cast<juce::uint8*> (stored.getData());
                d[kDumpSize - 2] ^= 0x01;
                ++dumpsAltered;
            }
            dumps[(size_t) indexOf (bank, slot)] = std::move (stored);
            ++dumpsStored;
        }
    }
    sendChangeMessage();
}

void PatchMemory::reject (const juce::String& reason)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        rejected.add (reason);
    }
    sendChangeMessage();
}

//==============================================================================
void PatchMemory::sendUnsolicitedDump (int bank, int slot, int delayMs)
{
    if (! validPlace (bank, slot))
        return;

    send (toMessage (getDump (bank, slot)), delayMs);
    ++dumpsSent;
    sendChangeMessage();
}

void PatchMemory::sendUnsolicitedOther (int delayMs)
{
    // Universal identity reply: non-commercial maker, family 0, version 0.5.
    const juce::uint8 body[] = { 0x7E, 0x7F, 0x06, 0x02, 0x7D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00 };
    send (juce::MidiMessage::createSysExMessage (body, (int) sizeof (body)), delayMs);
}

} // namespace kelto::emu
