/*
 * Writes a firmware image to a bootloader over HID reports. connect opens the device and exchanges
 * hello and readInfo; writeImage then sends beginWrite, the data reports and a commitBlock for
 * each block, finishWrite with a checksum comparison, and goodbye. Commands go through
 * sendCommand, which also checks the answers. The current... members track the step in progress,
 * and fail copies them into the failure record that getFailureDescription turns into text.
 * writeImage closes the handle whatever the outcome, so another transfer needs a new connect.
 */
#include "firmware/BootloaderLink.h"

#include "device/BootloaderHid.h"

#include <cstring>

namespace
{
// Every answer carries the code, the parameter's echo and four data bytes.
constexpr int kAnswerLength = 7;

// Only the digits are upper-cased, not the prefix: 171 gives "0xAB" and 5 gives "0x05".
juce::String hexByte (uint32_t value) { return "0x" + juce::String::toHexString ((int) value).paddedLeft ('0', 2).toUpperCase(); }
juce::String hexWord (uint32_t value) { return "0x" + juce::String::toHexString ((int) value).paddedLeft ('0', 4).toUpperCase(); }
} // namespace

BootloaderLink::BootloaderLink (kelto::HidBus& b) : bus (b) {}

BootloaderLink::~BootloaderLink() = default;

const char* BootloaderLink::commandName (uint8_t code) noexcept
{
    switch (code)
    {
        case kHello: return "hello";
        case kReadInfo: return "readInfo";
        case kBeginWrite: return "beginWrite";
        case kCommitBlock: return "commitBlock";
        case kFinishWrite: return "finishWrite";
        case kGoodbye: return "goodbye";
        default: return "an unknown command";
    }
}

void BootloaderLink::close()
{
    device.reset();
}

// Starts from an empty record so that no detail of an earlier failure survives. Callers that add
// details, such as an answer's length, must therefore do so after this call. It returns failed so
// that a caller can return its result directly.
LinkStatus BootloaderLink::fail (FailureReason reason) noexcept
{
    failure = {};
    failure.reason = reason;
    failure.command = currentCommand;
    failure.parameter = currentParameter;
    failure.timeoutMs = currentTimeoutMs;
    failure.block = currentBlock;
    failure.reportInBlock = currentReport;
    return LinkStatus::failed;
}

LinkStatus BootloaderLink::connect()
{
    // A new connection never reuses an old handle.
    close();
    failure = {};
    currentCommand = 0;
    currentBlock = -1;
    currentReport = -1;

    device = bus.open (kelto::device::bootloaderHid::kVendorId, kelto::device::bootloaderHid::kProductId);
    if (device == nullptr)
    {
        // The reason is recorded, but fail's own result is dropped: the caller gets noDevice,
        // which sets a failed opening apart from a device that opened and then failed.
        fail (bus.getLastOpenError().permissionDenied ? FailureReason::permissionDenied : FailureReason::cannotOpen);
        return LinkStatus::noDevice;
    }

    // Where the system holds the device to report lengths (Windows), every one
    // must be the length this link sends and reads; otherwise the first report
    // would be refused or cut, after the Kelto may already have been told to
    // begin writing.
    if (const auto lengths = device->reportLengths())
    {
        const std::pair<const char*, int> kinds[] = {
            { "feature", lengths->feature }, { "output", lengths->output }, { "input", lengths->input }
        };
        for (const auto& [kind, length] : kinds)
        {
            // The first kind with another length ends the connection, and the message names that
            // kind.
            if (length == kReportLength)
                continue;
            fail (FailureReason::reportLengths);
            failure.reportKind = kind;
            failure.systemReportLength = length;
            close();
            return LinkStatus::failed;
        }
    }

    if (handshake() != LinkStatus::ok)
    {
        // Closing touches only the device, so the failure recorded by the handshake stays
        // readable.
        close();
        return LinkStatus::failed;
    }

    return LinkStatus::ok;
}

