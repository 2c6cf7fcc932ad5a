#pragma once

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
    nameBytes        // the name's bytes are not a patch name
};

struct Check
{
    Fault fault = Fault::none;
    juce::String reason; // one sentence saying which rule, empty when none
    bool ok() const { return fault == Fault::none; }
};

Check check (const juce::MemoryBlock& dump);

// Banks and slots the Kelto has.
constexpr int kBanks = 6;
constexpr int kSlots = 64;

// How long a request waits for the Kelto's answer, in the window and keltoutil.
constexpr double kAnswerSeconds = 5.0;

// "No answer from the Kelto within 5 s.\n\n"
juce::String noAnswerText (double seconds = kAnswerSeconds);

// Said when a name reaches the Kelto changed (see nameAsStored).
juce::String nameChangedText (const juce::String& stored);

// Whether a dump is for the place a request asked for.
bool isFor (const patchData& patch, int bankIndex, int slot);

// The name as the Kelto will store it: 16 characters at most, each 7-bit
// (others become '?'), trailing spaces not counted.
juce::String nameAsStored (const juce::String& typed);
} // namespace dumpRules
