#include "patch/patchData.h"

#include "common/InputFile.h"
#include "common/SafeFile.h"
#include "patch/DumpRules.h"

#include <cstdlib>

namespace
{
constexpr int kFlagOffset = 3; // from the header's first byte
constexpr int kSlotOffset = 4;
constexpr int kNameOffset = 5;

// Fixed positions in the stored dump, where a dump from the Kelto has them.
constexpr size_t kFlagPosition = 4;
constexpr size_t kSlotPosition = 5;
constexpr size_t kNamePosition = 6;

constexpr juce::uint8 kDumpFlagBit = 0x40;
constexpr juce::uint8 kAllPatchesKind = 0x5F;
constexpr juce::uint8 kAllSlots = 0x7F;

juce::MidiMessage frame (juce::uint8 kind, juce::uint8 slot)
{
    const juce::uint8 body[] = { patchData::patchHeader[0], patchData::patchHeader[1], patchData::patchHeader[2],
                                 kind, slot };
    return juce::MidiMessage::createSysExMessage (body, (int) sizeof (body));
}
} // namespace

patchData::patchData()
{
    message.setSize ((size_t) kMinDumpSize, true);
}

int patchData::parseDump (juce::MemoryBlock block)
{
    const auto* bytes = static_cast<const juce::uint8*> (block.getData());
    const int n = (int) block.getSize();

    int p = -1;
    for (int i = 0; i + 2 < n; ++i)
    {
        if (bytes[i] == patchHeader[0] && bytes[i + 1] == patchHeader[1] && bytes[i + 2] == patchHeader[2])
        {
            p = i;
            break;
        }
    }

    if (p < 0 || n < kMinDumpSize || p + kSlotOffset >= n)
        return patchNotADump;

    const auto flag = bytes[p + kFlagOffset];
    if ((flag & kDumpFlagBit) == 0)
        return patchNotADump;

    // Up to 16 nibble pairs, all within the first 38 bytes.
    juce::String decodedName;
    for (int q = p + kNameOffset; q < kMinDumpSize - 1; q += 2)
    {
        const auto high = bytes[q];
        const auto low = bytes[q + 1];
        if (high > 7)
            return patchNotADump;

        const auto code = (juce::juce_wchar) ((high << 4) + (low & 0x0F));
        if (code != 0)
            decodedName += juce::String::charToString (code);
    }

    bank = (juce::uint8) (flag & 0x0F);
    slot = bytes[p + kSlotOffset];
    name = decodedName;
    message = block;
    return patchLoaded;
}

int patchData::loadFromFile (const kelto::files::Path& path, juce::String* reason)
{
    juce::MemoryBlock block;
    if (const auto read = kelto::files::readRegularFile (path, kelto::files::kMaxPatchFileBytes, block); read.failed())
    {
        if (reason != nullptr)
            *reason = "It " + read.getErrorMessage() + ".";
        return patchCannotRead;
    }

    // Any length: a file is shown and saved as it is; sending checks the length.
    const auto checked = dumpRules::checkForm (block);
    if (! checked.ok())
    {
        if (reason != nullptr)
            *reason = checked.reason;
        return patchNotADump;
    }

    return parseDump (block);
}

void patchData::writeBankByte (const juce::String& text)
{
    message[kFlagPosition] = (char) (juce::uint8) (bankTextValue (text) + 0x36);
}

void patchData::writeSlotByte (long slotNumber)
{
    message[kSlotPosition] = (char) (juce::uint8) slotNumber;
}

void patchData::writeNameBytes (const juce::String& nameText)
{
    const auto padded = nameText.paddedRight (' ', kNameLength);
    auto chars = padded.getCharPointer();

    for (size_t i = 0; i < (size_t) kNameLength; ++i)
    {
        auto c = (juce::uint32) chars.getAndAdvance();

        // Names are 7-bit: a character outside that range would give a high
        // nibble above 7, and the dump could not be read back.
        if (c > 0x7F)
            c = '?';

        message[kNamePosition + 2 * i] = (char) ((c >> 4) & 0x0F);
        message[kNamePosition + 2 * i + 1] = (char) (c & 0x0F);
    }
}

void patchData::writePlace (const std::optional<juce::String>& bankText, const std::optional<juce::String>& slotText,
                            const std::optional<juce::String>& nameText)
{
    if (bankText.has_value())
        writeBankByte (*bankText);

    // A slot the Kelto does not have is never written: as 0 it would send
    // the patch over another one. The slot box says so instead.
    if (slotText.has_value())
    {
        const auto slotNumber = slotTextValue (*slotText);
        if (slotNumber <= kHighestSlot)
            writeSlotByte (slotNumber);
    }

    if (nameText.has_value())
        writeNameBytes (*nameText);
}

juce::MemoryBlock patchData::getSendBody() const
{
    return juce::MemoryBlock (static_cast<const char*> (message.getData()) + 1, message.getSize() - 2);
}

juce::String patchData::getFileName() const
{
    // The Kelto pads its names with blanks; a file name does not need them.
    return juce::File::createLegalFileName (bankText (bank) + slotText (slot) + " " + name.trimCharactersAtEnd (" ") + ".syx");
}

juce::Result patchData::writeToFile (const kelto::files::Path& path) const
{
    // Not File::replaceWithData: it ignores a failed write of its buffered
    // stream and renames the short file over the good one. A folder in the
    // way is refused, never moved aside.
    return kelto::files::writeFileSafely (path, message.getData(), message.getSize());
}

//==============================================================================
juce::String bankText (int bankIndex)
{
    return juce::String::toHexString (bankIndex + 10).toUpperCase();
}

juce::String slotText (int slot)
{
    return juce::String (slot).paddedLeft ('0', 2);
}

int bankTextValue (const juce::String& text)
{
    return text.getHexValue32();
}

long slotTextValue (const juce::String& text)
{
    // atol's rules, without its undefined behaviour on overflow.
    return std::strtol (text.toRawUTF8(), nullptr, 10);
}

juce::MidiMessage makePatchRequest (const juce::String& bank, const juce::String& slot)
{
    return frame ((juce::uint8) (bankTextValue (bank) + 0x46), (juce::uint8) slotTextValue (slot));
}

juce::MidiMessage makeAllPatchesRequest()
{
    return frame (kAllPatchesKind, kAllSlots);
}
