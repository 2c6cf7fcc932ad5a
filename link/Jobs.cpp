/*
 * Fits each kind of exchange with the Kelto to the LinkJob interface. KeltoLink::start() calls
 * begin(), incoming System Exclusive goes to handleSysex(), and ended() makes the link let go of
 * the job. FetchJob keeps its own small state machine; the read, dump, restore and send jobs wire
 * and start a work object and translate how it ended into an Outcome. VoiceCardJob differs: its
 * begin() does nothing, and the front end calls run() on a separate thread, then finish() on the
 * message thread.
 */
#include "link/Jobs.h"

#include "archive/PatchArchive.h"
#include "firmware/UpdaterTexts.h"
#include "patch/DumpRules.h"
#include "patch/PatchTexts.h"

namespace kelto
{
//==============================================================================
FetchJob::FetchJob (int bankIndex, int slotNumber, double answerSeconds)
    : LinkJob ("Load from Synth"), bank (bankIndex), slot (slotNumber), seconds (answerSeconds)
{
}

FetchJob::~FetchJob() { stopTimer(); }

void FetchJob::begin()
{
    // A refused send ends the job at once, so it can be over, with onEnded called, before
    // KeltoLink::start() returns.
    if (! send (makePatchRequest (bankText (bank), slotText (slot))))
    {
        finish (Result::disconnected);
        return;
    }
    startTimer (juce::jmax (1, (int) (seconds * 1000.0)));
}

bool FetchJob::handleSysex (const juce::MemoryBlock& message, double)
{
    if (result != Result::waiting)
        return false;
    patchData answer;
    if (answer.parseDump (message) != patchLoaded)
    {
        finish (Result::invalid);
        return true;
    }
    // Only a dump of the place asked for is the answer.
    if (! dumpRules::isFor (answer, bank, slot))
    {
        if (onPassedOver)
            onPassedOver (answer);
        // Returning true claims the message, so the link does not report it as unasked. The timer
        // is not restarted: dumps of other places do not lengthen the wait.
        return true;
    }
    // Set before finish(), which leads to onEnded: a front end may read getPatch() there.
    patch = answer;
    archive::recorder::Operation ("Fetch").record (patch.message, kelto::Place { patch.bank, patch.slot }.index(), archive::How::fetched);
    finish (Result::loaded);
    return true;
}

void FetchJob::timerCallback()
{
    stopTimer();
    // The Kelto may have gone since the link last checked, so the connection is asked again; only
    // silence from a connected one is noAnswer.
    finish (connected() ? Result::noAnswer : Result::disconnected);
}

// Every way out passes through here and the first one wins: a cancel after the patch has loaded
// changes nothing. The result is set before ended(), because the link may call getOutcome() from
// there.
void FetchJob::finish (Result how)
{
    if (result != Result::waiting)
        return;
    stopTimer();
    result = how;
    ended();
}

juce::String FetchJob::getSummary() const
{
    switch (result)
    {
        case Result::loaded: return patchText::loaded (patch);
        case Result::invalid: return patchText::invalidData;
        case Result::noAnswer: return patchText::noAnswer (seconds);
        case Result::disconnected: return patchText::disconnectedWhileSending;
        case Result::cancelled:
        case Result::waiting: break;
    }
    return {};
}

LinkJob::Outcome FetchJob::getOutcome() const
{
    switch (result)
    {
        case Result::waiting: return Outcome::running;
        case Result::loaded: return Outcome::done;
        case Result::invalid:
        case Result::noAnswer: return Outcome::failed;
        case Result::cancelled: return Outcome::cancelled;
        case Result::disconnected: break;
    }
    return Outcome::disconnected;
}

//==============================================================================
ReadJob::ReadJob (juce::String name, std::vector<int> places, PatchReader::Options options, bool wholeRequestFirst)
    : LinkJob (std::move (name)), reader (std::move (places), options, wholeRequestFirst)
{
}

ReadJob::ReadJob (juce::String name, std::vector<int> places, int answerTimeoutMs, bool wholeRequestFirst)
    : LinkJob (std::move (name)), reader (std::move (places), answerTimeoutMs, wholeRequestFirst)
{
}

void ReadJob::begin()
{
    wire (reader);
    reader.start();
}

juce::String ReadJob::getSummary() const
{
    return getName() + ": " + juce::String (reader.getDone()) + " of " + juce::String (reader.getTotal()) + " patches read.\n";
}

LinkJob::Outcome ReadJob::getOutcome() const
{
    // The order matters: a cancelled or disconnected read can have missing places too, and must
    // not be reported as failed. A read that ran to its end fails if even one place is missing.
    if (reader.isRunning())
        return Outcome::running;
    if (reader.wasCancelled())
        return Outcome::cancelled;
    if (reader.lostDevice())
        return Outcome::disconnected;
    return reader.missing().empty() ? Outcome::done : Outcome::failed;
}

//==============================================================================
DumpAllJob::DumpAllJob (juce::File folder, PatchDumpAll::Options options) : LinkJob ("Dump All"), dump (std::move (folder), options) {}

void DumpAllJob::begin()
{
    wire (dump);
    dump.start();
}

LinkJob::Outcome DumpAllJob::getOutcome() const
{
    switch (dump.getEnding())
    {
        case PatchDumpAll::Ending::running: return Outcome::running;
        case PatchDumpAll::Ending::cancelled: return Outcome::cancelled;
        case PatchDumpAll::Ending::deviceLost: return Outcome::disconnected;
        case PatchDumpAll::Ending::finished: break;
    }
    // Reaching the end is not enough: a missing patch or a file that could not be written makes
    // the job failed.
    return dump.getMissing().empty() && dump.getWriteFailures() == 0 ? Outcome::done : Outcome::failed;
}

//==============================================================================
RestoreJob::RestoreJob (juce::String name, PatchRestore::Plan plan, PatchRestore::Options options)
    : LinkJob (std::move (name)), restore (std::move (plan), options)
{
}

void RestoreJob::begin()
{
    wire (restore);
    restore.start();
}

double RestoreJob::getProgress() const
{
    // The cast keeps the fraction, so 3 of 4 gives 0.75 and not 0; an empty plan gives 0 without
    // dividing by zero.
    return restore.getTotal() > 0 ? (double) restore.getSentCount() / restore.getTotal() : 0.0;
}

LinkJob::Outcome RestoreJob::outcomeOf (const PatchRestore& r)
{
    switch (r.getEnding())
    {
        case PatchRestore::Ending::running: return Outcome::running;
        case PatchRestore::Ending::cancelled: return Outcome::cancelled;
        case PatchRestore::Ending::deviceLost: return Outcome::disconnected;
        case PatchRestore::Ending::finished: break;
    }
    // A single patch that differs or gave no answer fails the whole restore; other outcomes do not
    // count against it.
    return r.countOutcome (PatchRestore::Outcome::differs) + r.countOutcome (PatchRestore::Outcome::noAnswer) == 0 ? Outcome::done
                                                                                                                   : Outcome::failed;
}

LinkJob::Outcome RestoreJob::getOutcome() const { return isRunning() ? Outcome::running : outcomeOf (restore); }

//==============================================================================
SendJob::SendJob (juce::String name, std::map<int, juce::MemoryBlock> dumps, juce::File backupRoot, PatchRestore::Options options)
    : LinkJob (std::move (name)), sender (std::move (dumps), std::move (backupRoot), options)
{
}

SendJob::SendJob (juce::String name, PatchRestore::Plan plan, juce::File backupRoot, PatchRestore::Options options)
    : LinkJob (std::move (name)), sender (std::move (plan), std::move (backupRoot), options)
{
}

void SendJob::begin()
{
    wire (sender);
    sender.start();
}

LinkJob::Outcome SendJob::getOutcome() const
{
    // A declined send counts as cancelled. Even sent is not yet success: the restore inside then
    // decides, so patches that differ still make the job failed. getRestore() is dereferenced in
    // that case alone.
    switch (sender.getEnding())
    {
        case PatchSend::Ending::running: return Outcome::running;
        case PatchSend::Ending::declined:
        case PatchSend::Ending::cancelled: return Outcome::cancelled;
        case PatchSend::Ending::notConnected: return Outcome::disconnected;
        case PatchSend::Ending::notRead:
        case PatchSend::Ending::backupFailed: return Outcome::failed;
        case PatchSend::Ending::sent: break;
    }
    return RestoreJob::outcomeOf (*sender.getRestore());
}

//==============================================================================
VoiceCardJob::VoiceCardJob (const FirmwareImage& i) : LinkJob ("the voice-card update"), image (i), stream (output, i) {}

VoiceCardJob::~VoiceCardJob() = default;

// Blocks the calling thread until the stream ends. cancel() only sets the atomic stopRequested,
// which takes effect when the stream next calls shouldStop().
bool VoiceCardJob::run (VoiceCardStream::Host& host)
{
    // The front end's host, stopped by a cancel too.
    struct Stoppable final : VoiceCardStream::Host
    {
        Stoppable (VoiceCardStream::Host& h, std::atomic<bool>& s) : inner (h), stop (s) {}
        void blockStarting (uint32_t index, uint32_t count) override { inner.blockStarting (index, count); }
        void waitMs (int ms) override { inner.waitMs (ms); }
        bool shouldStop() override { return stop || inner.shouldStop(); }
        VoiceCardStream::Host& inner;
        std::atomic<bool>& stop;
    } stoppable (host, stopRequested);
    const bool completed = stream.run (stoppable);
    // Set only after the stream has returned: until then getOutcome() reports running and does not
    // read the ending while this thread may change it. finish() must come later, since the link
    // may ask for the outcome there.
    ran = true;
    return completed;
}

juce::String VoiceCardJob::getSummary() const
{
    if (stream.getEnding() == VoiceCardStream::Ending::completed)
        return updaterText::complete;
    // The image is held by reference and read again here, so it must outlive the job and not just
    // run().
    return updaterText::voiceCardFailed (stream.getEnding(), stream.getBlocksSent(), VoiceCardStream::blockCount (image));
}

LinkJob::Outcome VoiceCardJob::getOutcome() const
{
    if (! ran)
        return Outcome::running;
    switch (stream.getEnding())
    {
        case VoiceCardStream::Ending::completed: return Outcome::done;
        case VoiceCardStream::Ending::stopped: return Outcome::cancelled;
        case VoiceCardStream::Ending::disconnected: return Outcome::disconnected;
        case VoiceCardStream::Ending::sendFailed: break;
    }
    return Outcome::failed;
}
} // namespace kelto
