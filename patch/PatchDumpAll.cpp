#include "patch/PatchDumpAll.h"

#include <algorithm>

PatchDumpAll::PatchDumpAll (juce::File f, Options o) : folder (std::move (f)), options (o) {}

PatchDumpAll::~PatchDumpAll()
{
    stopTimer();
}

void PatchDumpAll::start()
{
    jassert (! started && send != nullptr);
    started = true;

    if (! send (makeAllPatchesRequest()))
    {
        finish (Ending::deviceLost);
        return;
    }
    startTimer (options.quietMs);
}

void PatchDumpAll::cancel()
{
    if (isRunning())
        finish (Ending::cancelled);
}

bool PatchDumpAll::handleSysex (const juce::MemoryBlock& message)
{
    if (! isRunning())
        return false;

    patchData patch;
    if (patch.parseDump (message) != patchLoaded)
        return false;

    const int place = patch.bank * kSlots + patch.slot;
    if (patch.bank < kBanks && patch.slot < kSlots)
        received.insert (place);

    if (onPatch)
        onPatch (patch);

    const auto fileName = patch.getFileName();
    archived.record (patch.message, received.count (place) != 0 ? place : -1, archive::How::dumpAll, folder == juce::File() ? juce::String() : folder.getChildFile (fileName).getFullPathName());
    const auto written = write ? write (patch) : patch.writeToFile (folder.getChildFile (fileName));
    if (written.failed())
    {
        ++writeFailures;
        if (onWriteFailed)
            onWriteFailed (fileName, written);
    }

    if (! retrying)
        startTimer (options.quietMs); // the quiet time starts again with every dump
    else if (place == awaitedPlace)
        askForNextMissing();

    return true;
}

void PatchDumpAll::timerCallback()
{
    if (! isRunning())
    {
        stopTimer();
        return;
    }

    if (! retrying)
    {
        // The bulk of the dumps is over. Nothing at all means a Kelto that does
        // not answer: asking for 384 patches one by one would not change that.
        retrying = true;
        if (received.empty())
        {
            finish (Ending::finished);
            return;
        }
        retryQueue = getMissing();
        std::reverse (retryQueue.begin(), retryQueue.end()); // taken from the back
        askForNextMissing();
        return;
    }

    // The patch asked for did not come in time.
    if (triesOfAwaited < options.tries)
    {
        ++triesOfAwaited;
        if (! send (makePatchRequest (bankText (awaitedPlace / kSlots), slotText (awaitedPlace % kSlots))))
            finish (Ending::deviceLost);
        return;
    }

    askForNextMissing();
}

void PatchDumpAll::askForNextMissing()
{
    while (! retryQueue.empty() && received.count (retryQueue.back()) != 0)
        retryQueue.pop_back();

    if (retryQueue.empty())
    {
        finish (Ending::finished);
        return;
    }

    awaitedPlace = retryQueue.back();
    retryQueue.pop_back();
    triesOfAwaited = 1;
    requestedAgain.insert (awaitedPlace);
    startTimer (options.answerTimeoutMs);

    if (! send (makePatchRequest (bankText (awaitedPlace / kSlots), slotText (awaitedPlace % kSlots))))
        finish (Ending::deviceLost);
}

void PatchDumpAll::finish (Ending how)
{
    stopTimer();
    ending = how;
    if (onFinished)
        onFinished();
}

std::vector<int> PatchDumpAll::getMissing() const
{
    std::vector<int> missing;
    for (int place = 0; place < kExpected; ++place)
        if (received.count (place) == 0)
            missing.push_back (place);
    return missing;
}

juce::String PatchDumpAll::placeRanges (const std::vector<int>& places)
{
    const auto text = [] (int place) { return bankText (place / kSlots) + slotText (place % kSlots); };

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

    if (! requestedAgain.empty())
    {
        int came = 0;
        for (int place : requestedAgain)
            came += (int) received.count (place);
        text << "Requested again one at a time: " << (int) requestedAgain.size() << ", of which " << came << " came.\n";
    }

    if (const auto missing = getMissing(); ! missing.empty())
        text << "Missing: " << placeRanges (missing) << "\n";

    if (writeFailures > 0)
        text << "Files that could not be written: " << writeFailures << "\n";

    return text + "\n";
}
