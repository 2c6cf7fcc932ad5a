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

// How long the computer waits for each answer: a late answer comes after this.
int answerTimeLimitMs (uint8_t code) { return code == kFinishWrite ? 5000 : 100; }

// The first image header in bytes [0, length): its position, or -1.
int64_t findTag (const uint8_t* bytes, size_t length)
{
    if (length < FirmwareImage::kHeaderSize)
        return -1;

    for (size_t p = 0; p + FirmwareImage::kHeaderSize <= length; ++p)
        if (bytes[p] == 'K' && FirmwareImage::kindOfTag (bytes + p) != FirmwareKind::none)
            return (int64_t) p;

    return -1;
}

uint32_t readLittleEndian (const uint8_t* p, int count)
{
    uint32_t value = 0;
    for (int i = count; --i >= 0;)
        value = (value << 8) | p[i];
    return value;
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
    received.reserve (2 * (size_t) kFlashSize);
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
    return (int) blocks.size();
}

bool EmulatedBootloader::wasGoodbyeReceived() const
{
    std::lock_guard<std::mutex> guard (lock);
    return goodbye;
}

uint32_t EmulatedBootloader::getLearnedBlockSize() const
{
    std::lock_guard<std::mutex> guard (lock);
    return learnBlockSize();
}

std::vector<uint8_t> EmulatedBootloader::getFlash() const
{
    std::lock_guard<std::mutex> guard (lock);
    std::vector<uint8_t> flash;
    layFlash (flash, learnBlockSize());
    return flash;
}

uint32_t EmulatedBootloader::computeReceivedChecksum() const
{
    std::lock_guard<std::mutex> guard (lock);
    std::vector<uint8_t> flash;
    layFlash (flash, learnBlockSize());
    return checksumOf (flash);
}

juce::String EmulatedBootloader::getSummary() const
{
    std::lock_guard<std::mutex> guard (lock);

    if (! writing && ! finished && blocks.empty())
        return "No transfer yet.";

    const auto blockSize = learnBlockSize();
    juce::String text;
    text << (int) blocks.size() << " block(s) received";
    if (blockSize > 0)
        text << " of " << (int) blockSize << " bytes";
    else
        text << ", no image header among them";

    if (finished)
        text << "; reported checksum 0x" << FirmwareImage::checksumToText (reportedChecksum);
    else
        text << "; no finishWrite yet";

    text << (goodbye ? "; goodbye received." : "; no goodbye.");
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
    if (hit == Fault::lateAnswer)
        delay += answerTimeLimitMs (code) + kLateByMs;
    answer.due = Clock::now() + std::chrono::milliseconds (delay);

    answers.push_back (answer);
    answerArrived.notify_all();
}

void EmulatedBootloader::startSession()
{
    received.clear();
    pendingStart = 0;
    blocks.clear();
    lastBlockNumber = 0;
    writing = true;
    finished = false;
    goodbye = false;
    reportedChecksum = 0;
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
    const uint8_t* echo = data + 2;

    switch (code)
    {
        case kHello:
            queueAnswer (code, echo, hit, nullptr);
            break;

        case kReadInfo:
            queueAnswer (code, echo, hit, info.data());
            break;

        case kBeginWrite:
            startSession();
            break;

        case kCommitBlock:
        {
            // Block numbers travel as 16 bits; the device counts on past 65535.
            const uint32_t low = (uint32_t) (echo[0] | (echo[1] << 8));
            uint32_t number = (lastBlockNumber & ~0xFFFFu) | low;
            if (! blocks.empty() && number + 0x8000u < lastBlockNumber)
                number += 0x10000u;
            lastBlockNumber = number;

            blocks.push_back ({ number, pendingStart, received.size() - pendingStart });
            pendingStart = received.size();
            queueAnswer (code, echo, hit, nullptr);
            break;
        }

        case kFinishWrite:
        {
            std::vector<uint8_t> flash;
            layFlash (flash, learnBlockSize());
            reportedChecksum = checksumOf (flash);
            finished = true;

            uint32_t answered = reportedChecksum;
            if (hit == Fault::wrongChecksum)
                answered ^= 1;
            const uint8_t payload[4] = { (uint8_t) answered, (uint8_t) (answered >> 8), (uint8_t) (answered >> 16),
                                         (uint8_t) (answered >> 24) };
            queueAnswer (code, echo, hit, payload);
            break;
        }

        case kGoodbye:
            goodbye = true;
            writing = false;
            break;

        default:
            break; // unknown commands go unanswered
    }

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
    received.insert (received.end(), data + 1, data + kReportLength);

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

    for (;;)
    {
        if (isGone (handleGeneration))
            return -1;

        const auto now = Clock::now();
        if (! answers.empty() && answers.front().due <= now)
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
uint32_t EmulatedBootloader::learnBlockSize() const
{
    // Blocks by number, so that the lowest address holding a tag wins.
    std::vector<const Block*> order;
    order.reserve (blocks.size());
    for (const auto& b : blocks)
        order.push_back (&b);
    std::stable_sort (order.begin(), order.end(), [] (const Block* a, const Block* b) { return a->number < b->number; });

    for (const auto* b : order)
    {
        const auto at = findTag (received.data() + b->offset, b->length);
        if (at >= 0)
        {
            const auto blockSize = readLittleEndian (received.data() + b->offset + at + FirmwareImage::kBlockSizeOffset, 2);
            if (blockSize > 0)
                return blockSize;
        }
    }
    return 0;
}

void EmulatedBootloader::layFlash (std::vector<uint8_t>& flash, uint32_t blockSize) const
{
    flash.assign (kFlashSize, 0xFF);
    if (blockSize == 0)
        return;

    // In the order committed: a block sent twice ends up as sent last.
    for (const auto& b : blocks)
    {
        const uint64_t start = (uint64_t) b.number * blockSize;
        if (start >= kFlashSize)
            continue;
        const size_t count = (size_t) std::min<uint64_t> ({ (uint64_t) b.length, (uint64_t) blockSize, kFlashSize - start });
        std::memcpy (flash.data() + start, received.data() + b.offset, count);
    }
}

uint32_t EmulatedBootloader::checksumOf (const std::vector<uint8_t>& flash) const
{
    const auto at = findTag (flash.data(), flash.size());
    if (at < 0)
        return 0;

    uint32_t imageSize = readLittleEndian (flash.data() + at + FirmwareImage::kImageSizeOffset, 4);
    imageSize = std::min (imageSize, kFlashSize);
    // An odd size reads one byte further, which kFlashSize (even) always leaves room for.
    return FirmwareImage::computeChecksum (flash.data(), imageSize);
}

} // namespace kelto::emu
