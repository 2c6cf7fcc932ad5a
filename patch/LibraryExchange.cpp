#include "patch/LibraryExchange.h"

#include "patch/PatchBackup.h"
#include "patch/PatchLibrary.h"

#include <algorithm>

PatchReader::PatchReader (std::vector<int> places, Options o, bool wholeRequestFirst)
    : wanted (std::move (places)), options (o)
{
    whole = wanted.empty() || wholeRequestFirst;
    wasWhole = whole;
    if (wanted.empty())
        for (int p = 0; p < PatchLibrary::kPlaces; ++p)
            wanted.push_back (p);
    for (int p : wanted)
        if (p >= 0 && p < PatchLibrary::kPlaces)
            isWanted[(size_t) p] = true;
    if (wanted.size() == (size_t) PatchLibrary::kPlaces)
        archived = archive::recorder::Operation ("Read All");
}

PatchReader::PatchReader (std::vector<int> places, int answerTimeoutMs, bool wholeRequestFirst)
    : PatchReader (std::move (places), Options { answerTimeoutMs, answerTimeoutMs, Options().tries }, wholeRequestFirst)
{
}

PatchReader::~PatchReader() { stopTimer(); }

void PatchReader::start()
{
    jassert (send != nullptr);
    running = true;
    if (whole)
    {
        if (! send (makeAllPatchesRequest()))
        {
            deviceLost = true;
            finish();
            return;
        }
        startTimer (options.quietMs);
    }
    else
    {
        queue.assign (wanted.rbegin(), wanted.rend());
        askNext();
    }
}

void PatchReader::cancel()
{
    if (! running)
        return;
    cancelled = true;
    finish();
}

void PatchReader::connectionLost()
{
    if (! running)
        return;
    deviceLost = true;
    finish();
}

std::vector<int> PatchReader::missing() const
{
    std::vector<int> m;
    for (int p : wanted)
        if (got.count (p) == 0)
            m.push_back (p);
    return m;
}

bool PatchReader::handleSysex (const juce::MemoryBlock& message)
{
    if (! running)
        return false;
    const auto place = PatchLibrary::placeOfDump (message);
    if (! place.has_value() || *place < 0 || *place >= PatchLibrary::kPlaces || ! isWanted[(size_t) *place])
    {
        if (whole && place.has_value())
            startTimer (options.quietMs); // the whole-memory answer is still coming
        return true; // not one of ours: taken, not shown
    }

    got[*place] = message;
    if (archives)
        archived.record (message, *place, wanted.size() == (size_t) PatchLibrary::kPlaces ? archive::How::readAll : archive::How::fetched);
    if (onDump)
        onDump (*place, message);
    if (! running)
        return true; // the owner stopped it from onDump
    if (onProgress)
        onProgress (getDone(), getTotal());

    if (whole)
    {
        // The answer is over only once the Kelto has been quiet, also after
        // every wanted place came: a dump still on its way (sent twice, or
        // answering an earlier request) is taken here, not shown elsewhere.
        startTimer (options.quietMs);
    }
    else if (*place == asked)
    {
        askNext();
    }
    return true;
}

void PatchReader::timerCallback()
{
    stopTimer();
    if (! running)
        return;
    if (deviceConnected != nullptr && ! deviceConnected())
    {
        deviceLost = true;
        finish();
        return;
    }
    if (whole)
    {
        // The whole-memory answer is over. Nothing at all means a Kelto that
        // does not answer: asking for each place would not change that.
        whole = false;
        if (got.empty())
        {
            finish();
            return;
        }
        auto rest = missing();
        queue.assign (rest.rbegin(), rest.rend());
        askNext();
        return;
    }

    // The place asked for did not come in time.
    if (asked >= 0 && triesOfAsked < options.tries)
    {
        ++triesOfAsked;
        if (! ask (asked))
            return;
        startTimer (options.answerTimeoutMs);
        return;
    }
    askNext();
}

