#pragma once

#include "firmware/FirmwareImage.h"
#include "platform/HidBus.h"

#include <juce_core/juce_core.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kelto::emu
{

// The Kelto's main-board bootloader as the computer sees it over USB HID.
//
// Commands arrive as 65-byte feature reports and image data as 65-byte output
// reports, both with report ID 0; each command that has an answer puts one
// 64-byte input report into a queue, from which readTimeout takes it once it is
// due (after the answer delay), honouring the caller's time-out.
//
// It is as strict as the device: the exchange runs hello, readInfo,
// beginWrite, for each block its data reports and then commitBlock with the
// next block number, finishWrite, goodbye. Whatever comes out of that order
// (data before beginWrite, a block out of order or with a report too many or
// too few, goodbye before finishWrite, ...) goes unanswered and is recorded
// as a violation. The block size is the bootloader's own, as it knows its
// flash (setBlockSize); a block takes ceil(blockSize / 64) data reports, of
// which the first blockSize bytes go to flash at block number × blockSize.
//
// finishWrite is answered after the time a check of the flash takes, with the
// checksum of flash bytes 0 .. imageSize-1, imageSize read from the image
// header in flash; with no header there it answers 0. The checksum and the
// tag search are the emulator's own, written from the protocol's description,
// so that a fault in the program's cannot cancel out against them.
//
// Everything is guarded by one lock: the link talks to it from the updater
// thread while tests and the control window read it from the message thread.
class EmulatedBootloader
{
public:
    static constexpr uint32_t kFlashSize = FirmwareImage::kSize;
    static constexpr int kReportLength = 65;
    static constexpr int kAnswerLength = 64;
    static constexpr int kLateByMs = 1;           // a late answer comes this long after the command's time limit
    static constexpr int kDefaultBlockSize = 256;
    static constexpr int kDefaultCheckTimeMs = 1500; // how long finishWrite takes to check the flash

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

    // Fault target for data (output) reports; command codes target commands.
    static constexpr uint8_t kDataReport = 0x00;

    enum class ReportKind
    {
        feature, // a command from the computer (65 bytes)
        output,  // image data from the computer (65 bytes)
        answer   // an input report the computer read (64 bytes)
    };

    struct Report
    {
        ReportKind kind;
        std::vector<uint8_t> bytes;
        bool refused = false; // the device refused it (refuseReport)
    };

    // isAttached says whether the bootloader is on the bus (the Kelto is in
    // update mode); unplug is called when the unplug fault removes it.
    EmulatedBootloader (std::function<bool()> isAttached, std::function<void()> unplug);
    ~EmulatedBootloader();

    // A handle as hid_open gives it. It stops working for good once the
    // bootloader has left the bus.
    std::unique_ptr<HidDevice> open();

    // The bootloader has left the bus: every open handle fails from now on,
    // and a read waiting on one returns at once.
    void leaveBus();

    //==============================================================================
    // Fault switches.
    // target is a command code or kDataReport; occurrence counts the reports of
    // that target from 0, starting when the fault is set.
    void setFault (Fault fault, uint8_t target, int occurrence = 0);
    void clearFault() { setFault (Fault::none, 0, 0); }
    Fault getFault() const;
    uint8_t getFaultTarget() const;
    int getFaultOccurrence() const;

    // The bootloader leaves the bus after accepting this many more reports; 0: never.
    void setUnplugAfterReports (int count);
    int getUnplugAfterReports() const;

    // How long each answer takes (0: at once). A late answer comes kLateByMs
    // after the command's time limit, counted from when the computer starts
    // waiting for it.
    void setAnswerDelayMs (int ms);
    int getAnswerDelayMs() const;

    // How long finishWrite takes before it answers (on top of the answer delay).
    void setCheckTimeMs (int ms);
    int getCheckTimeMs() const;

    // The bootloader's own block size (1..65535).
    void setBlockSize (int bytes);
    int getBlockSize() const;

    // The time limits of the command table; 0 for a command without an answer.
    static int answerTimeLimitMs (uint8_t code);

    // The image checksum, step by step as the protocol describes it: a 24-bit
    // register shifted once per little-endian 16-bit word, the bit shifted out
    // of bit 23 fed back through 0x80001B. An odd length takes the byte after
    // the range as its last word's high byte.
    static uint32_t referenceChecksum (const uint8_t* bytes, size_t length);

    // What the bootloader calls its four info bytes: 'K', 'B', major, minor.
    void setInfo (std::array<uint8_t, 4> newInfo);
    std::array<uint8_t, 4> getInfo() const;

    // The transcript costs time; benchmarks switch it off.
    void setRecording (bool shouldRecord);

    //==============================================================================
    // What tests and the control window can observe.
    std::vector<Report> getTranscript() const;
    void clearTranscript();

    // Flash as the device has it now (erased to 0xFF by beginWrite).
    std::vector<uint8_t> getFlash() const;
    int getBlocksCommitted() const;
    bool wasGoodbyeReceived() const;
    int getOpenHandles() const;

    // One line on the last transfer, for the control window.
    juce::String getSummary() const;

    // The checksum that finishWrite reports for the flash as it is now.
    uint32_t computeReceivedChecksum() const;

    // Every report it did not accept, with what was wrong, oldest first.
    juce::StringArray getViolations() const;
    void clearViolations();

private:
    class Device;
    friend class Device;

    using Clock = std::chrono::steady_clock;

    struct Answer
    {
        Clock::time_point due;
        int lateMs = -1; // a late answer: due this long after the computer starts waiting
        std::array<uint8_t, kAnswerLength> bytes;
    };

    // Where the exchange stands.
    enum class Phase
    {
        idle,     // nothing yet, or after goodbye
        greeted,  // hello answered
        ready,    // readInfo answered
        writing,  // beginWrite taken, blocks under way
        finished  // finishWrite answered
    };

    // Called by the handles. Return hidapi's values.
    int handleFeatureReport (uint64_t generation, const uint8_t* data, size_t length);
    int handleOutputReport (uint64_t generation, const uint8_t* data, size_t length);
    int handleRead (uint64_t generation, uint8_t* data, size_t length, int milliseconds);
    bool isGone (uint64_t generation) const; // needs lock
    bool takeFault (uint8_t target, Fault& hit); // needs lock
    bool acceptReport(); // needs lock; true when the bootloader leaves the bus now
    void queueAnswer (uint8_t code, const uint8_t* echo, Fault fault, const uint8_t* payload);
    void record (ReportKind kind, const uint8_t* data, size_t length, bool refused);
    void startSession();
    void violation (const juce::String& text); // needs lock
    uint32_t checksumOfFlash() const;          // needs lock
    bool handleCommand (uint8_t code, const uint8_t* echo, Fault hit); // needs lock; false: unanswered

    std::function<bool()> isAttached;
    std::function<void()> unplug;

    mutable std::mutex lock;
    std::condition_variable answerArrived;
    uint64_t generation = 1; // a handle from an earlier generation is dead
    int openHandles = 0;

    Fault fault = Fault::none;
    uint8_t faultTarget = 0;
    int faultOccurrence = 0;
    int faultCount = 0;
    int unplugAfter = 0;
    int answerDelayMs = 0;
    int checkTimeMs = kDefaultCheckTimeMs;
    int blockSize = kDefaultBlockSize;
    std::array<uint8_t, 4> info { 'K', 'B', 1, 0 };
    bool recording = true;

    std::deque<Answer> answers;
    std::vector<Report> transcript;
    juce::StringArray violations;

    Phase phase = Phase::idle;
    std::vector<uint8_t> flash = std::vector<uint8_t> (kFlashSize, 0xFF);
    std::vector<uint8_t> pending; // data bytes of the block under way
    int pendingReports = 0;
    uint32_t blocksCommitted = 0;
    bool sessionStarted = false;
    bool finished = false;
    bool goodbye = false;
    uint32_t reportedChecksum = 0;

    JUCE_DECLARE_NON_COPYABLE (EmulatedBootloader)
};

} // namespace kelto::emu
