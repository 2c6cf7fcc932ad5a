#pragma once

#include "device/Bootloader.h"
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

// The Kelto's main-board bootloader as the computer sees it over USB HID: the
// device model's protocol logic (device/Bootloader.h: command table, order of
// the exchange, flash, block size, checksum, faults) behind the program's HID
// seam, with the time it takes.
//
// Commands arrive as 65-byte feature reports and image data as 65-byte output
// reports, both with report ID 0; each command that has an answer puts one
// 64-byte input report into a queue, from which readTimeout takes it once it is
// due (after the answer delay), honouring the caller's time-out.
// finishWrite is answered after the time a check of the flash takes.
//
// Everything is guarded by one lock: the link talks to it from the updater
// thread while tests and the control window read it from the message thread.
class EmulatedBootloader
{
public:
    using Model = device::Bootloader;

    static constexpr uint32_t kFlashSize = Model::kFlashSize;
    static constexpr int kReportLength = Model::kReportSize + 1; // with the report ID
    static constexpr int kAnswerLength = Model::kAnswerLength;
    static constexpr int kLateByMs = 1;           // a late answer comes this long after the command's time limit
    static constexpr int kDefaultBlockSize = Model::kDefaultBlockSize;
    static constexpr int kDefaultCheckTimeMs = 1500; // how long finishWrite takes to check the flash

    // Faults, one at a time. Each hits one report (see setFault) and is then spent.
    using Fault = Model::Fault;

    // Fault target for data (output) reports; command codes target commands.
    static constexpr uint8_t kDataReport = Model::kDataReport;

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

    // The report lengths the system reports for the device (HidDevice::reportLengths):
    // none by default, as on Linux; set, the emulated device is seen as Windows
    // sees it, with these lengths.
    void setReportLengths (std::optional<HidDevice::ReportLengths> lengths);

    // The bootloader's own block size (1..65535).
    void setBlockSize (int bytes);
    int getBlockSize() const;

    // The time limits of the command table; 0 for a command without an answer.
    static int answerTimeLimitMs (uint8_t code) { return Model::answerTimeLimitMs (code); }

    // The image checksum as the device computes it (device/Bootloader.h).
    static uint32_t referenceChecksum (const uint8_t* bytes, size_t length)
    {
        return Model::referenceChecksum (bytes, length);
    }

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

    // Called by the handles. Return hidapi's values.
    int handleFeatureReport (uint64_t generation, const uint8_t* data, size_t length);
    int handleOutputReport (uint64_t generation, const uint8_t* data, size_t length);
    int handleRead (uint64_t generation, uint8_t* data, size_t length, int milliseconds);
    bool isGone (uint64_t generation) const; // needs lock
    bool acceptReport(); // needs lock; true when the bootloader leaves the bus now
    void queueAnswer (const Model::Answer& answer); // needs lock
    void record (ReportKind kind, const uint8_t* data, size_t length, bool refused);

    std::function<bool()> isAttached;
    std::function<void()> unplug;

    mutable std::mutex lock;
    std::condition_variable answerArrived;
    uint64_t generation = 1; // a handle from an earlier generation is dead
    int openHandles = 0;

    Model model;
    int unplugAfter = 0;
    int answerDelayMs = 0;
    std::optional<HidDevice::ReportLengths> reportLengths;
    int checkTimeMs = kDefaultCheckTimeMs;
    bool recording = true;

    std::deque<Answer> answers;
    std::vector<Report> transcript;

    JUCE_DECLARE_NON_COPYABLE (EmulatedBootloader)
};

} // namespace kelto::emu
