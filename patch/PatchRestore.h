#pragma once

#include "archive/PatchArchive.h"
#include "patch/DumpFiles.h"
#include "patch/PatchTimes.h"
#include "patch/patchData.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// Puts a folder of patch dumps back into the Kelto, one after the other, in
// bank and slot order, and reads each one back to check that the Kelto stored
// exactly what it was sent. Everything runs on the message thread and nothing
// here knows about windows, so the patch page and the command line share it.
class PatchRestore : private juce::AsyncUpdater,
                     private juce::Timer
{
public:
    // Each read-back's time, and the grace for late ones after the end (PatchTimes.h).
    static constexpr int kDefaultAnswerTimeoutMs = patchTimes::kReadBackAnswerMs;
    static constexpr int kLateAnswerGraceMs = patchTimes::kLateAnswerGraceMs;

    // What a restore sends: a folder's, a bank file's or a library's dumps (see DumpFiles.h).
    using Item = dumpFiles::Item;
    using Plan = dumpFiles::Plan;

    struct Options
    {
        bool verify = true; // read each patch back and compare
        int answerTimeoutMs = kDefaultAnswerTimeoutMs;
        int lateAnswerGraceMs = kLateAnswerGraceMs;
        // What the summary calls the job when it ends early ("Restore cancelled after…").
        juce::String jobName { "Restore" };
        // How the patches sent are recorded in the patch archive.
        archive::How archivedAs = archive::How::restored;
    };

    enum class Outcome
    {
        pending,
        identical,
        differs,
        noAnswer,
        notVerified
    };

    enum class Ending
    {
        running,
        finished,
        cancelled,
        deviceLost
    };

    PatchRestore (Plan plan, Options options);
    ~PatchRestore() override;

    // Sends one message; false when there is no MIDI output to the Kelto or
    // the message could not be sent.
    std::function<bool (const juce::MidiMessage&)> send;
    // Whether the Kelto is still connected through the output the restore
    // started on: false once it has gone, also when it came back since (a
    // re-plugged Kelto is a new connection; what went to the old one is lost).
    // Asked before each patch and after an answer did not come.
    std::function<bool()> deviceConnected;
    // Asked right before each patch goes out: true stops the restore there, as
    // cancel() does. For a stop asked for from another thread (Ctrl-C), which
    // the message loop may not have passed on yet.
    std::function<bool()> stopRequested;
    // Before each patch is sent, with its position in the plan.
    std::function<void (int index)> onPatchStarting;
    // Once, at the end, whatever the ending.
    std::function<void()> onFinished;

    void start();
    // Stops before the next patch; the one on its way is finished first. Called
    // before start, nothing is sent at all.
    void cancel();
    // The Kelto has gone: ends now, as disconnected; a read-back still due
    // counts as not answered.
    void connectionLost();
    // Every System Exclusive message while the restore runs is a read-back,
    // and so is a late answer for a patch that timed out, shortly after the
    // end: returns true when it was taken here. arrivedMs is when the message
    // came in (Time::getMillisecondCounterHiRes): the time after the end is
    // counted to then, not to when the message thread got round to it, which
    // can be seconds later when the window system or anything else holds it up.
    bool handleSysex (const juce::MemoryBlock& message, double arrivedMs);
    bool handleSysex (const juce::MemoryBlock& message)
    {
        return handleSysex (message, juce::Time::getMillisecondCounterHiRes());
    }

    bool isRunning() const { return ending == Ending::running && started; }
    Ending getEnding() const { return ending; }
    const Plan& getPlan() const { return plan; }
    int getTotal() const { return (int) plan.patches.size(); }
    int getSentCount() const { return sentCount; }
    int countOutcome (Outcome o) const;
    Outcome getOutcome (int index) const { return outcomes[(size_t) index]; }

    // Seconds still to go, from the pace so far; negative before the first patch is done.
    double estimateSecondsLeft() const;

    // The closing report for the console.
    juce::String getSummary() const;

private:
    void handleAsyncUpdate() override;
    void timerCallback() override;
    void sendNext();
    void settle (Outcome outcome);
    void finish (Ending how);
    juce::String placeRanges (int from, int to) const;

    Plan plan;
    Options options;
    std::vector<Outcome> outcomes;
    int next = 0;          // the patch to send next
    int sentCount = 0;     // dumps that went out
    bool awaiting = false; // a read-back of plan.patches[next - 1] is due
    bool cancelRequested = false;
    bool started = false;
    Ending ending = Ending::running;
    archive::recorder::Operation archived { options.jobName };
    double startMs = 0.0;
    double finishMs = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchRestore)
};
