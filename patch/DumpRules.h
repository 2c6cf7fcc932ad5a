#pragma once

#include "patch/Place.h"
#include "patch/patchData.h"

// What a patch dump must be before the program loads it from a file or sends
// it: exactly one System Exclusive message holding one patch for a bank A–F
// and a slot 0–63. Anything else would reach the Kelto as more than one
// patch, as stray note and controller events, or in another place than the
// one the program names.
namespace dumpRules
{
enum class Fault
{
    none,
    notADump,        // does not begin F0 7D 00 7F with a dump's flag byte
    severalMessages, // more than one message, e.g. a whole bank in one file
    truncated,       // no end byte, or shorter than a dump
    byteAbove7F,     // a byte above 0x7F inside the message
    bankOutside,     // bank not A–F
    slotOutside,     // slot not 0–63
    nameBytes,       // the name's bytes are not a patch name
    wrongLength      // not the Kelto's length: it would refuse the dump
};

struct Check
{
    Fault fault = Fault::none;
    juce::String reason; // one sentence saying which rule, empty when none
    bool ok() const { return fault == Fault::none; }
};

// Everything above, and the Kelto's own length: what may be sent, as one
// patch or in a bank file. Every send goes through this one.
Check check (const juce::MemoryBlock& dump);

// The form alone, whatever the length: what a patch file must be to be
// loaded, shown and saved again byte for byte.
Check checkForm (const juce::MemoryBlock& dump);

// The length of every dump the Kelto sends and the only one it stores:
// F0, header (3), flag, slot, 16 name characters as nibble pairs, 128
// parameters as nibble pairs, F7. A dump of any other length is refused by
// the instrument without a word.
constexpr int kDumpSize = 6 + 2 * 16 + 2 * 128 + 1;
static_assert (kDumpSize == 295);

// Banks and slots the Kelto has.
constexpr int kBanks = kelto::Place::kBanks;
constexpr int kSlots = kelto::Place::kSlots;

// Whether a dump is for the place a request asked for.
bool isFor (const patchData& patch, int bankIndex, int slot);

// The name as the Kelto will store it: 16 characters at most, each 7-bit
// (others become '?'), trailing spaces not counted.
juce::String nameAsStored (const juce::String& typed);
} // namespace dumpRules
