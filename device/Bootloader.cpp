/*
 * Plays the device's side of a firmware transfer as a state machine. A report enters through
 * command or data, where takeFault first decides whether the set fault hits it; then the phase
 * decides whether it is accepted. Data reports collect in pending, commitBlock moves them to
 * flash, and finishWrite computes the checksum from flash. What happened comes back in an Outcome,
 * while rejected reports leave a line in violations.
 */
#include "device/Bootloader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kelto::device
{
namespace
{
// The image header as the bootloader reads it: an 8-byte tag, imageSize at
// offset 13 (4 bytes, little-endian), blockSize at offset 17 (2 bytes).
constexpr size_t kTagLength = 8;
constexpr size_t kImageSizeAt = 13;
constexpr size_t kBlockSizeAt = 17;
constexpr size_t kHeaderLength = 19;
// Each tag is exactly kTagLength characters, as findHeader compares that many bytes without
// looking for an end.
const char* const kTags[] = { "KeltoMBD", "KeltoMB2", "KeltoVox", "KeltoVC2" };

std::string hex4 (uint32_t value)
{
    char text[16];
    std::snprintf (text, sizeof (text), "0x%04X", (unsigned) value);
    return text;
}
} // namespace

Bootloader::Bootloader()
{
    // Room for the largest block: 65535 bytes take 1024 reports, which is 65536 bytes, so
    // collecting data never reallocates.
    pending.reserve (65536 + 64);
}

const char* Bootloader::commandName (uint8_t code)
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

int Bootloader::answerTimeLimitMs (uint8_t code)
{
    switch (code)
    {
        case kHello:
        case kReadInfo:
        case kCommitBlock:  return 100;
        case kFinishWrite:  return 5000;
        // beginWrite and goodbye end up here with the unknown codes, as handleCommand does not
        // answer them.
        default:            return 0;
    }
}

uint32_t Bootloader::referenceChecksum (const uint8_t* bytes, size_t length)
{
    uint32_t reg = 0;
    for (size_t i = 0; i < length; i += 2)
    {
        const uint32_t word = (uint32_t) bytes[i] | ((uint32_t) bytes[i + 1] << 8);
        // Bit 23 has to be read before the shift loses it. With the register at 0x800000 and a
        // word of 0, the shift leaves 0 and the feedback makes it 0x80001B.
        const bool carry = (reg & 0x800000u) != 0;
        reg = (reg << 1) & 0xFFFFFFu; // bit 23 leaves the register
        if (carry)
            reg ^= 0x80001Bu;
        reg = (reg ^ word) & 0xFFFFFFu;
    }
    return reg;
}

int64_t Bootloader::findHeader (const uint8_t* bytes, size_t length)
{
    // Written as a sum because length - kHeaderLength would wrap round for a buffer shorter than a
    // header. Such a buffer ends the loop at once and gives -1.
    for (size_t p = 0; p + kHeaderLength <= length; ++p)
        for (const char* tag : kTags)
            if (std::memcmp (bytes + p, tag, kTagLength) == 0)
                return (int64_t) p;
    return -1;
}

int Bootloader::headerBlockSize (const uint8_t* bytes, size_t length)
{
    const auto at = findHeader (bytes, length);
    if (at < 0)
        return 0;
    // findHeader accepts a position only when all 19 bytes fit, so both bytes of the field can be
    // read.
    return bytes[(size_t) at + kBlockSizeAt] | (bytes[(size_t) at + kBlockSizeAt + 1] << 8);
}

//==============================================================================
void Bootloader::powerOff()
{
    // Only the exchange and the unfinished block are lost. Flash, counters, violations and a
    // waiting fault stay, so getSummary can still describe the last transfer.
    phase = Phase::idle;
    pending.clear();
    pendingReports = 0;
}

void Bootloader::setFault (Fault newFault, uint8_t target, int occurrence)
{
    // Replaces a fault that is still waiting and starts the count afresh. A negative occurrence
    // counts as 0, the next matching report.
    fault = newFault;
    faultTarget = target;
    faultOccurrence = std::max (0, occurrence);
    faultCount = 0;
}

void Bootloader::setBlockSize (int bytes)
{
    // The lower bound of 1 keeps a block at one report or more; the upper one is the most the
    // header's two-byte field can express.
    blockSize = std::min (65535, std::max (1, bytes));
}

std::string Bootloader::getSummary() const
{
    std::string text;
    // Set by startSession and not cleared again, so this text appears only before the first
    // beginWrite.
    if (! sessionStarted)
        text += "No transfer yet";
    else
    {
        text += std::to_string (blocksCommitted) + " block(s) of " + std::to_string (blockSize) + " bytes received";
        if (finished)
        {
            char checksum[16];
            std::snprintf (checksum, sizeof (checksum), "%X", (unsigned) reportedChecksum);
            text += std::string ("; reported checksum 0x") + checksum;
        }
        else
            text += "; no finishWrite yet";
        text += goodbye ? "; goodbye received" : "; no goodbye";
    }
    text += "; " + std::to_string (violations.size()) + " violation(s).";
    return text;
}

bool Bootloader::takeFault (uint8_t target, Fault& hit)
{
    hit = Fault::none;
    if (fault == Fault::none || target != faultTarget)
        return false;
    // The count moves on only for reports of the target. With occurrence 2, counts 0 and 1 pass
    // and the third report is hit.
    if (faultCount++ != faultOccurrence)
        return false;

    hit = fault;
    // Clearing it makes the fault strike once: a repeat of the same command goes through normally.
    fault = Fault::none;
    return true;
}

void Bootloader::answer (uint8_t code, const uint8_t* echo, Fault hit, const uint8_t* payload, Outcome& outcome)
{
    // By now handleCommand has carried the command out, so only the answer is lost. After a
    // commitBlock hit this way the block is in flash and the next number is due.
    if (hit == Fault::noAnswer)
        return;

    auto& a = outcome.answer;
    a.code = code;
    // lateAnswer changes no byte here; it is passed on in this field for the wrapper to act upon.
    a.fault = hit;
    a.bytes.fill (0);
    a.bytes[0] = hit == Fault::wrongCommandByte ? code : (uint8_t) (code | kAnswerFlag);

    uint16_t parameter = (uint16_t) (echo[0] | (echo[1] << 8));
    // The 16-bit value wraps, so an echo of 0xFFFF becomes 0.
    if (hit == Fault::wrongEcho)
        ++parameter;
    a.bytes[1] = (uint8_t) (parameter & 0xFF);
    a.bytes[2] = (uint8_t) (parameter >> 8);

    // A payload must hold four bytes. Without one, bytes 3 to 6 stay 0, like the rest of the
    // report.
    if (payload != nullptr)
        std::memcpy (a.bytes.data() + 3, payload, 4);

    outcome.answered = true;
}

void Bootloader::startSession()
{
    // beginWrite erases the flash.
    std::fill (flash.begin(), flash.end(), (uint8_t) 0xFF);
    // Left-over data or an old block count would spoil the first commit, which must be for block 0
    // and start from an empty buffer.
    pending.clear();
    pendingReports = 0;
    blocksCommitted = 0;
    sessionStarted = true;
    finished = false;
    goodbye = false;
    reportedChecksum = 0;
}

Bootloader::Outcome Bootloader::command (const uint8_t* report)
{
    Outcome outcome;
    const uint8_t code = report[0];
    Fault hit;
    // The fault is looked up before the command is checked, so a report that is out of order still
    // counts as an occurrence.
    takeFault (code, hit);

    // A refused report does not reach handleCommand: phase and data stay as they were and no
    // violation is noted.
    if (hit == Fault::refuseReport)
        outcome.refused = true;
    else
        handleCommand (code, report + 1, hit, outcome);
    return outcome;
}

bool Bootloader::handleCommand (uint8_t code, const uint8_t* echo, Fault hit, Outcome& outcome)
{
    const uint32_t parameter = (uint32_t) (echo[0] | (echo[1] << 8));
    const auto* name = commandName (code);

    if (name == nullptr)
    {
        char text[40];
        std::snprintf (text, sizeof (text), "unknown command 0x%02X", (unsigned) code);
        violation (text);
        return false;
    }

    // Only a block number travels as a parameter.
    if (code != kCommitBlock && parameter != 0)
    {
        violation (std::string (name) + " with parameter " + hex4 (parameter) + ", not 0");
        return false;
    }

    auto outOfOrder = [&] (const char* after)
    {
        // The phase is left alone, so the computer can go on with the right command after a
        // mistake.
        violation (std::string (name) + " out of order: it must follow " + after);
        return false;
    };

    switch (code)
    {
        case kHello:
            // Always welcome: a new exchange begins, and an unfinished write is abandoned.
            phase = Phase::greeted;
            pending.clear();
            pendingReports = 0;
            answer (code, echo, hit, nullptr, outcome);
            return true;

        case kReadInfo:
            // Also accepted when already ready, so a readInfo whose answer was lost can be
            // repeated without a new hello.
            if (phase != Phase::greeted && phase != Phase::ready)
                return outOfOrder ("hello");
            phase = Phase::ready;
            answer (code, echo, hit, info.data(), outcome);
            return true;

        case kBeginWrite:
            // A finished transfer does not lead back here directly; hello and readInfo have to
            // come again first.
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
            // Rounds up: 256 bytes take 4 reports, and 100 bytes take (100 + 63) / 64 = 2.
            const int reportsPerBlock = (blockSize + kReportSize - 1) / kReportSize;
            const std::string block = "commitBlock for block " + std::to_string (due);

            // The report carries only the low 16 bits of the number. With 4-byte blocks flash
            // holds 66560 of them, and block 65536 is sent as 0.
            if (parameter != (due & 0xFFFFu))
            {
                violation ("commitBlock with block number " + hex4 (parameter) + " when block " + std::to_string (due)
                           + " (" + hex4 (due & 0xFFFFu) + ") was due");
            }
            else if (pendingReports != reportsPerBlock)
            {
                violation (block + " after " + std::to_string (pendingReports) + " data report(s); a block of "
                           + std::to_string (blockSize) + " bytes takes " + std::to_string (reportsPerBlock));
            }
            else if ((uint64_t) (due + 1) * (uint64_t) blockSize > kFlashSize)
            {
                // With 256-byte blocks flash holds 1040, numbered 0 to 1039, so block 1040 is the
                // first to be turned away.
                violation (block + ": past the end of flash");
            }
            else
            {
                // The checks above guarantee enough pending bytes and room in flash. A 100-byte
                // block has 128 bytes pending, and the 28 of padding are dropped.
                std::memcpy (flash.data() + (size_t) due * (size_t) blockSize, pending.data(), (size_t) blockSize);
                ++blocksCommitted;
                pending.clear();
                pendingReports = 0;
                answer (code, echo, hit, nullptr, outcome);
                return true;
            }

            // A strict device drops the spoilt block; the computer may send it again.
            pending.clear();
            // blocksCommitted and the phase stay as they are, so the same block number is still
            // due.
            pendingReports = 0;
            return false;
        }

        case kFinishWrite:
        {
            if (phase != Phase::writing)
                return outOfOrder ("beginWrite");
            // The phase stays writing and the data stays pending. A commitBlock clears it, whether
            // accepted or not, and then finishWrite can be sent again.
            if (pendingReports != 0)
            {
                violation ("finishWrite with " + std::to_string (pendingReports) + " data report(s) of an uncommitted block");
                return false;
            }

            reportedChecksum = checksumOfFlash();
            finished = true;
            phase = Phase::finished;

            uint32_t answered = reportedChecksum;
            // Only the copy being sent is altered, by its lowest bit; getSummary goes on showing
            // the value computed from flash.
            if (hit == Fault::wrongChecksum)
                answered ^= 1;
            // Low byte first; the last byte is 0, since the checksum has 24 bits.
            const uint8_t payload[4] = { (uint8_t) answered, (uint8_t) (answered >> 8), (uint8_t) (answered >> 16),
                                         (uint8_t) (answered >> 24) };
            answer (code, echo, hit, payload, outcome);
            return true;
        }

        case kGoodbye:
            if (phase != Phase::finished)
                return outOfOrder ("finishWrite");
            goodbye = true;
            // Back to idle without touching flash or the counters, which can still be read after
            // the transfer.
            phase = Phase::idle;
            return true;

        default:
            return false;
    }
}