LinkStatus BootloaderLink::handshake()
{
    if (sendCommand (kHello, 0, kAnswerTimeoutMs, buffer) != LinkStatus::ok)
        return LinkStatus::failed;

    if (sendCommand (kReadInfo, 0, kAnswerTimeoutMs, buffer) != LinkStatus::ok)
        return LinkStatus::failed;

    // The data follows the answer code in byte 0 and the echo in bytes 1 and 2. sendCommand has
    // already made sure that bytes 3 to 6 were received.
    std::memcpy (bootloaderInfo.data(), buffer + 3, bootloaderInfo.size());
    return LinkStatus::ok;
}

// The report buffer serves both ways: it is filled with the command, then overwritten by the
// answer. It must hold kReportLength bytes, and with kNoAnswer it still contains the command
// afterwards.
LinkStatus BootloaderLink::sendCommand (uint8_t code, uint16_t parameter, int timeoutMs, uint8_t* report)
{
    // Stored before the first check so that any failure below names this command. The block is
    // left as it is, which lets a failed commitBlock say which block it was for.
    currentCommand = code;
    currentParameter = parameter;
    currentTimeoutMs = timeoutMs;
    currentReport = -1;

    if (device == nullptr)
        return fail (FailureReason::notConnected);

    // The parameter travels low byte first: 0x0102 is sent as 02 01, and the echo must come back
    // in that order.
    const auto low = (uint8_t) (parameter & 0xFF);
    const auto high = (uint8_t) (parameter >> 8);

    // A report still queued from before would be read as this command's answer. This has to happen
    // before sending, or the real answer could be thrown away.
    if (timeoutMs != kNoAnswer)
        discardWaitingReports();

    // Byte 0 stays zero as the report ID, which hidapi expects in front of reports that have no
    // number; the command starts at byte 1.
    std::memset (report, 0, kReportLength);
    report[1] = code;
    report[2] = low;
    report[3] = high;

    if (device->sendFeatureReport (report, kReportLength) < 0)
        return fail (FailureReason::reportRefused);

    if (timeoutMs == kNoAnswer)
        return LinkStatus::ok;

    // hidapi hands the report over without its ID byte, so the answer starts at byte 0.
    const int received = device->readTimeout (report, kReportLength, timeoutMs);
    if (received < 0)
        return fail (FailureReason::readFailed);
    // Zero means that the time ran out without a report, while a negative result is an error.
    if (received == 0)
        return fail (FailureReason::noAnswer);

    // A shorter read would leave the command's own bytes where the answer's should be.
    if (received < kAnswerLength)
    {
        fail (FailureReason::shortAnswer);
        failure.answerLength = received;
        return LinkStatus::failed;
    }

    if (report[0] != (uint8_t) (code | kAnswerFlag))
    {
        fail (FailureReason::wrongAnswerCode);
        failure.answerCode = report[0];
        return LinkStatus::failed;
    }

    // The code alone would not tell two commitBlock answers apart; the echo ties the answer to the
    // block just sent.
    if (report[1] != low || report[2] != high)
    {
        fail (FailureReason::wrongEcho);
        failure.answerEcho = (uint16_t) (report[1] | (report[2] << 8));
        return LinkStatus::failed;
    }

    return LinkStatus::ok;
}

void BootloaderLink::discardWaitingReports()
{
    // hidraw and the Windows HID driver keep up to 64 reports per handle; a few more
    // reads than that empty the queue even while the odd report still comes in.
    uint8_t waiting[kReportLength];
    int discarded = 0;
    // A timeout of 0 returns at once when nothing waits. The limit of 80 ends the loop even if
    // reports keep arriving. A read error ends it too and is not reported here.
    while (discarded < 80 && device->readTimeout (waiting, sizeof (waiting), 0) > 0)
        ++discarded;

    if (discarded > 0)
    {
        discardedReports += discarded;
        juce::Logger::writeToLog ("bootloader: " + juce::String (discarded) + " waiting input report"
                                  + (discarded == 1 ? "" : "s") + " discarded before " + commandName (currentCommand));
    }
}

