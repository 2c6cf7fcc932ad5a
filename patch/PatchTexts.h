#pragma once

#include "patch/patchData.h"

#include <juce_core/juce_core.h>

// The patch texts the window's console and keltoutil both show, each in this
// one place. Each ends in the line breaks the console gives it; keltoutil
// trims them.
namespace patchText
{
inline const juce::String noDevice { "No device detected.\n\n" };
inline const juce::String waiting { "Waiting for response...\n" };
inline const juce::String invalidData { "Invalid data.\n\n" };
// "Send to Synth": the first is logged before the Kelto's output is looked for.
inline const juce::String sending { "Sending..." };
inline const juce::String sent { "Complete.\n\n" };

inline juce::String loadingFile (const juce::String& name) { return "Loading file " + name + "\n"; }
inline juce::String couldNotOpen (const juce::String& name) { return "Error: Could not open file " + name + "\n\n"; }
inline juce::String notAPatchFile (const juce::String& name) { return name + " is not a valid patch file.\n\n"; }
inline juce::String couldNotWrite (const juce::String& name) { return "Error: Could not write file " + name + "\n\n"; }

// A patch loaded from a file or fetched: "Loaded patch A05:Bass 1".
inline juce::String loaded (const patchData& patch)
{
    return "Loaded patch " + bankText (patch.bank) + slotText (patch.slot) + ":" + patch.name + "\n\n";
}

// One patch of a dump of the whole memory as it comes: "A05 Bass 1".
inline juce::String dumped (const patchData& patch)
{
    return bankText (patch.bank) + slotText (patch.slot) + " " + patch.name + "\n\n";
}

inline juce::String restoring (int count, const juce::String& folderName)
{
    return "Restoring " + juce::String (count) + " patches from " + folderName + "...\n";
}
} // namespace patchText
