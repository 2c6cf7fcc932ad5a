#include "emulator/EmulatedBootloader.h"

#include <algorithm>
#include <cstring>

namespace kelto::emu
{
namespace
{
// The command codes the bootloader knows; an answer carries the code with bit 7 set.
constexpr uint8_t kHello = 0x0C;
constexpr uint8_t kReadInfo = 0x05;
constexpr uint8_t kBeginWrite = 0x03;
constexpr uint8_t kCommitBlock = 0x07;
constexpr uint8_t kFinishWrite = 0x04;
constexpr uint8_t kGoodbye = 0x0E;
constexpr uint8_t kAnswerFlag = 0x80;

const char* commandName (uint8_t code)
{
    switch (code)
    {
        case kHello:       return "hello";
        case kReadInfo:    return "readInfo";
        case kBeginWrite:  return "beginWrite";
        case kCommitBlock: return "commitBlock";
        case kFinishWrite: return "finishWrite";
        case kGoodbye:     return "goodbye";
        default:           return nullptr;
    }
}

// The image header as the bootloader reads it: an 8-byte tag, imageSize at
// offset 13 (4 bytes, little-endian).
constexpr size_t kTagLength = 8;
constexpr size_t kImageSizeAt = 13;
constexpr size_t kHeaderLength = 19;
const char* const kTags[] = { "KeltoMBD", "KeltoMB2", "KeltoVox", "KeltoVC2" };

// The lowest position of any tag whose whole header fits in bytes [0, length), or -1.
int64_t findHeaderIn (const uint8_t* bytes, size_t length)
{
    for (size_t p = 0; p + kHeaderLength <= length; ++p)
        for (const char* tag : kTags)
            if (std::memcmp (bytes + p, tag, kTagLength) == 0)
                return (int64_t) p;
    return -1;
}

juce::String hex4 (uint32_t value)
{
    return "0x" + juce::String::toHexString ((int) value).paddedLeft ('0', 4).toUpperCase();
}
} // namespace

//==============================================================================
class EmulatedBootloader::Device final : public HidDevice
{
public:
    Device (EmulatedBootloader& b, uint64_t g) : owner (b), generation (g) {}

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

private:
    // A handle to a device that has left the bus stays dead, even if it comes back.
    bool alive()
    {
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
    pending.reserve (65536 + 64);
}

EmulatedBootloader::~EmulatedBootloader() = default;

std::unique_ptr<HidDevice> EmulatedBootloader::open()
{
    std::lock_guard<std::mutex> guard (lock);
    ++openHandles;
    // A new handle sees only input reports that arrive after it was opened.
    answers.clear();
    return std::make_unique<Device> (*this, generation);
}

void EmulatedBootloader::leaveBus()
{
    std::lock_guard<std::mutex> guard (lock);
    // Powered off: the next start begins a new exchange.
    phase = Phase::idle;
    pending.clear();
    pendingReports = 0;
    ++generation;
    answers.clear();
    answerArrived.notify_all();
}

void EmulatedBootloader::setFault (Fault newFault, uint8_t target, int occurrence)
{
    std::lock_guard<std::mutex> guard (lock);
    fault = newFault;
    faultTarget = target;
    faultOccurrence = std::max (0, occurrence);
    faultCount = 0;
}

EmulatedBootloader::Fault EmulatedBootloader::getFault() const
{
    std::lock_guard<std::mutex> guard (lock);
    return fault;
}

uint8_t EmulatedBootloader::getFaultTarget() const
{
    std::lock_guard<std::mutex> guard (lock);
    return faultTarget;
}

int EmulatedBootloader::getFaultOccurrence() const
{
    std::lock_guard<std::mutex> guard (lock);
    return faultOccurrence;
}

void EmulatedBootloader::setUnplugAfterReports (int count)
{
    std::lock_guard<std::mutex> guard (lock);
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
    blockSize = juce::jlimit (1, 65535, bytes);
}

int EmulatedBootloader::getBlockSize() const
{
    std::lock_guard<std::mutex> guard (lock);
    return blockSize;
}

int EmulatedBootloader::answerTimeLimitMs (uint8_t code)
{
    switch (code)
    {
        case kHello:
        case kReadInfo:
        case kCommitBlock:  return 100;
        case kFinishWrite:  return 5000;
        default:            return 0;
    }
}

uint32_t EmulatedBootloader::referenceChecksum (const uint8_t* bytes, size_t length)
{
    uint32_t reg = 0;
    for (size_t i = 0; i < length; i += 2)
    {
        const uint32_t word = (uint32_t) bytes[i] | ((uint32_t) bytes[i + 1] << 8);
        const bool carry = (reg & 0x800000u) != 0;
        reg = (reg << 1) & 0xFFFFFFu; // bit 23 leaves the register
        if (carry)
            reg ^= 0x80001Bu;
        reg = (reg ^ word) & 0xFFFFFFu;
    }
    return reg;
}

juce::StringArray EmulatedBootloader::getViolations() const
{
    std::lock_guard<std::mutex> guard (lock);
    return violations;
}

void EmulatedBootloader::clearViolations()
{
    std::lock_guard<std::mutex> guard (lock);
    violations.clear();
}

void EmulatedBootloader::setInfo (std::array<uint8_t, 4> newInfo)
{
    std::lock_guard<std::mutex> guard (lock);
    info = newInfo;
}

std::array<uint8_t, 4> EmulatedBootloader::getInfo() const
{
    std::lock_guard<std::mutex> guard (lock);
    return info;
}

void EmulatedBootloader::setRecording (bool shouldRecord)
{
    std::lock_guard<std::mutex> guard (lock);
    recording = shouldRecord;
}

std::vector<EmulatedBootloader::Report> EmulatedBootloader::getTranscript() const
{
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
    return (int) blocksCommitted;
}

bool EmulatedBootloader::wasGoodbyeReceived() const
{
    std::lock_guard<std::mutex> guard (lock);
    return goodbye;
}

std::vector<uint8_t> EmulatedBootloader::getFlash() const
{
    std::lock_guard<std::mutex> guard (lock);
    return flash;
}

uint32_t EmulatedBootloader::computeReceivedChecksum() const
{
    std::lock_guard<std::mutex> guard (lock);
    return checksumOfFlash();
}

juce::String EmulatedBootloader::getSummary() const
{
    std::lock_guard<std::mutex> guard (lock);

    juce::String text;
    if (! sessionStarted)
        text << "No transfer yet";
    else
    {
        text << (int) blocksCommitted << " block(s) of " << blockSize << " bytes received";
        if (finished)
            text << "; reported checksum 0x" << juce::String::toHexString ((int) reportedChecksum).toUpperCase();
        else
            text << "; no finishWrite yet";
        text << (goodbye ? "; goodbye received" : "; no goodbye");
    }
    text << "; " << violations.size() << " violation(s).";
    return text;
}

//==============================================================================
bool EmulatedBootloader::isGone (uint64_t handleGeneration) const
{
    return handleGeneration != generation || ! isAttached();
}

bool EmulatedBootloader::takeFault (uint8_t target, Fault& hit)
{
    hit = Fault::none;
    if (fault == Fault::none || target != faultTarget)
        return false;
    if (faultCount++ != faultOccurrence)
        return false;

    hit = fault;
    fault = Fault::none;
    return true;
}

bool EmulatedBootloader::acceptReport()
{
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

void EmulatedBootloader::queueAnswer (uint8_t code, const uint8_t* echo, Fault hit, const uint8_t* payload)
{
    if (hit == Fault::noAnswer)
        return;

    Answer answer;
    answer.bytes.fill (0);
    answer.bytes[0] = hit == Fault::wrongCommandByte ? code : (uint8_t) (code | kAnswerFlag);

    uint16_t parameter = (uint16_t) (echo[0] | (echo[1] << 8));
    if (hit == Fault::wrongEcho)
        ++parameter;
    answer.bytes[1] = (uint8_t) (parameter & 0xFF);
    answer.bytes[2] = (uint8_t) (parameter >> 8);

    if (payload != nullptr)
        std::memcpy (answer.bytes.data() + 3, payload, 4);

    int delay = answerDelayMs;
    if (code == kFinishWrite)
        delay += checkTimeMs;
    answer.due = Clock::now() + std::chrono::milliseconds (delay);
    // Just past the limit as the computer measures it: from when it starts waiting.
    if (hit == Fault::lateAnswer)
        answer.lateMs = answerTimeLimitMs (code) + kLateByMs;

    answers.push_back (answer);
    answerArrived.notify_all();
}

void EmulatedBootloader::startSession()
{
    // beginWrite erases the flash.
    std::fill (flash.begin(), flash.end(), (uint8_t) 0xFF);
    pending.clear();
    pendingReports = 0;
    blocksCommitted = 0;
    sessionStarted = true;
    finished = false;
    goodbye = false;
    reportedChecksum = 0;
}

void EmulatedBootloader::violation (const juce::String& text)
{
    violations.add (text);
}

bool EmulatedBootloader::handleCommand (uint8_t code, const uint8_t* echo, Fault hit)
{
    const uint32_t parameter = (uint32_t) (echo[0] | (echo[1] << 8));
    const auto* name = commandName (code);

    if (name == nullptr)
    {
        violation ("unknown command 0x" + juce::String::toHexString ((int) code).paddedLeft ('0', 2).toUpperCase());
        return false;
    }

    // Only a block number travels as a parameter.
    if (code != kCommitBlock && parameter != 0)
    {
        violation (juce::String (name) + " with parameter " + hex4 (parameter) + ", not 0");
        return false;
    }

    auto outOfOrder = [&] (const char* after)
    {
        violation (juce::String (name) + " out of order: it must follow " + after);
        return false;
    };

    switch (code)
    {
        case kHello:
            // Always welcome: a new exchange begins, and an unfinished write is abandoned.
            phase = Phase::greeted;
            pending.clear();
            pendingReports = 0;
            queueAnswer (code, echo, hit, nullptr);
            return true;

        case kReadInfo:
            if (phase != Phase::greeted && phase != Phase::ready)
                return outOfOrder ("hello");
            phase = Phase::ready;
            queueAnswer (code, echo, hit, info.data());
            return true;

        case kBeginWrite:
            if (phase != Phase::ready)
                return outOfOrder ("readInfo");
            startSession();
            phase = Phase::writing;
            return true;

        case kCommitBlock:
        {
            if (phase != Phase::writing)
                return outOfOrder ("beginWrite and the block's data");

            const uint32_t due = blocksCommitted;
            const int reportsPerBlock = (blockSize + 63) / 64;
            const juce::String block = "commitBlock for block " + juce::String ((int) due);

            if (parameter != (due & 0xFFFFu))
            {
                violation ("commitBlock with block number " + hex4 (parameter) + " when block " + juce::String ((int) due)
                           + " (" + hex4 (due & 0xFFFFu) + ") was due");
            }
            else if (pendingReports != reportsPerBlock)
            {
                violation (block + " after " + juce::String (pendingReports) + " data report(s); a block of "
                           + juce::String (blockSize) + " bytes takes " + juce::String (reportsPerBlock));
            }
            else if ((uint64_t) (due + 1) * (uint64_t) blockSize > kFlashSize)
            {
                violation (block + ": past the end of flash");
            }
            else
            {
                std::memcpy (flash.data() + (size_t) due * (size_t) blockSize, pending.data(), (size_t) blockSize);
                ++blocksCommitted;
                pending.clear();
                pendingReports = 0;
                queueAnswer (code, echo, hit, nullptr);
                return true;
            }

            // A strict device drops the spoilt block; the computer may send it again.
            pending.clear();
            pendingReports = 0;
            return false;
        }

        case kFinishWrite:
        {
            if (phase != Phase::writing)
                return outOfOrder ("beginWrite");
            if (pendingReports != 0)
            {
                violation ("finishWrite with " + juce::String (pendingReports) + " data report(s) of an uncommitted block");
                return false;
            }

            reportedChecksum = checksumOfFlash();
            finished = true;
            phase = Phase::finished;

            uint32_t answered = reportedChecksum;
            if (hit == Fault::wrongChecksum)
                answered ^= 1;
            const uint8_t payload[4] = { (uint8_t) answered, (uint8_t) (answered >> 8), (uint8_t) (answered >> 16),
                                         (uint8_t) (answered >> 24) };
            queueAnswer (code, echo, hit, payload);
            return true;
        }

        case kGoodbye:
            if (phase != Phase::finished)
                return outOfOrder ("finishWrite");
            goodbye = true;
            phase = Phase::idle;
            return true;

        default:
            return false;
    }
}

int EmulatedBootloader::handleFeatureReport (uint64_t handleGeneration, const uint8_t* data, size_t length)
{
    std::unique_lock<std::mutex> guard (lock);
    if (isGone (handleGeneration))
        return -1;

    // This bootloader has no numbered reports and one report length.
    if (length != (size_t) kReportLength || data[0] != 0)
        return -1;

    const uint8_t code = data[1];
    Fault hit;
    takeFault (code, hit);

    if (hit == Fault::refuseReport)
    {
        record (ReportKind::feature, data, length, true);
        return -1;
    }

    record (ReportKind::feature, data, length, false);
    handleCommand (code, data + 2, hit);

    const bool leaves = acceptReport();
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

    Fault hit;
    takeFault (kDataReport, hit);
    if (hit == Fault::refuseReport)
    {
        record (ReportKind::output, data, length, true);
        return -1;
    }

    record (ReportKind::output, data, length, false);

    const int reportsPerBlock = (blockSize + 63) / 64;
    if (phase != Phase::writing)
    {
        violation (juce::String ("data report ") + (phase == Phase::finished ? "after finishWrite" : "before beginWrite"));
    }
    else if (pendingReports >= reportsPerBlock)
    {
        // More than the block takes: it is spoilt, and its commit (or finishWrite) says so.
        ++pendingReports;
    }
    else
    {
        pending.insert (pending.end(), data + 1, data + kReportLength);
        ++pendingReports;
    }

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
    const auto deadline = start + std::chrono::milliseconds (std::max (0, milliseconds));

    // A late answer falls due just past the limit of the wait that meets it.
    for (auto& a : answers)
        if (a.lateMs >= 0)
        {
            a.due = std::max (a.due, start + std::chrono::milliseconds (a.lateMs));
            a.lateMs = -1;
        }

    for (;;)
    {
        if (isGone (handleGeneration))
            return -1;

        // An answer due after the deadline came too late for this wait, however
        // late the waiting thread itself woke up.
        const auto now = Clock::now();
        const auto seen = milliseconds >= 0 ? std::min (now, deadline) : now;
        if (! answers.empty() && answers.front().due <= seen)
        {
            const auto& answer = answers.front();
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
        answerArrived.wait_until (guard, wake);
    }
}

//==============================================================================
uint32_t EmulatedBootloader::checksumOfFlash() const
{
    const auto at = findHeaderIn (flash.data(), flash.size());
    if (at < 0)
        return 0;

    uint32_t imageSize = 0;
    for (int i = 3; i >= 0; --i)
        imageSize = (imageSize << 8) | flash[(size_t) at + kImageSizeAt + (size_t) i];
    imageSize = std::min (imageSize, kFlashSize);
    // An odd size reads one byte further, which kFlashSize (even) always leaves room for.
    return referenceChecksum (flash.data(), imageSize);
}

} // namespace kelto::emu
