#pragma once

#include "common/Printable.h"
#include "patch/patchData.h"

#include <juce_core/juce_core.h>

// The patch texts the window's console and keltoutil both show, each in this
// one place. Names from files and from the Kelto are shown with control
// characters escaped. Each ends in the line breaks the console gives it; keltoutil
// trims them.
namespace patchText
{
inline const juce::String noDevice { "No device detected.\n\n" };
inline const juce::String waiting { "Waiting for response...\n" };
inline const juce::String invalidData { "Invalid data.\n\n" };
// "Send to Synth": the first is logged before the Kelto's output is looked for.
inline const juce::String sending { "Sending..." };
inline const juce::String sent { "Complete.\n\n" };
// A single send read back from the Kelto: what it holds is not what was sent,
// or it did not say in time.
inline const juce::String readBackDifferent { "Error: the Kelto read the patch back different: it did not store it as sent.\n\n" };
inline const juce::String notReadBack { "Sent, but not read back: the Kelto did not answer in time. Load from Synth shows what it holds.\n\n" };

inline juce::String loadingFile (const juce::String& name) { return "Loading file " + name + "\n"; }
inline juce::String couldNotOpen (const juce::String& name) { return "Error: Could not open file " + name + "\n\n"; }
inline juce::String notAPatchFile (const juce::String& name) { return name + " is not a valid patch file.\n\n"; }
inline juce::String couldNotWrite (const juce::String& name) { return "Error: Could not write file " + name + "\n\n"; }

// The same, with the sentence that says why (from the patch file's rules).
inline juce::String couldNotOpen (const juce::String& name, const juce::String& reason)
{
    return "Error: Could not open file " + name + "\n" + reason + "\n\n";
}
inline juce::String notAPatchFile (const juce::String& name, const juce::String& reason)
{
    return name + " is not a valid patch file.\n" + reason + "\n\n";
}
// A failed write: the message names the file and gives the system's reason.
inline juce::String writeFailed (const juce::Result& failure) { return "Error: " + failure.getErrorMessage() + ".\n\n"; }

// What stops a send, or says it did not arrive.
inline const juce::String outputNotOpen { "Error: the Kelto is connected but its MIDI output could not be opened. Nothing was sent.\n\n" };
inline const juce::String disconnectedWhileSending { "Failed: the Kelto was disconnected; the patch did not reach it.\n\n" };
inline juce::String notSent (const juce::String& reason) { return "Not sent: " + reason + "\n\n"; }
inline const juce::String typeABank { "Type a bank from A to F in the Bank box.\n\n" };
inline const juce::String typeASlot { "Type a slot from 0 to 63 in the Slot box.\n\n" };
inline juce::String notASlot (const juce::String& text)
{
    return "Slot " + text + " is not a slot of the Kelto: type a number from 0 to 63.\n\n";
}
// A name the Kelto stores otherwise than typed (see dumpRules::nameAsStored).
inline juce::String nameChanged (const juce::String& stored)
{
    return "The name goes to the Kelto as \"" + kelto::printable (stored) + "\": its names are at most 16 plain ASCII characters.\n";
}

// Waiting for one patch: a dump of another place, and no answer in time.
inline juce::String passedOver (const patchData& other, const juce::String& askedFor)
{
    return "Passed over a dump of " + bankText (other.bank) + slotText (other.slot) + ": " + askedFor + " was asked for.\n";
}
inline juce::String noAnswer (double seconds) { return "No answer from the Kelto within " + juce::String (seconds) + " s.\n\n"; }

// A patch loaded from a file or fetched: "Loaded patch A05:Bass 1".
inline juce::String loaded (const patchData& patch)
{
    return "Loaded patch " + bankText (patch.bank) + slotText (patch.slot) + ":" + kelto::printable (patch.name) + "\n\n";
}

// One patch of a dump of the whole memory as it comes: "A05 Bass 1".
inline juce::String dumped (const patchData& patch)
{
    return bankText (patch.bank) + slotText (patch.slot) + " " + kelto::printable (patch.name) + "\n\n";
}

// Before a patch is overwritten on the Kelto it is read and kept: "Backed up
// A07 Pluck 1 in /home/me/.config/KeltoUtil/Backups/2026-12-17 14-05-09".
inline juce::String backedUp (const juce::String& placeText, const juce::String& oldName, const juce::String& folder)
{
    return "Backed up " + placeText + " " + kelto::printable (oldName) + " in " + folder + "\n";
}

// A patch written to a file: "Saved A09 Pluck Bright in /home/me/A09 Pluck Bright.syx".
inline juce::String saved (const patchData& patch, const juce::String& path)
{
    return "Saved " + bankText (patch.bank) + slotText (patch.slot) + " " + kelto::printable (patch.name.trimCharactersAtEnd (" ")) + " in "
           + kelto::printable (path) + "\n\n";
}

inline juce::String restoring (int count, const juce::String& folderName)
{
    return "Restoring " + juce::String (count) + " patches from " + folderName + "...\n";
}
} // namespace patchText
