/*
 * Puts the bootloader model behind HID handles and adds what the model lacks: time, a queue of
 * answers and leaving the bus. A report from a handle goes through the model under the lock, and
 * an answer is queued with the moment it falls due, for handleRead to take. Each handle carries
 * the generation it was opened in; raising the owner's generation cuts off the handles opened
 * before. The unplug callback runs after the lock is released.
 */
#include "emulator/EmulatedBootloader.h"

#include <algorithm>
#include <cstring>

namespace kelto::emu
{
//==============================================================================
class EmulatedBootloader::Device final : public HidDevice
{
public:
    Device (EmulatedBootloader& b, uint64_t g) : owner (b), generation (g) {}

    // Locks the owner's mutex, so a handle must be destroyed before the EmulatedBootloader that
    // gave it.
    ~Device() override
    {
        std::lock_guard<std::mutex> guard (owner.lock);
        --owner.openHandles;
    }

    int sendFeatureReport (const uint8_t* data, size_t length) override
    {
        return alive() ? owner.handleFeatureReport (generation, data, length) : -1;
    }

    int write (const uint8_t* data, size_t length) override
    {
        return alive() ? owner.handleOutputReport (generation, data, length) : -1;
    }

    int readTimeout (uint8_t* data, size_t length, int milliseconds) override
    {
        return alive() ? owner.handleRead (generation, data, length, milliseconds) : -1;
    }

    std::optional<ReportLengths> reportLengths() override
    {
        // Reads the owner's setting at the time of the call, so a change by setReportLengths shows
        // on handles that are already open.
        std::lock_guard<std::mutex> guard (owner.lock);
        return owner.reportLengths;
    }

private:
    // A handle to a device that has left the bus stays dead, even if it comes back.
    bool alive()
    {
        // Notices an absence only if a call falls into it. One that begins and ends between two
        // calls is caught by the generation that isGone compares.
        if (! dead && ! owner.isAttached())
            dead = true;
        return ! dead;
    }

