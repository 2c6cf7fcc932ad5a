#pragma once

#include "archive/PatchArchive.h"
#include "patch/LibraryExchange.h"
#include "patch/patchData.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <set>
#include <vector>

// Fetches every patch of the Kelto into a folder: the whole-memory read
// (PatchReader: the all-patches request, then each patch that did not arrive
// asked for again, a bounded number of times) with each dump written to its
// own file as it comes. It ends with a count of what came against the patches
// the Kelto holds, so a backup that is not whole says so. Runs on the message
// thread and knows nothing of windows: the patch page and the command line
// share it.
class PatchDumpAll
{
public:
    static constexpr int kExpected = kelto::Place::kCount;

    using Options = PatchReader::Options;

    enum class Ending
    {
        running,
        finished,
        cancelled,
        deviceLost
    };

    PatchDumpAll (juce::File folder, Options options);
    ~PatchDumpAll();

    // Sends one message; false when there is no MIDI output to the Kelto or it failed.
    std::function<bool (const juce::MidiMessage&)> send;
    // Asked when an answer did not come in time; unset, the Kelto is taken to be there.
    std::function<bool()> deviceConnected;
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
    // The Kelto has gone: ends now.
    void connectionLost();

    // Every System Exclusive message while it runs: true when it was taken
    // here (anything while it runs; a dump of one of the Kelto's places is
    // written).
    bool handleSysex (const juce::MemoryBlock& message);

    bool isRunning() const { return started && ending == Ending::running; }
    Ending getEnding() const { return ending; }
    int getReceivedCount() const { return reader.getDone(); }
    int getWriteFailures() const { return writeFailures; }
    int getRequestedAgainCount() const { return (int) reader.getRequestedAgain().size(); }
    // Places (their index, kelto::Place) that never came, in order.
    std::vector<int> getMissing() const { return reader.missing(); }

    // The closing report for the console: "Received 380 of 384 patches." and,
    // when it applies, what was asked for again and what is missing.
    juce::String getSummary() const;

    // "A05, B10-B12"
    static juce::String placeRanges (const std::vector<int>& places);

private:
    void took (const juce::MemoryBlock& dump);
    void finished();

    juce::File folder;
    PatchReader reader;
    archive::recorder::Operation archived { "Dump All" };
    int writeFailures = 0;
    bool started = false;
    Ending ending = Ending::running;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchDumpAll)
};
