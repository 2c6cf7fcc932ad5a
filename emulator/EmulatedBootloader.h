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
// Where the image goes: the protocol never tells the device the block size.
// The device appends the 64 data bytes of every output report to a receive
// buffer and, on commitBlock n, keeps what it received as block n. It learns
// the block size the way a bootloader that checks what it got can: from the
// image header inside the received data (the lowest tag, as the computer
// finds it). With it the blocks are laid into flash at n × blockSize, each
// block's bytes past blockSize (the next block's, sent again with it) being
// dropped. finishWrite then answers with the checksum of flash bytes
// 0 .. imageSize-1, imageSize read from that same header, using the image
// checksum. Without a header in the received data it answers with checksum 0.
//
// Everything is guarded by one lock: the link talks to it from the updater
// thread while tests and the control window read it from the message thread.
class EmulatedBootloader
{
public:
    static constexpr uint32_t kFlashSize = FirmwareImage::kSize;
    static constexpr int kReportLength = 65;
    static constexpr int kAnswerLength = 64;
    static constexpr int kLateByMs = 100; // a late answer comes this long after the command's time limit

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

    // How long each answer takes (0: at once). Late answers add their lateness to it.
    void setAnswerDelayMs (int ms);

    // What the bootloader calls its four info bytes: 'K', 'B', major, minor.
    void setInfo (std::array<uint8_t, 4> newInfo);
    std::array<uint8_t, 4> getInfo() const;

    // The transcript costs time; benchmarks switch it off.
    void setRecording (bool shouldRecord);

    //==============================================================================
    // What tests and the control window can observe.
    std::vector<Report> getTranscript() const;
    void clearTranscript();

    // Flash as the device has it now, laid out with the block size it learned.
    std::vector<uint8_t> getFlash() const;
    // The block size it learned from the image header, 0 while it knows none.
    uint32_t getLearnedBlockSize() const;
    int getBlocksCommitted() const;
    bool wasGoodbyeReceived() const;
    int getOpenHandles() const;

    // One line on the last transfer, for the control window.
    juce::String getSummary() const;

    // The checksum that finishWrite reports for what was received so far.
    uint32_t computeReceivedChecksum() const;

private:
    class Device;
    friend class Device;

    using Clock = std::chrono::steady_clock;

    struct Answer
    {
        Clock::time_point due;
        std::array<uint8_t, kAnswerLength> bytes;
    };

    struct Block
    {
        uint32_t number;  // unwrapped from the 16-bit parameter
        size_t offset;    // into received
        size_t length;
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

    // needs lock
    uint32_t learnBlockSize() const;
    void layFlash (std::vector<uint8_t>& flash, uint32_t blockSize) const;
    uint32_t checksumOf (const std::vector<uint8_t>& flash) const;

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
    std::array<uint8_t, 4> info { 'K', 'B', 1, 0 };
    bool recording = true;

    std::deque<Answer> answers;
    std::vector<Report> transcript;

    std::vector<uint8_t> received; // data bytes of every output report since beginWrite
    size_t pendingStart = 0;       // where the block under way begins in received
    std::vector<Block> blocks;
    uint32_t lastBlockNumber = 0;
    bool writing = false;
    bool finished = false;
    bool goodbye = false;
    uint32_t reportedChecksum = 0;

    JUCE_DECLARE_NON_COPYABLE (EmulatedBootloader)
};

} // namespace kelto::emu
