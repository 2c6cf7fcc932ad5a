/*
 * Judges raw dump bytes against a fixed ladder of rules and returns the first one broken, with a
 * sentence naming it. The form check runs from the opening bytes to a trial parse, and each step
 * relies on those before it; the full check runs it first and adds the exact length. Nothing is
 * changed or kept between calls. Two small helpers compare a parsed patch with a requested place
 * and reduce a typed name to its stored form.
 */
#include "patch/DumpRules.h"


namespace dumpRules
{
namespace
{
constexpr juce::uint8 kStart = 0xF0;
constexpr juce::uint8 kEnd = 0xF7;

juce::String hexByte (int b)
{
    return "0x" + juce::String::toHexString (b).paddedLeft ('0', 2).toUpperCase();
}

Check fault (Fault f, const juce::String& reason)
{
    return { f, reason };
}
} // namespace

Check checkForm (const juce::MemoryBlock& dump)
{
    const auto* d = static_cast<const juce::uint8*> (dump.getData());
    const auto n = dump.getSize();

    // The size test must come first: it keeps the reads of d[0] to d[4] inside the block, an empty
    // one included.
    if (n < 5 || d[0] != kStart || d[1] != patchData::patchHeader[0] || d[2] != patchData::patchHeader[1]
        || d[3] != patchData::patchHeader[2] || (d[4] & 0xF0) != 0x40)
        return fault (Fault::notADump, "It does not begin as a patch dump does (F0 7D 00 7F 4x).");

    // Every end byte before the last one closes a message of its own.
    int messages = 0;
    for (size_t i = 0; i < n; ++i)
        if (d[i] == kEnd)
            ++messages;
    // An unclosed tail counts as a message too, so F0…F7 F0… gives 1 + 1 = 2 and is reported as
    // several, while a lone F0… without F7 gives 1 and falls through to the truncated case.
    if (d[n - 1] != kEnd)
        ++messages;
    if (messages > 1)
        return fault (Fault::severalMessages, "It holds " + juce::String (messages)
                                                  + " System Exclusive messages; a patch file holds exactly one patch dump.");

    if (d[n - 1] != kEnd)
        return fault (Fault::truncated, "It is cut short: it ends without the end byte F7.");
    if (n < (size_t) patchData::kMinDumpSize)
        return fault (Fault::truncated, "It is cut short: " + juce::String ((int) n) + " bytes, a patch dump has at least "
                                            + juce::String (patchData::kMinDumpSize) + ".");

    // Skips the first and last bytes, the only ones allowed above 0x7F; a second F0 inside the
    // message is caught here.
    for (size_t i = 1; i + 1 < n; ++i)
        if (d[i] > 0x7F)
            return fault (Fault::byteAbove7F, "Byte " + juce::String ((int) i) + " is " + hexByte (d[i])
                                                  + ", above 0x7F: the Kelto would not take it as one patch.");

    // The low four bits are the bank, counted from 0: 0x45 gives 5, bank F, and 0x46 is refused.
    if ((d[4] & 0x0F) >= kBanks)
        return fault (Fault::bankOutside, "Its bank byte " + hexByte (d[4]) + " is outside the banks A to F.");
    if (d[5] >= kSlots)
        return fault (Fault::slotOutside, "Its slot " + juce::String ((int) d[5]) + " is outside 0 to 63.");

    patchData probe;
    if (probe.parseDump (dump) != patchLoaded)
        return fault (Fault::nameBytes, "Its name bytes are not a patch name.");

    return {};
}

Check check (const juce::MemoryBlock& dump)
{
    // Form faults win over length, so a short dump with a bad slot is reported for its slot.
    if (auto form = checkForm (dump); ! form.ok())
        return form;

    const auto n = (int) dump.getSize();
    if (n < kDumpSize)
        return fault (Fault::wrongLength, "It is cut short: " + juce::String (n) + " bytes, a Kelto patch dump has exactly "
                                              + juce::String (kDumpSize) + ".");
    if (n > kDumpSize)
        return fault (Fault::wrongLength, "It is " + juce::String (n) + " bytes long; a Kelto patch dump has exactly "
                                              + juce::String (kDumpSize) + ", and the Kelto refuses any other length.");
    return {};
}

bool isFor (const patchData& patch, int bankIndex, int slot)
{
    return (int) patch.bank == bankIndex && (int) patch.slot == slot;
}

juce::String nameAsStored (const juce::String& typed)
{
    juce::String stored;
    auto p = typed.getCharPointer();
    // Counts characters, not encoded bytes, so an accented letter becomes a single '?'. Trimming
    // comes after the cut, so spaces left at the end by the cut go too.
    for (int i = 0; i < patchData::kNameLength && ! p.isEmpty(); ++i)
    {
        const auto c = p.getAndAdvance();
        stored += juce::String::charToString (c > 0x7F ? (juce::juce_wchar) '?' : c);
    }
    return stored.trimCharactersAtEnd (" ");
}
} // namespace dumpRules