bool PatchReader::ask (int place)
{
    if (send (makePatchRequest (kelto::Place::at (place).bankLetter(), slotText (kelto::Place::at (place).slot))))
        return true;
    deviceLost = true;
    finish();
    return false;
}

void PatchReader::askNext()
{
    stopTimer();
    if (! running)
        return;
    // Places that came meanwhile (a late answer) are not asked for again.
    while (! queue.empty() && got.count (queue.back()) != 0)
        queue.pop_back();
    if (queue.empty())
    {
        finish();
        return;
    }
    asked = queue.back();
    queue.pop_back();
    triesOfAsked = 1;
    if (wasWhole)
        requestedAgain.insert (asked);
    if (! ask (asked))
        return;
    startTimer (options.answerTimeoutMs);
}

void PatchReader::finish()
{
    stopTimer();
    running = false;
    asked = -1;
    if (onFinished)
        onFinished();
}

//==============================================================================
namespace
{
// The library's sends speak of a send, not a restore, when they end early.
PatchRestore::Options asSend (PatchRestore::Options o)
{
    o.jobName = "Send";
    o.archivedAs = archive::How::sent;
    return o;
}
} // namespace

PatchSend::PatchSend (std::map<int, juce::MemoryBlock> d, juce::File root, PatchRestore::Options o)
    : PatchSend (dumpFiles::planFor (d), std::move (root), asSend (o))
{
}

PatchSend::PatchSend (PatchRestore::Plan p, juce::File root, PatchRestore::Options o)
    : plan (std::move (p)), backupRoot (std::move (root)), options (o)
{
    // Only what will go out is read and backed up: what the plan skipped
    // overwrites nothing.
    for (const auto& item : plan.patches)
        dumps[item.place()] = item.patch.message;
}

PatchSend::~PatchSend()
{
    backupWrite = nullptr;
    reader = nullptr;
    restore = nullptr;
}

void PatchSend::start()
{
    jassert (send != nullptr);

    // Without a backup, or with nothing to send, there is nothing to read first.
    if (backupRoot == juce::File() || dumps.empty())
    {
        sendAll();
        return;
    }

    std::vector<int> places;
    for (const auto& [place, dump] : dumps)
        places.push_back (place);

    stage = Stage::readingOld;
    reader = std::make_unique<PatchReader> (places, options.answerTimeoutMs, PatchReader::wholeIsFaster (places.size()));
    reader->send = send;
    reader->deviceConnected = deviceConnected;
    reader->onProgress = [this] (int done, int total)
    {
        if (onProgress)
            onProgress ("Reading the patches to be overwritten: " + juce::String (done) + " of " + juce::String (total), 0.0);
    };
    reader->onFinished = [this] { juce::MessageManager::callAsync ([this, alive = std::weak_ptr<bool> (token)] { if (! alive.expired()) backupThenSend(); }); };
    reader->start();
}

void PatchSend::cancel()
{
    cancelled = true;
    if (reader != nullptr && reader->isRunning())
        reader->cancel();
    if (restore != nullptr)
        restore->cancel();
}

void PatchSend::connectionLost()
{
    if (reader != nullptr && reader->isRunning())
        reader->connectionLost();
    else if (restore != nullptr && restore->isRunning())
        restore->connectionLost();
    // While the backup is written nothing is sent; the first patch then finds
    // the Kelto gone (deviceConnected) and the send ends there.
}

bool PatchSend::handleSysex (const juce::MemoryBlock& message, double arrivedMs)
{
    if (stage == Stage::readingOld && reader != nullptr)
        return reader->handleSysex (message);
    if (restore != nullptr)
        return restore->handleSysex (message, arrivedMs);
    return false;
}

