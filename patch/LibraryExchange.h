#pragma once

#include "archive/PatchArchive.h"
#include "patch/PatchBackup.h"
#include "patch/PatchLibrary.h"
#include "patch/PatchRestore.h"
#include "patch/PatchTimes.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

// Reads patches from the Kelto: the whole memory with one request, then each
// place that did not come asked for on its own; or a list of places, each asked
// for on its own. One engine for Dump All (its sink writes files: PatchDumpAll),
// Read All and keltoutil's patch list (their sink is memory), and the reads
// before a send. The whole-memory answer is over once no dump has come for the
// quiet time; a place asked for on its own is asked again, a bounded number of
// times, when its answer does not come in time (the computer's MIDI input may
// drop dumps when they come faster than it is read). When the whole-memory
// request brings nothing at all the Kelto is not answering, and nothing is
// asked for one by one. Runs on the message thread; every incoming System
// Exclusive message goes to handleSysex while it runs.
class PatchReader : private juce::Timer
{
public:
    struct Options
    {
        int quietMs = patchTimes::milliseconds (patchTimes::kQuietSeconds); // the whole-memory answer is over once no dump came for this long
        int answerTimeoutMs = patchTimes::kReadBackAnswerMs;                // each place asked for on its own
        int tries = 3;              // requests for each place that does not come
    };

    // An empty list means the whole memory. wholeRequestFirst: the list too is
    // read with the whole-memory request, the rest then asked for one by one;
    // the dumps of places not on the list are taken and dropped until the
    // Kelto has been quiet for the quiet time.
    PatchReader (std::vector<int> places, Options options, bool wholeRequestFirst = false);
    // The quiet time and each answer's time both answerTimeoutMs.
    explicit PatchReader (std::vector<int> places, int answerTimeoutMs = patchTimes::kReadBackAnswerMs,
                          bool wholeRequestFirst = false);
    // Whether the whole-memory answer (every place, one dump after another)
    // brings this many places sooner than a request for each: each request
    // waits for its own answer, so only for nearly all of the memory.
    static bool wholeIsFaster (size_t places) { return places * 10 > (size_t) PatchLibrary::kPlaces * 9; }
    ~PatchReader() override;

    std::function<bool (const juce::MidiMessage&)> send;
    // Asked when an answer did not come in time: once the Kelto has gone,
    // nothing more is asked for. Unset: it is taken to be there.
    std::function<bool()> deviceConnected;
    // Each dump of a wanted place as it comes, again when it comes again.
    std::function<void (int place, const juce::MemoryBlock& dump)> onDump;
    std::function<void (int done, int total)> onProgress;
    std::function<void()> onFinished;
    // Each dump read is recorded in the patch archive, unless the owner
    // records them itself (Dump All, with its files).
    bool archives = true;

    void start();
    void cancel();
    // The Kelto has gone: ends now, as lost.
    void connectionLost();
    // While it runs every System Exclusive message is taken (true); a dump of
    // a place not wanted, or anything else, is dropped.
    bool handleSysex (const juce::MemoryBlock& message);

    bool isRunning() const { return running; }
    bool wasCancelled() const { return cancelled; }
    bool lostDevice() const { return deviceLost; }
    int getTotal() const { return (int) wanted.size(); }
    int getDone() const { return (int) got.size(); }
    // Places asked for that did not come.
    std::vector<int> missing() const;
    const std::map<int, juce::MemoryBlock>& getDumps() const { return got; }
    // Places asked for on their own after the whole-memory answer.
    const std::set<int>& getRequestedAgain() const { return requestedAgain; }

private:
    void timerCallback() override;
    void askNext();
    bool ask (int place);
    void finish();

    std::vector<int> wanted;
    std::vector<bool> isWanted = std::vector<bool> ((size_t) kelto::Place::kCount, false);
    Options options;
    bool whole = false;     // the whole-memory answer is still coming
    bool wasWhole = false;  // the read began with the whole-memory request
    std::vector<int> queue; // places still to ask for one by one
    int asked = -1;         // the place asked for one by one, if any
    int triesOfAsked = 0;
    std::map<int, juce::MemoryBlock> got;
    std::set<int> requestedAgain;
    archive::recorder::Operation archived { "Read" };
    bool running = false, cancelled = false, deviceLost = false;
};

