#pragma once

#include "firmware/BootloaderLink.h"
#include "firmware/FirmwareImage.h"
#include "firmware/VoiceCardStream.h"

#include <juce_core/juce_core.h>

// The firmware texts the window's console and keltoutil both show, each in this one place.
namespace updaterText
{
// The progress window's title, which is also the console line an update starts,
// and the text that ends that line.
inline const juce::String updating { "Updating..." };
inline const juce::String complete { "Complete.\n\n" };

// A main-board update without the bootloader on the bus.
inline const juce::String connectAndEnterUpdateMode { "Please connect synth and enter update mode.\n" };
inline const juce::String holdB { "Power on while holding down the 'B' button.\n\n" };
inline const juce::String failedToConnect { "Failed to connect.\n\n" };
// The same with why, as BootloaderLink::getFailureDescription() says it.
inline juce::String failedToConnectBecause (const juce::String& why) { return "Failed to connect: " + why + ".\n"; }
// What to do after a connection failed in a way that trying again can cure.
inline const juce::String checkUpdateModeAndRetry {
    "Check that the Kelto is connected and in update mode: power it off, then on again while holding down the "
    "'B' button. Then try again.\n\n" };
// The question that offers to try again (retryButton).
inline const juce::String connectRetryTitle { "Could not connect" };
// After failedToConnect when the system refused access to the bootloader (Linux without the udev rule).
inline const juce::String noPermission {
    "Permission denied: this user may not open the Kelto's bootloader. The udev rule 70-kelto-bootloader.rules, "
    "installed with KeltoUtil's package, gives access to the user logged in at this computer (a local session, "
    "not a remote login). Install the package or that rule, log in locally, then power the Kelto off and on "
    "again in update mode.\n\n" };
// A voice-card update without the Kelto's MIDI output.
inline const juce::String midiOutputError { "\nMIDI Output Error\n" };

// How the user tries a main-board update again, from where each front end
// leaves them: the rest of the texts below are the same for both.
inline const juce::String retryFromTheWindow { "open the file again to retry the update" };
inline const juce::String retryFromTheCommandLine { "run the same keltoutil update command again to retry" };

// How a main-board update that got as far as its transfer ended.
enum class MainBoardEnding
{
    complete,
    stopped,      // asked to stop, between two reports
    disconnected, // the bootloader left the bus: it did not refuse, it went
    failed        // refused, unanswered or wrong; the bootloader is still there
};

inline MainBoardEnding mainBoardEnding (LinkStatus result, BootloaderLink::FailureReason reason, bool bootloaderStillThere)
{
    if (result == LinkStatus::ok)
        return MainBoardEnding::complete;
    if (reason == BootloaderLink::FailureReason::stopped)
        return MainBoardEnding::stopped;
    return bootloaderStillThere ? MainBoardEnding::failed : MainBoardEnding::disconnected;
}

// What ends the "Updating..." line: how the update ended, where the Kelto is
// now and, by wayBack (one of the two above), what to do to try again.
inline juce::String mainBoardOutcome (MainBoardEnding ending, const BootloaderLink& link, const juce::String& wayBack)
{
    const auto again = wayBack.substring (0, 1).toUpperCase() + wayBack.substring (1) + ".\n\n";
    switch (ending)
    {
        case MainBoardEnding::complete:
            return complete;
        case MainBoardEnding::stopped:
            return "Interrupted: " + link.getFailureDescription() + ", between two reports.\n"
                   "The Kelto is still in update mode with an unfinished image. " + again;
        case MainBoardEnding::disconnected:
        {
            // "Still in update mode" would not be true.
            const auto block = link.getFailure().block;
            return "Failed: the Kelto was disconnected during the update"
                   + (block >= 0 ? ", at block " + juce::String (block) : juce::String()) + ".\n"
                   + "Connect it, power it on while holding down the 'B' button and " + wayBack + ".\n\n";
        }
        case MainBoardEnding::failed:
            break;
    }
    return "Failed: " + link.getFailureDescription() + ".\nThe Kelto is still in update mode. " + again;
}

// A voice-card update that did not reach its end message. blocksSent data
// messages of count went out before it stopped.
inline juce::String voiceCardFailed (VoiceCardStream::Ending ending, uint32_t blocksSent, uint32_t count)
{
    const juce::String where = blocksSent == 0 ? "before block 1 of " + juce::String (count)
                                               : "after block " + juce::String (blocksSent) + " of " + juce::String (count);
    const juce::String what = ending == VoiceCardStream::Ending::sendFailed
                                  ? "Failed: the MIDI output to the Kelto stopped taking messages " + where
                                  : "Failed: the Kelto was disconnected " + where;
    return what + ". The voice cards did not get the whole firmware and no end message: "
                  "connect the Kelto and run the update again from the start.\n\n";
}

// A voice-card file whose data messages cannot be delivered whole.
inline juce::String undeliverable (const FirmwareImage& image)
{
    return "This file cannot be sent: its blocks of " + juce::String (image.getBlockSize())
           + " bytes go to the Kelto as MIDI messages of " + juce::String ((juce::int64) VoiceCardStream::dataMessageBytes (image.getBlockSize()))
           + " bytes, more than the " + juce::String ((int) kelto::midiWire::kOutputBufferBytes)
           + " bytes the computer's MIDI output holds at once, and a longer message is dropped there. Nothing will be sent.\n\n";
}

// Whether a loaded image can be sent as it is.
inline bool canSend (const FirmwareImage& image)
{
    return image.getKind() != FirmwareKind::voiceCard || VoiceCardStream::canDeliver (image);
}

inline juce::String hexAddress (uint32_t address) { return "0x" + juce::String::toHexString ((juce::int64) address).toUpperCase(); }

// One line, without its end, for a file whose records do not follow each other (see
// FirmwareImage::misplacedLine); empty for a contiguous one. Such a file is still taken.
inline juce::String notContiguous (const FirmwareImage& image)
{
    if (image.isContiguous())
        return {};
    return "Note: the records are not contiguous from line " + juce::String ((juce::int64) image.misplacedLine)
           + ": the data addressed " + hexAddress (image.misplacedRecordAddress) + " and all after it is placed from "
           + hexAddress (image.misplacedPlacedAt) + ", right after the record before it.";
}

// What "Open File" logs after "Loading file <name>\n", piece by piece.
inline juce::StringArray loadReport (HexReadResult result, const FirmwareImage& image, const juce::String& name)
{
    switch (result)
    {
        case HexReadResult::loaded:
        {
            // A voice-card file whose messages cannot be delivered is refused:
            // its report ends with why, on the line after the checksum.
            const bool deliverable = canSend (image);
            juce::StringArray pieces { image.getKind() == FirmwareKind::voiceCard ? "Kelto voice card firmware" : "Kelto main board firmware",
                                       " v" + juce::String (image.getVersionMajor()) + "." + juce::String (image.getVersionMinor()),
                                       " (CRC: 0x" + image.getChecksumText() + (deliverable ? ")\n\n" : ")\n") };
            if (! deliverable)
                pieces.add (undeliverable (image));
            if (! image.isContiguous())
                pieces.add (notContiguous (image) + "\n\n");
            return pieces;
        }
        case HexReadResult::noData:
            return { "No address within range in file: " + name
                     + ".  Verify the correct firmware image was specified and is designed for your device.\n\n" };
        case HexReadResult::badLine:
            return { "Error in file " + name + "\n\n" };
        case HexReadResult::noHeader:
        case HexReadResult::badHeader: // a header the updaters could not use safely: as good as none
            return { "Not a valid Kelto firmware file. \n\n" };
    }
    return {};
}

// The question asked before an update starts, and its answer.
inline const juce::String confirmTitle { "Update Firmware" };
inline const juce::String confirmButton { "Update" };
inline const juce::String doNotSwitchOff { "Do not switch the Kelto off or unplug it until the update has finished." };
inline juce::String confirmMessage (const FirmwareImage& image, const juce::String& fileName)
{
    const bool voiceCard = image.getKind() == FirmwareKind::voiceCard;
    juce::String text;
    text << "Update the Kelto's " << (voiceCard ? "voice card" : "main board") << " firmware from " << fileName << "?\n\n"
         << (voiceCard ? "Kelto voice card firmware" : "Kelto main board firmware") << " v" << juce::String (image.getVersionMajor())
         << "." << juce::String (image.getVersionMinor()) << " (CRC: 0x" << image.getChecksumText() << ")\n\n";
    if (! image.isContiguous())
        text << notContiguous (image) << "\n\n";
    text << doNotSwitchOff;
    return text;
}
// The image in one line, for the journal: kind, version and checksum, and the file.
inline juce::String imageLine (const FirmwareImage& image, const juce::String& fileName)
{
    return (image.getKind() == FirmwareKind::voiceCard ? "Kelto voice card firmware v" : "Kelto main board firmware v")
           + juce::String (image.getVersionMajor()) + "." + juce::String (image.getVersionMinor()) + " (CRC: 0x"
           + image.getChecksumText() + ") from " + fileName;
}

inline const juce::String notStarted { "Update not started.\n\n" };

// The progress windows' status line while block index (0-based) of count is on its way.
inline juce::String blockProgress (uint32_t index, uint32_t count, juce::String timeLeft)
{
    auto text = "Block " + juce::String (index + 1) + " of " + juce::String (count);
    if (timeLeft.isNotEmpty())
        text << ", about " << timeLeft << " left";
    return text;
}

// After a main-board transfer failed in a way that trying again can cure.
inline const juce::String retryTitle { "Update failed" };
inline const juce::String retryButton { "Retry" };
inline juce::String retryMessage (const juce::String& description)
{
    return "Failed: " + description + ".\n\nThe Kelto is still in update mode. " + doNotSwitchOff;
}

inline juce::String loadingFile (const juce::String& name) { return "Loading file " + name + "\n"; }
} // namespace updaterText