// Needs an open connection from connect. The observer may be null; it is told of progress and
// asked whether to stop before beginWrite, each data report, each commit and finishWrite.
LinkStatus BootloaderLink::writeImage (const FirmwareImage& image, TransferObserver* observer)
{
    // Whatever happens below, this handle has done its work.
    struct CloseWhenDone
    {
        // The destructor runs on each return path below, after the result and the failure record
        // have been set.
        BootloaderLink& link;
        ~CloseWhenDone() { link.close(); }
    } closeWhenDone { *this };

    failure = {};
    currentCommand = 0;
    currentBlock = -1;
    currentReport = -1;

    if (device == nullptr)
        return fail (FailureReason::notConnected);

    const uint32_t imageSize = image.getImageSize();
    const uint32_t blockSize = image.getBlockSize();
    // A block size of zero gives no blocks here instead of a division by zero, and is refused
    // below.
    const uint32_t blockCount = blockSize == 0 ? 0 : imageSize / blockSize;
    // Rounded up: 100 bytes need two reports, 128 also two. The check below therefore counts whole
    // reports: three blocks of 100 read up to 200 + 128 = 328, not 300. It uses 64 bits so that
    // the sum cannot wrap.
    const uint32_t reportsPerBlock = (blockSize + kDataBytesPerReport - 1) / kDataBytesPerReport;

    // A loaded image never gets here otherwise; checked all the same, as a
    // report past the end of data would send whatever lies behind it.
    if (! image.hasHeader() || blockSize == 0
        || (blockCount > 0
            && (uint64_t) (blockCount - 1) * blockSize + (uint64_t) reportsPerBlock * kDataBytesPerReport > FirmwareImage::kSize))
        return fail (FailureReason::unusableImage);

    const auto stopRequested = [observer] { return observer != nullptr && observer->shouldStop(); };

    if (observer != nullptr)
        observer->blocksDone (0, blockCount);

    if (stopRequested())
        return fail (FailureReason::stopped);

    if (sendCommand (kBeginWrite, 0, kNoAnswer, buffer) != LinkStatus::ok)
        return LinkStatus::failed;

    for (uint32_t b = 0; b < blockCount; ++b)
    {
        currentBlock = b;
        // Command 0 together with a report number is how getFailureDescription recognises a data
        // report, so the last command's code must not linger.
        currentCommand = 0;
        currentReport = -1;
        const uint8_t* blockStart = image.data + (size_t) b * blockSize;

        // When blockSize is not a multiple of 64 the last report runs into the
        // next block; those bytes go again with that block.
        for (uint32_t p = 0, r = 0; p < blockSize; p += kDataBytesPerReport, ++r)
        {
            currentReport = (int) r;
            if (stopRequested())
                return fail (FailureReason::stopped);

            // sendCommand shares this buffer and leaves the answer's code in byte 0, so the report
            // ID has to be cleared again.
            buffer[0] = 0;
            std::memcpy (buffer + 1, blockStart + p, kDataBytesPerReport);

            if (device->write (buffer, kReportLength) < 0)
                return fail (FailureReason::reportRefused);
        }

        // A stop here leaves the block's data sent but not committed.
        if (stopRequested())
            return fail (FailureReason::stopped);

        if (sendCommand (kCommitBlock, (uint16_t) (b & 0xFFFF), kAnswerTimeoutMs, buffer) != LinkStatus::ok)
            return LinkStatus::failed;

        // Told only after the Kelto has answered the commit, so the count covers acknowledged
        // blocks.
        if (observer != nullptr)
            observer->blocksDone (b + 1, blockCount);
    }

    // Without this, a stop or failure from here on would be attributed to the last block.
    currentBlock = -1;
    currentReport = -1;

    if (stopRequested())
        return fail (FailureReason::stopped);

    if (sendCommand (kFinishWrite, 0, kFinishTimeoutMs, buffer) != LinkStatus::ok)
        return LinkStatus::failed;

    // The checksum arrives low byte first: 78 56 34 12 is 0x12345678. Each byte is widened before
    // shifting, as a high byte of 0x80 or more would not fit a signed int.
    const uint32_t deviceChecksum = (uint32_t) buffer[3] | ((uint32_t) buffer[4] << 8)
                                    | ((uint32_t) buffer[5] << 16) | ((uint32_t) buffer[6] << 24);
    // On a mismatch the method returns before goodbye is sent.
    if (deviceChecksum != image.checksum)
    {
        fail (FailureReason::checksumMismatch);
        failure.deviceChecksum = deviceChecksum;
        failure.imageChecksum = image.checksum;
        return LinkStatus::failed;
    }

    // No answer is awaited, so success here means only that the report was accepted for sending.
    if (sendCommand (kGoodbye, 0, kNoAnswer, buffer) != LinkStatus::ok)
        return LinkStatus::failed;

    return LinkStatus::ok;
}