// Sends patches to the Kelto so that they can be taken back: the places they
// overwrite are read first and saved as a dated backup; only when every one
// of them was read and saved do the patches go out, each read back and
// compared (Restore All's exchange) unless the options say not to. Send
// Changes, Undo Last Send, the patch page's Send to Synth and keltoutil's
// patch send all run through it.
class PatchSend
{
public:
    enum class Stage
    {
        idle,
        readingOld,
        savingBackup,
        sending,
        done
    };

    // How it ended; `sent` once the patches went out, however that went
    // (getRestore() says); each other ending sent nothing.
    enum class Ending
    {
        running,
        sent,
        declined,     // confirm said no
        cancelled,    // cancel() before anything went out
        notConnected, // the Kelto could not be asked
        notRead,      // a place could not be read, so not backed up
        backupFailed  // the backup could not be written
    };

    // An empty backupRoot sends without reading or backing up anything.
    PatchSend (std::map<int, juce::MemoryBlock> dumps, juce::File backupRoot, PatchRestore::Options options);
    // A restore's plan (a folder or a bank file, with what it skipped), sent
    // the same way: what it overwrites is read and backed up first.
    PatchSend (PatchRestore::Plan plan, juce::File backupRoot, PatchRestore::Options options);
    ~PatchSend();

    std::function<bool (const juce::MidiMessage&)> send;
    std::function<bool()> deviceConnected;
    // Asked before the backup is written and right before each patch goes
    // out: true stops there, as cancel() does (nothing is sent after it). For
    // a stop that comes from another thread, such as Ctrl-C.
    std::function<bool()> stopRequested;
    // Once the backup is written (off the message thread, which stays free
    // for Cancel), before anything is sent; getBackupFolder() says where.
    std::function<void()> onBackupSaved;
    // Before each patch is sent, with its position in getRestore()'s plan.
    std::function<void (int index)> onPatchStarting;
    // Asked once the old patches are read, before anything is saved or sent,
    // with each place whose patch will change (old name -> new name); false
    // sends nothing. Not asked when every place already holds what is sent.
    std::function<bool (const std::vector<PatchLibrary::Overwrite>&)> confirm;
    // Progress for a window: what is happening and how far (0..1).
    std::function<void (const juce::String& text, double progress)> onProgress;
    std::function<void()> onFinished;

    void start();
    void cancel();
    // The Kelto has gone: a read or send under way ends now, as lost.
    void connectionLost();
    bool handleSysex (const juce::MemoryBlock& message, double arrivedMs);
    bool handleSysex (const juce::MemoryBlock& message)
    {
        return handleSysex (message, juce::Time::getMillisecondCounterHiRes());
    }

    Stage getStage() const { return stage; }
    Ending getEnding() const { return ending; }
    // The patches read from the places before they were overwritten.
    const std::map<int, juce::MemoryBlock>& getOldPatches() const { return oldPatches; }
    bool isRunning() const { return stage != Stage::idle && stage != Stage::done; }
    // Where the old patches went; empty when no backup was made.
    const juce::File& getBackupFolder() const { return backupFolder; }
    // The send itself, once it started.
    const PatchRestore* getRestore() const { return restore.get(); }
    // Whether anything went to the Kelto.
    bool sentAnything() const { return restore != nullptr && restore->getSentCount() > 0; }
    // Every patch went and was read back identical.
    bool allIdentical() const;
    // What the send overwrote: the old patches of the places a dump went to,
    // as they were read before. What Undo Last Send puts back.
    std::map<int, juce::MemoryBlock> overwritten() const;
    juce::String getSummary() const { return summary; }

private:
    void backupThenSend();
    void backupWritten (const patchBackup::Made& made);
    void sendAll();
    void end (Ending how, const juce::String& text);
    bool stopping() const { return cancelled || (stopRequested && stopRequested()); }

    PatchRestore::Plan plan;
    std::map<int, juce::MemoryBlock> dumps, oldPatches;
    juce::File backupRoot, backupFolder;
    PatchRestore::Options options;
    Stage stage = Stage::idle;
    Ending ending = Ending::running;
    bool cancelled = false;
    std::unique_ptr<PatchReader> reader;
    std::unique_ptr<PatchRestore> restore;
    std::unique_ptr<patchBackup::BackgroundSave> backupWrite;
    juce::String summary;
    std::shared_ptr<bool> token = std::make_shared<bool> (true); // for calls queued on the message loop
};
