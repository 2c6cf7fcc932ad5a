#pragma once

#include "common/Path.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <optional>
#include <string>

// Results of reading a patch.
enum patchStatus
{
    patchLoaded = 0,     // a dump was found and decoded
    patchCannotRead = 1, // the file could not be read
    patchNotADump = 2    // the bytes hold no valid patch dump
};

// The patch in hand: the dump as last loaded or received, and the bank, slot
// and name decoded from it. The dump itself is carried byte for byte; only the
// header, flag, slot and name (its first 38 bytes) mean anything here.
class patchData
{
public:
    static constexpr int kMinDumpSize = 38;
    static constexpr int kNameLength = 16;
    static constexpr int kHighestSlot = 63;
    static constexpr juce::uint8 patchHeader[3] = { 0x7D, 0x00, 0x7F };

    patchData();

    // Decodes a dump. On success replaces message, bank, slot and name and
    // returns patchLoaded; otherwise returns patchNotADump and changes nothing.
    int parseDump (juce::MemoryBlock block);

    // Reads the whole file, then parseDump. patchCannotRead if it cannot be
    // read (not a regular file, too large for a patch, unreadable);
    // patchNotADump unless it holds exactly one patch dump (see DumpRules.h).
    // When given, `reason` receives a sentence saying why.
    int loadFromFile (const kelto::files::Path& file, juce::String* reason = nullptr);

    // These rewrite the stored dump at its fixed positions (4, 5, 6–37) and
    // leave bank, slot and name describing the patch as it was loaded.
    void writeBankByte (const juce::String& bankText);
    void writeSlotByte (long slotNumber);
    void writeNameBytes (const juce::String& nameText);

    // The bank, slot and name as the patch page's boxes hold them, written into
    // the dump as typing them there does; one given as nothing is left as it is.
    // The bank is a letter A to F in either case; a slot above 63 is not
    // written (the slot box refuses it); the name is padded to 16 characters.
    void writePlace (const std::optional<juce::String>& bankText, const std::optional<juce::String>& slotText,
                     const std::optional<juce::String>& nameText);

    // The stored dump without its first and last byte, to be framed as SysEx.
    juce::MemoryBlock getSendBody() const;

    // "A05 Bass 1.syx", made legal as a file name; the name's trailing blanks
    // are left out (the dump keeps them).
    juce::String getFileName() const;

    // Writes the stored dump, exactly, to the file, so that a failure leaves
    // an existing file as it was; the failure's message names the file and
    // gives the system's reason.
    juce::Result writeToFile (const kelto::files::Path& file) const;

    juce::MemoryBlock message;
    juce::uint8 bank = 0;
    juce::uint8 slot = 0;
    juce::String name;
};

// "A".."F" for banks 0–5; indices 6–15 give "10".."19".
juce::String bankText (int bankIndex);
// Decimal, at least two digits: "00".."63".
juce::String slotText (int slot);

// Reads a bank text the way the boxes hold it: hexadecimal digits in either
// case, anything else skipped, empty gives 0.
int bankTextValue (const juce::String& text);
// Reads a slot text with the C library's atol rules; empty gives 0.
long slotTextValue (const juce::String& text);

// F0 7D 00 7F (50 + bank) slot F7
juce::MidiMessage makePatchRequest (const juce::String& bankText, const juce::String& slotText);
// F0 7D 00 7F 5F 7F F7
juce::MidiMessage makeAllPatchesRequest();
