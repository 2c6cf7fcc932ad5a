#pragma once

#include "firmware/VoiceCardStream.h"
#include "link/LinkJob.h"
#include "patch/LibraryExchange.h"
#include "patch/PatchDumpAll.h"
#include "patch/PatchRestore.h"
#include "patch/patchData.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <map>
#include <vector>

// The jobs a front end starts on the link (KeltoLink::start), each the work of
// a class that knows the Kelto's messages (patch/, firmware/) behind the one
// job interface. A front end sets the work's callbacks for what it shows
// (onDump, onPatch, confirm, ...) and the job's onEnded; the link wires the
// rest.
namespace kelto
{
// Fetches one place: a patch request, then the dump of that place. A dump of
// another place meanwhile is passed over (said through onPassedOver); anything
// else that is not a dump is an invalid answer and ends it.
class FetchJob final : public LinkJob, private juce::Timer
{
public:
    FetchJob (int bankIndex, int slot, double answerSeconds);
    ~FetchJob() override;

    std::function<void (const patchData& other)> onPassedOver;

    enum class Result
    {
        waiting,
        loaded,
        invalid,
        noAnswer,
        cancelled,
        disconnected
    };
    Result getResult() const { return result; }
    // The patch fetched, once loaded.
    const patchData& getPatch() const { return patch; }

    bool handleSysex (const juce::MemoryBlock& message, double arrivedMs) override;
    void cancel() override { finish (Result::cancelled); }
    juce::String getSummary() const override;
    Outcome getOutcome() const override;

protected:
    void begin() override;
    void connectionLost() override { finish (Result::disconnected); }

private:
    void timerCallback() override;
    void finish (Result how);

    const int bank, slot;
    const double seconds;
    Result result = Result::waiting;
    patchData patch;
};

// Reads places into memory: the whole memory (Read All, patch list) or a list
// of them (the reads before a send, Restore All's, patch diff's).
class ReadJob final : public LinkJob
{
public:
    ReadJob (juce::String name, std::vector<int> places, PatchReader::Options options, bool wholeRequestFirst = false);
    ReadJob (juce::String name, std::vector<int> places, int answerTimeoutMs, bool wholeRequestFirst = false);

    PatchReader reader; // onDump and onProgress are the front end's

    bool handleSysex (const juce::MemoryBlock& message, double) override { return reader.handleSysex (message); }
    void cancel() override { reader.cancel(); }
    double getProgress() const override { return reader.getTotal() > 0 ? (double) reader.getDone() / reader.getTotal() : 0.0; }
    juce::String getSummary() const override;
    Outcome getOutcome() const override;

protected:
    void begin() override;
    void connectionLost() override { reader.connectionLost(); }
};

// Every patch into a folder, one file each (PatchDumpAll).
class DumpAllJob final : public LinkJob
{
public:
    DumpAllJob (juce::File folder, PatchDumpAll::Options options);

    PatchDumpAll dump; // onPatch, write and onWriteFailed are the front end's

    bool handleSysex (const juce::MemoryBlock& message, double) override { return dump.handleSysex (message); }
    void cancel() override { dump.cancel(); }
    double getProgress() const override { return (double) dump.getReceivedCount() / PatchDumpAll::kExpected; }
    juce::String getSummary() const override { return dump.getSummary(); }
    Outcome getOutcome() const override;

protected:
    void begin() override;
    void connectionLost() override { dump.connectionLost(); }
};

// Sends patches, each read back unless told not to (PatchRestore): Restore
// All after it has read and backed up what it overwrites.
class RestoreJob final : public LinkJob
{
public:
    RestoreJob (juce::String name, PatchRestore::Plan plan, PatchRestore::Options options);

    PatchRestore restore; // onPatchStarting is the front end's

    bool handleSysex (const juce::MemoryBlock& message, double arrivedMs) override { return restore.handleSysex (message, arrivedMs); }
    void cancel() override { restore.cancel(); }
    double getProgress() const override;
    juce::String getSummary() const override { return restore.getSummary(); }
    Outcome getOutcome() const override;
    // The outcome of a restore that has ended.
    static Outcome outcomeOf (const PatchRestore& r);

protected:
    void begin() override;
    void connectionLost() override { restore.connectionLost(); }
};

// Sends patches with their backup (PatchSend): what they overwrite is read
// and saved first; Send to Synth, Send Changes, Undo Last Send, patch send
// and patch restore.
class SendJob final : public LinkJob
{
public:
    SendJob (juce::String name, std::map<int, juce::MemoryBlock> dumps, juce::File backupRoot, PatchRestore::Options options);
    SendJob (juce::String name, PatchRestore::Plan plan, juce::File backupRoot, PatchRestore::Options options);

    PatchSend sender; // confirm, onBackupSaved, onPatchStarting, onProgress and stopRequested are the front end's

    bool handleSysex (const juce::MemoryBlock& message, double arrivedMs) override { return sender.handleSysex (message, arrivedMs); }
    void cancel() override { sender.cancel(); }
    juce::String getSummary() const override { return sender.getSummary(); }
    Outcome getOutcome() const override;

protected:
    void begin() override;
    void connectionLost() override { sender.connectionLost(); }
};

// Voice-card firmware as paced System Exclusive (VoiceCardStream). One-way and
// long: the front end runs it on a thread of its own (run), then calls
// finish() on the message thread.
class VoiceCardJob final : public LinkJob
{
public:
    explicit VoiceCardJob (const FirmwareImage& image);
    ~VoiceCardJob() override;

    // Sends the whole stream, on the caller's thread; false when it did not
    // get to the end message. The Kelto gone meanwhile ends it at its next
    // check (every message, and every 50 ms of a pause).
    bool run (VoiceCardStream::Host& host);
    // On the message thread, once run has returned: the job has ended.
    void finish() { ended(); }

    const VoiceCardStream& getStream() const { return stream; }

    bool handleSysex (const juce::MemoryBlock&, double) override { return false; } // one-way: nothing is its answer
    void cancel() override { stopRequested = true; }
    juce::String getSummary() const override;
    Outcome getOutcome() const override;

protected:
    void begin() override {}
    void connectionLost() override { gone = true; }

private:
    // The stream's output: the link's, and gone as soon as the link says so.
    class Output final : public MidiOutputPort
    {
    public:
        explicit Output (VoiceCardJob& j) : job (j) {}
        bool sendMessageNow (const juce::MidiMessage& message) override { return ! job.gone && job.send (message); }
        bool isStillConnected() override { return ! job.gone && job.connected(); }

    private:
        VoiceCardJob& job;
    };

    const FirmwareImage& image;
    Output output { *this };
    VoiceCardStream stream;
    std::atomic<bool> gone { false }, stopRequested { false }, ran { false };
};
} // namespace kelto