    EmulatedBootloader& owner;
    const uint64_t generation;
    bool dead = false;
};

//==============================================================================
EmulatedBootloader::EmulatedBootloader (std::function<bool()> attached, std::function<void()> unplugFunction)
    : isAttached (std::move (attached)), unplug (std::move (unplugFunction))
{
}

EmulatedBootloader::~EmulatedBootloader() = default;

std::unique_ptr<HidDevice> EmulatedBootloader::open()
{
    std::lock_guard<std::mutex> guard (lock);
    // Counted down again in the handle's destructor. The answer queue belongs to the bootloader,
    // not to a handle, so clearing it affects handles opened earlier as well.
    ++openHandles;
    // A new handle sees only input reports that arrive after it was opened.
    answers.clear();
    return std::make_unique<Device> (*this, generation);
}

void EmulatedBootloader::leaveBus()
{
    std::lock_guard<std::mutex> guard (lock);
    model.powerOff();
    // Only equality with a handle's generation is tested, so raising it again after acceptReport
    // has done so does no harm.
    ++generation;
    answers.clear();
    // A read waiting in handleRead wakes, finds its generation outdated and returns -1 without
    // waiting for its next poll.
    answerArrived.notify_all();
}

void EmulatedBootloader::setFault (Fault newFault, uint8_t target, int occurrence)
{
    std::lock_guard<std::mutex> guard (lock);
    model.setFault (newFault, target, occurrence);
}

EmulatedBootloader::Fault EmulatedBootloader::getFault() const
{
    std::lock_guard<std::mutex> guard (lock);
    return model.getFault();
}

uint8_t EmulatedBootloader::getFaultTarget() const
{
    std::lock_guard<std::mutex> guard (lock);
    return model.getFaultTarget();
}

int EmulatedBootloader::getFaultOccurrence() const
{
    std::lock_guard<std::mutex> guard (lock);
    return model.getFaultOccurrence();
}

void EmulatedBootloader::setUnplugAfterReports (int count)
{
    std::lock_guard<std::mutex> guard (lock);
    // A negative count becomes 0, which switches the countdown off.
    unplugAfter = std::max (0, count);
}

int EmulatedBootloader::getUnplugAfterReports() const
{
    std::lock_guard<std::mutex> guard (lock);
    return unplugAfter;
}

void EmulatedBootloader::setAnswerDelayMs (int ms)
{
    std::lock_guard<std::mutex> guard (lock);
    answerDelayMs = std::max (0, ms);
}

void EmulatedBootloader::setReportLengths (std::optional<HidDevice::ReportLengths> lengths)
{
    std::lock_guard<std::mutex> guard (lock);
    reportLengths = lengths;
}

int EmulatedBootloader::getAnswerDelayMs() const
{
    std::lock_guard<std::mutex> guard (lock);
    return answerDelayMs;
}

void EmulatedBootloader::setCheckTimeMs (int ms)
{
    std::lock_guard<std::mutex> guard (lock);
    checkTimeMs = std::max (0, ms);
}

int EmulatedBootloader::getCheckTimeMs() const
{
    std::lock_guard<std::mutex> guard (lock);
    return checkTimeMs;
}

void EmulatedBootloader::setBlockSize (int bytes)
{
    std::lock_guard<std::mutex> guard (lock);
    model.setBlockSize (bytes);
}

int EmulatedBootloader::getBlockSize() const
{
    std::lock_guard<std::mutex> guard (lock);
    return model.getBlockSize();
}

juce::StringArray EmulatedBootloader::getViolations() const
{
    std::lock_guard<std::mutex> guard (lock);
    juce::StringArray result;
    for (const auto& v : model.getViolations())
        result.add (juce::String (v));
    return result;
}

void EmulatedBootloader::clearViolations()
{
    std::lock_guard<std::mutex> guard (lock);
    model.clearViolations();
}

void EmulatedBootloader::setInfo (std::array<uint8_t, 4> newInfo)
{
    std::lock_guard<std::mutex> guard (lock);
    model.setInfo (newInfo);
}

std::array<uint8_t, 4> EmulatedBootloader::getInfo() const
{
    std::lock_guard<std::mutex> guard (lock);
    return model.getInfo();
}

void EmulatedBootloader::setRecording (bool shouldRecord)
{
    std::lock_guard<std::mutex> guard (lock);
    recording = shouldRecord;
}

std::vector<EmulatedBootloader::Report> EmulatedBootloader::getTranscript() const
{
    // The copy is made under the lock, so the caller can walk it while further reports are being
    // recorded.
    std::lock_guard<std::mutex> guard (lock);
    return transcript;
}

void EmulatedBootloader::clearTranscript()
{
    std::lock_guard<std::mutex> guard (lock);
    transcript.clear();
}

int EmulatedBootloader::getOpenHandles() const
{
    std::lock_guard<std::mutex> guard (lock);
    return openHandles;
}

int EmulatedBootloader::getBlocksCommitted() const
{
    std::lock_guard<std::mutex> guard (lock);
    return model.getBlocksCommitted();
}

bool EmulatedBootloader::wasGoodbyeReceived() const
{
    std::lock_guard<std::mutex> guard (lock);
    return model.wasGoodbyeReceived();
}

std::vector<uint8_t> EmulatedBootloader::getFlash() const
{
    std::lock_guard<std::mutex> guard (lock);
    return model.getFlash();
}

uint32_t EmulatedBootloader::computeReceivedChecksum() const
{
    std::lock_guard<std::mutex> guard (lock);
    return model.checksumOfFlash();
}

juce::String EmulatedBootloader::getSummary() const
{
    std::lock_guard<std::mutex> guard (lock);
    return juce::String (model.getSummary());
}

//==============================================================================
bool EmulatedBootloader::isGone (uint64_t handleGeneration) const
{
    // isAttached runs with the lock held here, so it must not call a method of this class that
    // takes the lock.
    return handleGeneration != generation || ! isAttached();
}

bool EmulatedBootloader::acceptReport()
{
    // With unplugAfter at 2, the first accepted report brings it to 1 and the bootloader stays;
    // the second brings it to 0 and it leaves. The 0 left behind also switches the countdown off,
    // so it fires once per setting.
    if (unplugAfter == 0 || --unplugAfter > 0)
        return false;

    // Every open handle dies with it; what it had still to say is lost.
    ++generation;
    answers.clear();
    answerArrived.notify_all();
    return true;
}

void EmulatedBootloader::record (ReportKind kind, const uint8_t* data, size_t length, bool refused)
{
    if (recording)
        transcript.push_back ({ kind, std::vector<uint8_t> (data, data + length), refused });
}

void EmulatedBootloader::queueAnswer (const Model::Answer& modelAnswer)
{
    Answer answer;
    answer.bytes = modelAnswer.bytes;

    // With an answer delay of 20 ms and the default check time, finishWrite is answered after 20 +
    // 1500 = 1520 ms, other commands after 20 ms.
    int delay = answerDelayMs;
    if (modelAnswer.code == Model::kFinishWrite)
        delay += checkTimeMs;
    answer.due = Clock::now() + std::chrono::milliseconds (delay);
    // Just past the limit as the computer measures it: from when it starts waiting.
    if (modelAnswer.fault == Fault::lateAnswer)
        answer.lateMs = answerTimeLimitMs (modelAnswer.code) + kLateByMs;

    // A late answer is queued with its ordinary due time; the next read to start moves it back,
    // since only then is the start of the wait known.
    answers.push_back (answer);
    answerArrived.notify_all();
}

int EmulatedBootloader::handleFeatureReport (uint64_t handleGeneration, const uint8_t* data, size_t length)
{
    std::unique_lock<std::mutex> guard (lock);
    if (isGone (handleGeneration))
        return -1;

    // This bootloader has no numbered reports and one report length.
    if (length != (size_t) kReportLength || data[0] != 0)
        return -1;

    // Skips the report ID, as the model takes the 64 bytes after it. Reports turned away above
    // reach neither the model nor the transcript.
    const auto outcome = model.command (data + 1);
    // Recorded before the refusal is returned, so the transcript holds refused reports too.
    record (ReportKind::feature, data, length, outcome.refused);
    if (outcome.refused)
        return -1;
    if (outcome.answered)
        queueAnswer (outcome.answer);

    // Must follow queueAnswer: when this report is the one that unplugs the bootloader,
    // acceptReport clears the queue and its own answer is lost with the rest.
    const bool leaves = acceptReport();
    // The callback may lead back to leaveBus, which takes this same non-recursive lock, so it has
    // to be free before unplug is called.
    guard.unlock();
    if (leaves && unplug)
        unplug();

    return (int) length;
}

int EmulatedBootloader::handleOutputReport (uint64_t handleGeneration, const uint8_t* data, size_t length)
{
    std::unique_lock<std::mutex> guard (lock);
    if (isGone (handleGeneration))
        return -1;

    if (length != (size_t) kReportLength || data[0] != 0)
        return -1;

    const auto outcome = model.data (data + 1);
    record (ReportKind::output, data, length, outcome.refused);
    if (outcome.refused)
        return -1;

    // Reached only by accepted reports, so a refused one does not count towards the unplug. Data
    // reports queue no answer.
    const bool leaves = acceptReport();
    guard.unlock();
    if (leaves && unplug)
        unplug();

    return (int) length;
}

int EmulatedBootloader::handleRead (uint64_t handleGeneration, uint8_t* data, size_t length, int milliseconds)
{
    std::unique_lock<std::mutex> guard (lock);
    const auto start = Clock::now();
    // For a negative time-out this is simply the start; the checks on milliseconds below keep it
    // from being used.
    const auto deadline = start + std::chrono::milliseconds (std::max (0, milliseconds));

    // A late answer falls due just past the limit of the wait that meets it.
    for (auto& a : answers)
        if (a.lateMs >= 0)
        {
            // If the limit were 100 ms, lateMs would be 101: a read that waits 100 ms gets nothing
            // and a later one finds the answer. The maximum keeps a longer answer delay from being
            // shortened, and the -1 keeps later reads from moving the answer again.
            a.due = std::max (a.due, start + std::chrono::milliseconds (a.lateMs));
            a.lateMs = -1;
        }

    for (;;)
    {
        // Tested on every round, because the lock is released while waiting and the bootloader may
        // have left meanwhile.
        if (isGone (handleGeneration))
            return -1;

        // An answer due after the deadline came too late for this wait, however
        // late the waiting thread itself woke up.
        const auto now = Clock::now();
        // With the deadline at 100 ms and an answer due at 101, a thread that wakes at 105 still
        // looks as of 100, returns 0 and leaves the answer queued. As this comes before the
        // time-out test, a time-out of 0 still takes an answer that is already due.
        const auto seen = milliseconds >= 0 ? std::min (now, deadline) : now;
        if (! answers.empty() && answers.front().due <= seen)
        {
            const auto& answer = answers.front();
            // A shorter buffer gets the first bytes and the rest is dropped, since the whole
            // answer leaves the queue. The transcript keeps all 64 bytes, and is written before
            // pop_front ends the reference.
            const size_t count = std::min (length, (size_t) kAnswerLength);
            std::memcpy (data, answer.bytes.data(), count);
            record (ReportKind::answer, answer.bytes.data(), (size_t) kAnswerLength, false);
            answers.pop_front();
            return (int) count;
        }

        // A negative time-out blocks until something arrives, as in hidapi.
        if (milliseconds >= 0 && now >= deadline)
            return 0;

        // Wake for the next answer, the deadline, or now and then to notice an unplug.
        auto wake = now + std::chrono::milliseconds (10);
        if (! answers.empty())
            wake = std::min (wake, answers.front().due);
        if (milliseconds >= 0)
            wake = std::min (wake, deadline);
        // Releases the lock while it sleeps, so that reports can come in and queue answers. An
        // early or spurious wake-up only runs the loop once more.
        answerArrived.wait_until (guard, wake);
    }
}

} // namespace kelto::emu
