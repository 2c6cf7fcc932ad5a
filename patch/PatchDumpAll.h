#pragma once

#include "archive/PatchArchive.h"
#include "patch/patchData.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <set>
#include <vector>

// Fetches every patch of the Kelto into a folder: the all-patches request, then
// each dump as it comes, written to its own file; once no dump has come for the
// quiet time, each patch that did not arrive is asked for again, one at a time,
// a bounded number of times. It ends with a count of what came against the
// patches the Kelto holds, so a backup that is not whole says so. Runs on the
// message thread and knows nothing of windows: the patch page and the command
// line share it.
class PatchDumpAll : private juce::Timer
{
public:
    static constexpr int kBanks = 6;
    static constexpr int kSlots = 64;
    static constexpr int kExpected = kBanks * kSlots;

    struct Options
    {
        int quietMs = 2000;         // the dumps are over once none came for this long
        int answerTimeoutMs = 2000; // wait for each patch asked for again
        int tries = 3;              // requests for each missing patch
    };

    enum class Ending
    {
        running,
        finished,
        cancelled,
        deviceLost
    };

    PatchDumpAll (juce::File folder, Options options);
    ~PatchDumpAll() override;

    // Sends one message; false when there is no MIDI output to the Kelto or it failed.
    std::function<bool (const juce::MidiMessage&)> send;
    // Each valid dump, before its file is written.
    std::function<void (const patchData&)> onPatch;
    // Writes one patch's file; by default into the folder under the patch's
    // file name. keltoutil writes by the folder's path as the system gave it.
    std::function<juce::Result (const patchData&)> write;
    // A dump whose file could not be written, with the file's name and why.
    std::function<void (const juce::String& fileName, const juce::Result& failure)> onWriteFailed;
    // Once, at the end, whatever the ending.
    std::function<void()> onFinished;

    void start();
    // Ends at once; nothing more is asked for.
    void cancel();

    // Every System Exclusive message while it runs: true when it was a patch
    // dump and was taken here. Anything else is left to the caller.
    bool handleSysex (const juce::MemoryBlock& message);

    bool isRunning() const { return started && ending == Ending::running; }
    Ending getEnding() const { return ending; }
    int getReceivedCount() const { return (int) received.size(); }
    int getWriteFailures() const { return writeFailures; }
    int getRequestedAgainCount() const { return (int) requestedAgain.size(); }
    // Places (bank * 64 + slot) that never came, in order.
    std::vector<int> getMissing() const;

    // The closing report for the console: "Received 380 of 384 patches." and,
    // when it applies, what was asked for again and what is missing.
    juce::String getSummary() const;

    // "A05, B10-B12"
    static juce::String placeRanges (const std::vector<int>& places);

private:
    void timerCallback() override;
    void askForNextMissing();
    void finish (Ending how);

    juce::File folder;
    Options options;
    std::set<int> received, requestedAgain;
    archive::recorder::Operation archived { "Dump All" };
    std::vector<int> retryQueue; // places still to ask for, in order
    int awaitedPlace = -1;       // the place asked for again just now
    int triesOfAwaited = 0;
    int writeFailures = 0;
    bool started = false, retrying = false;
    Ending ending = Ending::running;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchDumpAll)
};