Bootloader::Outcome Bootloader::data (const uint8_t* report)
{
    Outcome outcome;
    Fault hit;
    takeFault (kDataReport, hit);
    if (hit == Fault::refuseReport)
    {
        outcome.refused = true;
        return outcome;
    }

    // Reports beyond this number are counted but not stored, so pending does not outgrow one block
    // however many arrive.
    const int reportsPerBlock = (blockSize + kReportSize - 1) / kReportSize;
    if (phase != Phase::writing)
    {
        // The data is dropped and the phase kept; this also covers reports that arrive after
        // goodbye, when the phase is idle again.
        violation (std::string ("data report ") + (phase == Phase::finished ? "after finishWrite" : "before beginWrite"));
    }
    else if (pendingReports >= reportsPerBlock)
    {
        // More than the block takes: it is spoilt, and its commit (or finishWrite) says so.
        ++pendingReports;
    }
    else
    {
        pending.insert (pending.end(), report, report + kReportSize);
        ++pendingReports;
    }
    return outcome;
}

uint32_t Bootloader::checksumOfFlash() const
{
    const auto at = findHeader (flash.data(), flash.size());
    if (at < 0)
        return 0;

    uint32_t imageSize = 0;
    // Goes from the highest byte down because the field is little-endian: 00 04 00 00 gives 0x400,
    // 1024 bytes.
    for (int i = 3; i >= 0; --i)
        imageSize = (imageSize << 8) | flash[(size_t) at + kImageSizeAt + (size_t) i];
    // The size comes from whatever was written, and an erased field reads 0xFFFFFFFF, so it is
    // capped to keep the checksum inside flash. The range starts at flash byte 0, not at the
    // header.
    imageSize = std::min (imageSize, kFlashSize);
    // An odd size reads one byte further, which kFlashSize (even) always leaves room for.
    return referenceChecksum (flash.data(), imageSize);
}

} // namespace kelto::device
