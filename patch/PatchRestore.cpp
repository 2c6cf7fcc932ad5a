/*
 * Sends the plan's patches one after another and, when verifying, asks for each one back and
 * compares the bytes. handleAsyncUpdate() sends one patch through sendNext(); settle(), reached
 * from an answer, a timeout or directly when not verifying, notes the outcome and triggers the
 * next turn. next is advanced as soon as a patch is out, so the patch being waited for is at next
 * - 1. A run ends through finish(), whatever the reason.
 */
#include "patch/PatchRestore.h"

#include "common/InputFile.h"
#include "common/Printable.h"
#include "common/SafeFile.h"
#include "patch/DumpRules.h"

#include <algorithm>
#include <map>

namespace
{
bool sameBytes (const juce::MidiMessage& a, const juce::MemoryBlock& b)
{
    return (size_t) a.getRawDataSize() == b.getSize() && std::memcmp (a.getRawData(), b.getData(), b.getSize()) == 0;
}

juce::String joined (const juce::StringArray& items) { return items.joinIntoString (", "); }
} // namespace

//==============================================================================
PatchRestore::PatchRestore (Plan p, Options o)
    : plan (std::move (p)), options (o), outcomes (plan.patches.size(), Outcome::pending)
{
}

PatchRestore::~PatchRestore()
{
    // A timer or update still due must not call into an object that is being destroyed.
    stopTimer();
    cancelPendingUpdate();
}

void PatchRestore::start()
{
    jassert (! started && send != nullptr);
    started = true;
    startMs = juce::Time::getMillisecondCounterHiRes();
    triggerAsyncUpdate();
}

void PatchRestore::cancel()
{
    // Only a flag: a patch already out still gets its answer or timeout, and the stop takes effect
    // at the next check in handleAsyncUpdate() or sendNext().
    cancelRequested = true;
}

void PatchRestore::connectionLost()
{
    if (! isRunning())
        return;
    // The patch under way went out but can no longer be answered, so it becomes noAnswer instead
    // of staying pending.
    if (awaiting)
    {
        awaiting = false;
        outcomes[(size_t) next - 1] = Outcome::noAnswer;
    }
    finish (Ending::deviceLost);
}

int PatchRestore::countOutcome (Outcome o) const
{
    return (int) std::count (outcomes.begin(), outcomes.end(), o);
}

// Each patch in its own turn of the message loop, so the window stays alive
// and a Cancel can come in between two patches.
void PatchRestore::handleAsyncUpdate()
{
    if (ending != Ending::running)
        return;

    if (cancelRequested || (stopRequested && stopRequested()))
        finish (Ending::cancelled);
    else if (next >= getTotal())
        finish (Ending::finished);
    else
        sendNext();
}

void PatchRestore::sendNext()
{
    const auto& item = plan.patches[(size_t) next];

    if (deviceConnected && ! deviceConnected())
    {
        finish (Ending::deviceLost);
        return;
    }

    if (onPatchStarting)
        onPatchStarting (next);

    // The last moment a stop can keep this patch from going out.
    if (cancelRequested || (stopRequested && stopRequested()))
    {
        finish (Ending::cancelled);
        return;
    }

    // On failure next and sentCount have not advanced, so the summary lists this patch as not
    // sent.
    if (! send (item.framed))
    {
        finish (Ending::deviceLost);
        return;
    }

    ++next;
    ++sentCount;
    archived.record (item.patch.message, item.place(), options.archivedAs, item.file.getFullPathName());

    if (! options.verify)
    {
        settle (Outcome::notVerified);
        return;
    }

    // Set before the request goes out: an answer handled while send() is still running would
    // otherwise be dropped as a stray.
    awaiting = true;
    startTimer (options.answerTimeoutMs);

    if (! send (makePatchRequest (bankText (item.patch.bank), slotText (item.patch.slot))))
    {
        awaiting = false;
        stopTimer();
        finish (Ending::deviceLost);
    }
}

bool PatchRestore::handleSysex (const juce::MemoryBlock& message, double arrivedMs)
{
    if (! isRunning())
    {
        // For a while after the end, an answer for a patch marked noAnswer is still claimed, but
        // its outcome stays as reported. arrivedMs must come from the same clock as finishMs. With
        // a grace of 500 ms, an answer 600 ms after the end is refused.
        if (! started || ending == Ending::running || arrivedMs - finishMs > options.lateAnswerGraceMs)
            return false;

        patchData answer;
        if (answer.parseDump (message) != patchLoaded)
            return false;

        for (size_t i = 0; i < outcomes.size(); ++i)
            if (outcomes[i] == Outcome::noAnswer && plan.patches[i].patch.bank == answer.bank
                && plan.patches[i].patch.slot == answer.slot)
                return true;

        return false;
    }

    // Anything else is a stray (a late answer to an earlier request, or
    // something the Kelto sent on its own); it is taken and not shown.
    if (! awaiting)
        return true;

    const auto& item = plan.patches[(size_t) next - 1];
    patchData answer;
    // A dump for another place is swallowed without ending the wait; the timer keeps running for
    // the right one.
    if (answer.parseDump (message) != patchLoaded || answer.bank != item.patch.bank || answer.slot != item.patch.slot)
        return true;

    archived.record (message, item.place(), archive::How::readBack);
    // Compared with the whole message as sent, not with decoded fields, so a single differing byte
    // counts.
    settle (sameBytes (item.framed, message) ? Outcome::identical : Outcome::differs);
    return true;
}