juce::String BootloaderLink::getFailureDescription() const
{
    const bool isDataReport = failure.command == 0 && failure.reportInBlock >= 0;

    // "commitBlock for block 5", "data report 2 of block 5", "hello".
    juce::String blockPart;
    if (failure.command == kCommitBlock && failure.block >= 0)
        blockPart << " for block " << failure.block;

    juce::String what;
    // Reports are counted from 1 in the text, blocks from 0: a reportInBlock of 1 in block 5 reads
    // "data report 2 of block 5".
    if (isDataReport)
        what << "data report " << (failure.reportInBlock + 1) << " of block " << failure.block;
    else
        what << commandName (failure.command) << blockPart;

    switch (failure.reason)
    {
        case FailureReason::none:
            return {};
        case FailureReason::cannotOpen:
            return "the bootloader could not be opened";
        case FailureReason::permissionDenied:
            return "the bootloader could not be opened: permission denied";
        case FailureReason::reportLengths:
            return "the system reports the bootloader's " + juce::String (failure.reportKind) + " reports as "
                   + juce::String (failure.systemReportLength) + " bytes long, but this program uses "
                   + juce::String (kReportLength) + "-byte reports; the update was not started";
        case FailureReason::notConnected:
            return "the bootloader was not connected";
        case FailureReason::unusableImage:
            return "the image's blocks do not fit in the firmware buffer";
        case FailureReason::reportRefused:
            return "the Kelto refused "
                   + (isDataReport ? what : "the " + juce::String (commandName (failure.command)) + " command" + blockPart);
        case FailureReason::readFailed:
            return "reading the answer to " + what + " failed";
        case FailureReason::noAnswer:
            return "no answer to " + what + " within " + juce::String (failure.timeoutMs) + " ms";
        case FailureReason::shortAnswer:
            return "the answer to " + what + " was too short (" + juce::String (failure.answerLength) + " bytes)";
        case FailureReason::wrongAnswerCode:
            return "wrong answer to " + what + " (byte 0 was " + hexByte (failure.answerCode) + ", expected "
                   + hexByte ((uint32_t) (failure.command | kAnswerFlag)) + ")";
        case FailureReason::wrongEcho:
            return "the answer to " + what + " echoed " + hexWord (failure.answerEcho) + " instead of "
                   + hexWord (failure.parameter);
        case FailureReason::stopped:
            // The block is -1 before the first block and after the last, and the text then names
            // none.
            return failure.block >= 0 ? "stopped during block " + juce::String (failure.block) : juce::String ("stopped");
        case FailureReason::checksumMismatch:
            return "checksum mismatch: the Kelto reported 0x" + FirmwareImage::checksumToText (failure.deviceChecksum)
                   + ", the image has 0x" + FirmwareImage::checksumToText (failure.imageChecksum);
    }

    return {};
}
