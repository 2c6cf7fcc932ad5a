/*
 * Drives a PatchReader through a read of the whole memory, filing each dump as it arrives and
 * reporting the count at the end. Messages pass through handleSysex() to the reader, which calls
 * back into took() for a dump and finished() when it ends. The reader keeps the received and
 * missing places; this class adds the write failures and the ending. Set send and deviceConnected
 * before start(), which copies them to the reader.
 */
#include "patch/PatchDumpAll.h"

#include <algorithm>

PatchDumpAll::PatchDumpAll (juce::File f, Options o) : folder (std::move (f)), reader ({}, o)
{
    // The dumps are recorded here, with the files they went to.
    reader.archives = false;
    reader.onDump = [this] (int, const juce::MemoryBlock& dump) { took (dump); };
    reader.onFinished = [this] { finished(); };
}

PatchDumpAll::~PatchDumpAll() = default;

void PatchDumpAll::start()
{
    jassert (! started && send != nullptr);
    started = true;
    reader.send = send;
    reader.deviceConnected = deviceConnected;
    reader.start();
}

void PatchDumpAll::cancel()
{
    if (isRunning())
        reader.cancel();
}

void PatchDumpAll::connectionLost()
{
    if (isRunning())
        reader.connectionLost();
}

bool PatchDumpAll::handleSysex (const juce::MemoryBlock& message)
{
    if (! isRunning())
        return false;
    return reader.handleSysex (message);
}

void PatchDumpAll::took (const juce::MemoryBlock& dump)
{
    patchData patch;
    if (patch.parseDump (dump) != patchLoaded)
        return;

    if (onPatch)
        onPatch (patch);

    const auto fileName = patch.getFileName();
    // Recorded before the file is written, so a dump whose write fails has still been recorded.
    // With no folder given, the recorded path is empty.
    archived.record (patch.message, kelto::Place { patch.bank, patch.slot }.index(), archive::How::dumpAll,
                     folder == juce::File() ? juce::String() : folder.getChildFile (fileName).getFullPathName());
    const auto written = write ? write (patch) : patch.writeToFile (folder.getChildFile (fileName));
    // A failed write is counted and reported but does not stop the run.
    if (written.failed())
    {
        ++writeFailures;
        if (onWriteFailed)
            onWriteFailed (fileName, written);
    }
}

void PatchDumpAll::finished()
{
    // Set before onFinished, so that getSummary() or isRunning() called from it sees the final
    // state. A cancel wins if the reader reports a lost device as well.
    ending = reader.wasCancelled() ? Ending::cancelled : reader.lostDevice() ? Ending::deviceLost : Ending::finished;
    if (onFinished)
        onFinished();
}

// Expects ascending indexes: 5, 10, 11, 12 give a single place and one run from 10 to 12. A number
// that is not its predecessor plus one starts a new run.
juce::String PatchDumpAll::placeRanges (const std::vector<int>& places)
{
    const auto text = [] (int place) { return kelto::Place::textOf (place); };

    juce::StringArray runs;
    for (size_t i = 0; i < places.size();)
    {
        size_t j = i;
        while (j + 1 < places.size() && places[j + 1] == places[j] + 1)
            ++j;
        runs.add (j > i ? text (places[i]) + "-" + text (places[j]) : text (places[i]));
        i = j + 1;
    }
    return runs.joinIntoString (", ");
}

juce::String PatchDumpAll::getSummary() const
{
    juce::String text;
    if (ending == Ending::cancelled)
        text << "Dump All cancelled.\n";
    else if (ending == Ending::deviceLost)
        text << "Dump All stopped: the Kelto was disconnected.\n";

    text << "Received " << getReceivedCount() << " of " << kExpected << " patches.\n";

    if (const auto& requestedAgain = reader.getRequestedAgain(); ! requestedAgain.empty())
    {
        int came = 0;
        for (int place : requestedAgain)
            came += (int) reader.getDumps().count (place);
        text << "Requested again one at a time: " << (int) requestedAgain.size() << ", of which " << came << " came.\n";
    }

    if (const auto missing = getMissing(); ! missing.empty())
        text << "Missing: " << placeRanges (missing) << "\n";

    if (writeFailures > 0)
        text << "Files that could not be written: " << writeFailures << "\n";

    return text + "\n";
}