void PatchRestore::timerCallback()
{
    // A JUCE timer repeats until stopped; this makes it fire once per patch.
    stopTimer();
    if (! awaiting)
        return;

    // Silence can mean two things: a device that is gone ends the run, while one still there costs
    // only this patch.
    if (deviceConnected && ! deviceConnected())
    {
        awaiting = false;
        outcomes[(size_t) next - 1] = Outcome::noAnswer;
        finish (Ending::deviceLost);
        return;
    }

    settle (Outcome::noAnswer);
}

void PatchRestore::settle (Outcome outcome)
{
    awaiting = false;
    stopTimer();
    outcomes[(size_t) next - 1] = outcome;
    triggerAsyncUpdate();
}

void PatchRestore::finish (Ending how)
{
    // State first, callback last: onFinished sees the final ending, and no timer or update queued
    // earlier can carry the run on.
    ending = how;
    finishMs = juce::Time::getMillisecondCounterHiRes();
    stopTimer();
    cancelPendingUpdate();
    if (onFinished)
        onFinished();
}

double PatchRestore::estimateSecondsLeft() const
{
    // Any outcome but pending counts as done. With 10 of 40 patches settled in 20 s, each took 2 s
    // and the 30 left need 60 s. Before the first one settles there is no rate, hence -1.
    const int done = (int) (outcomes.size() - (size_t) countOutcome (Outcome::pending));
    if (done <= 0)
        return -1.0;

    const double elapsed = (juce::Time::getMillisecondCounterHiRes() - startMs) / 1000.0;
    return elapsed / done * (getTotal() - done);
}

// The places of plan.patches[from, to) in runs: "A00-A63, B02, B05-C10".
juce::String PatchRestore::placeRanges (int from, int to) const
{
    juce::StringArray runs;
    int i = from;
    while (i < to)
    {
        // Runs follow the plan's order without sorting: places 5, 6, 7, 3 give a run from 5 to 7,
        // then 3 alone.
        int j = i;
        while (j + 1 < to && plan.patches[(size_t) j + 1].place() == plan.patches[(size_t) j].place() + 1)
            ++j;
        auto run = plan.patches[(size_t) i].placeText();
        if (j > i)
            run << "-" << plan.patches[(size_t) j].placeText();
        runs.add (run);
        i = j + 1;
    }
    return joined (runs);
}

juce::String PatchRestore::getSummary() const
{
    juce::String text;
    const int total = getTotal();

    if (ending == Ending::cancelled)
        text << options.jobName << " cancelled after " << sentCount << " of " << total << " patches.\n";
    else if (ending == Ending::deviceLost)
        text << options.jobName << " stopped: the Kelto was disconnected after " << sentCount << " of " << total << " patches.\n";

    if (options.verify)
        text << sentCount << " restored, " << countOutcome (Outcome::identical) << " identical.\n";
    else
        text << sentCount << " sent, not read back.\n";

    auto listOutcome = [this] (Outcome o)
    {
        juce::StringArray items;
        for (size_t i = 0; i < outcomes.size(); ++i)
            if (outcomes[i] == o)
                items.add (plan.patches[i].describe());
        return items;
    };

    if (const auto differs = listOutcome (Outcome::differs); ! differs.isEmpty())
        text << "Read back different: " << joined (differs) << "\n";
    if (const auto late = listOutcome (Outcome::noAnswer); ! late.isEmpty())
        text << "No answer in time: " << joined (late) << "\n";

    if (ending != Ending::finished)
    {
        // Patches go out in plan order, so sentCount splits the plan: indexes below it were sent,
        // the rest were not.
        if (sentCount > 0)
            text << "Sent: " << placeRanges (0, sentCount) << "\n";
        if (sentCount < total)
            text << "Not sent: " << placeRanges (sentCount, total) << "\n";
    }

    if (! plan.skipped.isEmpty())
        text << "Skipped, not a patch dump: " << joined (plan.skipped) << "\n";
    if (! plan.unreadable.isEmpty())
        text << "Skipped, unreadable: " << joined (plan.unreadable) << "\n";
    text << dumpFiles::bankFilesLeftOut (plan);

    return text + "\n";
}
