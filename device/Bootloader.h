#pragma once

// The Kelto's main-board bootloader, the protocol logic alone, in plain C++:
// the command table, the order of the exchange, the flash and its block size,
// the image checksum and the fault switches. It knows nothing of threads,
// clocks or handles: the emulated bootloader (emulator/EmulatedBootloader)
// adds those for the program's HID seam, the hidapi stand-in adds them for the
// real USB path (through the C interface in device/kelto_bootloader.h).
//
// Commands arrive as 64-byte reports (code, 16-bit parameter little-endian,
// the rest unused), image data as 64-byte reports. Each command that has an
// answer gives one 64-byte answer: the code with bit 7 set, the parameter
// echoed, up to four payload bytes.
//
// It is as strict as the device: the exchange runs hello, readInfo,
// beginWrite, for each block its data reports and then commitBlock with the
// next block number, finishWrite, goodbye. Whatever comes out of that order
// (data before beginWrite, a block out of order or with a report too many or
// too few, goodbye before finishWrite, ...) goes unanswered and is recorded
// as a violation. The block size is the bootloader's own (setBlockSize); a
// block takes ceil(blockSize / 64) data reports, of which the first blockSize
// bytes go to flash at block number × blockSize.
//
// finishWrite is answered with the checksum of flash bytes 0 .. imageSize-1,
// imageSize read from the image header in flash; with no header there it
// answers 0. The checksum, the tag search and the flash size are the device's
// own, written from the protocol's description, so that a fault in the
// program's cannot cancel out against them.
//
// Not thread-safe: whoever wraps it holds one lock around it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelto::device
{

class Bootloader
{
public:
    static constexpr uint32_t kFlashSize = 266240; // the main board's flash, in bytes
    static constexpr int kReportSize = 64;         // a command or data report without its report ID
    static constexpr int kAnswerLength = 64;
    static constexpr int kDefaultBlockSize = 256;

    // The command codes the bootloader knows; an answer carries the code with bit 7 set.
    static constexpr uint8_t kHello = 0x0C;
    static constexpr uint8_t kReadInfo = 0x05;
    static constexpr uint8_t kBeginWrite = 0x03;
    static constexpr uint8_t kCommitBlock = 0x07;
    static constexpr uint8_t kFinishWrite = 0x04;
    static constexpr uint8_t kGoodbye = 0x0E;
    static constexpr uint8_t kAnswerFlag = 0x80;

    // Faults, one at a time. Each hits one report (see setFault) and is then spent.
    enum class Fault
    {
        none,
        noAnswer,         // the command gets no answer
        lateAnswer,       // the answer comes after the command's time limit
        wrongCommandByte, // answer byte 0 is the code without bit 7
        wrongEcho,        // the answer echoes the parameter + 1
        wrongChecksum,    // finishWrite reports a checksum that is one off
        refuseReport      // the report is refused: the send returns -1
    };

    // Fault target for data reports; command codes target commands.
    static constexpr uint8_t kDataReport = 0x00;

    Bootloader();

    // The command's name, or nullptr for a code the bootloader does not know.
    static const char* commandName (uint8_t code);

    // The time limits of the command table; 0 for a command without an answer.
    static int answerTimeLimitMs (uint8_t code);

    // The image checksum, step by step as the protocol describes it: a 24-bit
    // register shifted once per little-endian 16-bit word, the bit shifted out
    // of bit 23 fed back through 0x80001B. An odd length takes the byte after
    // the range as its last word's high byte.
    static uint32_t referenceChecksum (const uint8_t* bytes, size_t length);

    // The lowest position of an image header (one of the four tags, the whole
    // 19-byte header inside bytes [0, length)), or -1.
    static int64_t findHeader (const uint8_t* bytes, size_t length);
    // The header's blockSize field at that position, or 0 without a header.
    static int headerBlockSize (const uint8_t* bytes, size_t length);

    struct Answer
    {
        uint8_t code = 0;       // the command answered
        Fault fault = Fault::none; // the fault that hit it (lateAnswer: its wrapper delays it)
        std::array<uint8_t, kAnswerLength> bytes {};
    };

    struct Outcome
    {
        bool refused = false;  // refuseReport hit it: the send fails, nothing was taken
        bool answered = false; // answer holds what the computer will read
        Answer answer;
    };

    // A command report, or a data report: kReportSize bytes.
    Outcome command (const uint8_t* report);
    Outcome data (const uint8_t* report);

    // Powered off: the next start begins a new exchange.
    void powerOff();

    //==============================================================================
    // target is a command code or kDataReport; occurrence counts the reports of
    // that target from 0, starting when the fault is set.
    void setFault (Fault fault, uint8_t target, int occurrence = 0);
    Fault getFault() const { return fault; }
    uint8_t getFaultTarget() const { return faultTarget; }
    int getFaultOccurrence() const { return faultOccurrence; }

    // 1..65535; other values are brought into that range.
    void setBlockSize (int bytes);
    int getBlockSize() const { return blockSize; }

    // What the bootloader calls its four info bytes: 'K', 'B', major, minor.
    void setInfo (std::array<uint8_t, 4> newInfo) { info = newInfo; }
    std::array<uint8_t, 4> getInfo() const { return info; }

    //==============================================================================
    // Flash as the device has it now (erased to 0xFF by beginWrite).
    const std::vector<uint8_t>& getFlash() const { return flash; }
    int getBlocksCommitted() const { return (int) blocksCommitted; }
    bool wasGoodbyeReceived() const { return goodbye; }

    // The checksum that finishWrite reports for the flash as it is now.
    uint32_t checksumOfFlash() const;

    // One line on the last transfer.
    std::string getSummary() const;

    // Every report it did not accept, with what was wrong, oldest first.
    const std::vector<std::string>& getViolations() const { return violations; }
    void clearViolations() { violations.clear(); }

private:
    // Where the exchange stands.
    enum class Phase
    {
        idle,     // nothing yet, or after goodbye
        greeted,  // hello answered
        ready,    // readInfo answered
        writing,  // beginWrite taken, blocks under way
        finished  // finishWrite answered
    };

    bool takeFault (uint8_t target, Fault& hit);
    bool handleCommand (uint8_t code, const uint8_t* echo, Fault hit, Outcome& outcome); // false: unanswered
    void answer (uint8_t code, const uint8_t* echo, Fault hit, const uint8_t* payload, Outcome& outcome);
    void startSession();
    void violation (const std::string& text) { violations.push_back (text); }

    Fault fault = Fault::none;
    uint8_t faultTarget = 0;
    int faultOccurrence = 0;
    int faultCount = 0;
    int blockSize = kDefaultBlockSize;
    std::array<uint8_t, 4> info { 'K', 'B', 1, 0 };
    std::vector<std::string> violations;

    Phase phase = Phase::idle;
    std::vector<uint8_t> flash = std::vector<uint8_t> (kFlashSize, 0xFF);
    std::vector<uint8_t> pending; // data bytes of the block under way
    int pendingReports = 0;
    uint32_t blocksCommitted = 0;
    bool sessionStarted = false;
    bool finished = false;
    bool goodbye = false;
    uint32_t reportedChecksum = 0;
};

} // namespace kelto::device