void PatchSend::backupThenSend()
{
    if (stopping() || reader->wasCancelled())
    {
        end (Ending::cancelled, "Cancelled: nothing was sent.\n");
        return;
    }
    if (reader->lostDevice())
    {
        end (Ending::notConnected, "The Kelto is not connected: nothing was sent.\n");
        return;
    }
    if (const auto miss = reader->missing(); ! miss.empty())
    {
        juce::StringArray names;
        for (int p : miss)
            names.add (kelto::Place::textOf (p));
        end (Ending::notRead, "Could not read " + names.joinIntoString (", ") + " from the Kelto to back it up: nothing was sent.\n");
        return;
    }
    oldPatches = reader->getDumps();

    // The question names only the places whose patch really changes.
    if (confirm != nullptr)
    {
        std::vector<PatchLibrary::Overwrite> changes;
        for (const auto& [place, dump] : dumps)
            if (const auto old = oldPatches.find (place); old != oldPatches.end() && old->second != dump)
                changes.push_back ({ place, PatchLibrary::nameOf (old->second), PatchLibrary::nameOf (dump) });
        if (! changes.empty() && ! confirm (changes))
        {
            end (Ending::declined, "Cancelled: nothing was sent.\n");
            return;
        }
    }
    if (stopping())
    {
        end (Ending::cancelled, "Cancelled: nothing was sent.\n");
        return;
    }

    // The backup is written on a thread of its own: a slow disk (each file is
    // synced) must not hold up the message loop, and with it a Cancel, which
    // then stops the send before its first byte.
    stage = Stage::savingBackup;
    if (onProgress)
        onProgress ("Saving the backup of " + juce::String ((int) oldPatches.size()) + " patches", 0.0);
    backupWrite = std::make_unique<patchBackup::BackgroundSave> (backupRoot, oldPatches,
                                                                 [this] (const patchBackup::Made& made) { backupWritten (made); });
}

void PatchSend::backupWritten (const patchBackup::Made& made)
{
    if (made.result.failed())
    {
        end (Ending::backupFailed, "Error: the backup could not be saved: " + made.result.getErrorMessage() + ".\nNothing was sent.\n");
        return;
    }
    backupFolder = made.folder;
    if (onBackupSaved)
        onBackupSaved();
    if (stopping())
    {
        end (Ending::cancelled, "Cancelled: nothing was sent. The patches it would have overwritten were backed up in "
                                    + backupFolder.getFullPathName() + "\n");
        return;
    }
    sendAll();
}

void PatchSend::sendAll()
{
    stage = Stage::sending;
    restore = std::make_unique<PatchRestore> (std::move (plan), options);
    restore->send = send;
    restore->deviceConnected = deviceConnected;
    restore->stopRequested = [this] { return stopping(); };
    restore->onPatchStarting = [this] (int index)
    {
        if (onPatchStarting)
            onPatchStarting (index);
        if (onProgress)
            onProgress ("Sending " + restore->getPlan().patches[(size_t) index].describe() + "\nPatch " + juce::String (index + 1)
                            + " of " + juce::String (restore->getTotal()),
                        (double) index / juce::jmax (1, restore->getTotal()));
    };
    restore->onFinished = [this]
    {
        end (Ending::sent, (backupFolder == juce::File() ? juce::String() : "Old patches backed up in " + backupFolder.getFullPathName() + "\n")
                               + restore->getSummary().trimEnd() + "\n");
    };
    restore->start();
}

bool PatchSend::allIdentical() const
{
    return restore != nullptr && restore->getEnding() == PatchRestore::Ending::finished
           && restore->countOutcome (PatchRestore::Outcome::identical) == restore->getTotal();
}

std::map<int, juce::MemoryBlock> PatchSend::overwritten() const
{
    std::map<int, juce::MemoryBlock> old;
    if (restore == nullptr)
        return old;
    // The plan goes in place order, and the first getSentCount() of it went out.
    const auto& items = restore->getPlan().patches;
    for (int i = 0; i < restore->getSentCount() && i < (int) items.size(); ++i)
        if (const auto it = oldPatches.find (items[(size_t) i].place()); it != oldPatches.end())
            old.insert (*it);
    return old;
}

void PatchSend::end (Ending how, const juce::String& text)
{
    summary = text + "\n";
    ending = how;
    stage = Stage::done;
    if (onFinished)
        onFinished();
}
