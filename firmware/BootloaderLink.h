#pragma once

#include "firmware/FirmwareImage.h"
#include "platform/HidBus.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <memory>

// The outcome of every link operation. The numbers are fixed.
enum class LinkStatus : int
{
    ok = 0,       // completed, every answer as expected
    noDevice = 1, // no bootloader could be opened (connect only)
    failed = 2    // a report was refused, a read failed, or an answer was missing, late or wrong
};

// The computer's side of the main board bootloader's protocol over USB HID:
// commands go out as feature reports, image data as output reports, and the
// bootloader answers commands with input reports. All reports carry report ID 0.
//
// connect() runs on the message thread, then one writeImage() on the updater
// thread; the two never overlap, so there is no lock. The link writes no text:
// callers turn its LinkStatus into console messages, and getFailureDescription()
// says where and why the last operation failed.
class BootloaderLink
{
public:
    static constexpr int kReportLength = 65; // report ID byte + 64 bytes
    static constexpr int kDataBytesPerReport = 64;

    // Command codes. An answer carries the code with bit 7 set.
    static constexpr uint8_t kHello = 0x0C;
    static constexpr uint8_t kReadInfo = 0x05;
    static constexpr uint8_t kBeginWrite = 0x03;
    static constexpr uint8_t kCommitBlock = 0x07;
    static constexpr uint8_t kFinishWrite = 0x04;
    static constexpr uint8_t kGoodbye = 0x0E;
    static constexpr uint8_t kAnswerFlag = 0x80;

    static constexpr int kNoAnswer = 0;            // timeoutMs for commands that get no answer
    static constexpr int kAnswerTimeoutMs = 100;   // hello, readInfo, commitBlock
    static constexpr int kFinishTimeoutMs = 5000;  // finishWrite: the bootloader checks the whole flash

    explicit BootloaderLink (kelto::HidBus& bus);
    ~BootloaderLink();

    // Opens the first bootloader on the bus (closing any earlier handle) and
    // runs the handshake. A failed handshake closes the handle again.
    LinkStatus connect();

    // hello, then readInfo; keeps readInfo's four data bytes.
    LinkStatus handshake();

    // Sends one command report from buffer (kReportLength bytes) and, unless
    // timeoutMs is kNoAnswer, reads its answer into the same buffer and checks
    // byte 0 (code | 0x80) and the parameter's echo in bytes 1 and 2.
    LinkStatus sendCommand (uint8_t code, uint16_t parameter, int timeoutMs, uint8_t* buffer);

    // Watches a transfer from its thread: progress, and a stop between reports.
    class TransferObserver
    {
    public:
        virtual ~TransferObserver() = default;
        // After block `done` of `count` was committed (and once with 0 before the first).
        virtual void blocksDone (uint32_t done, uint32_t count) { juce::ignoreUnused (done, count); }
        // Asked before every report: true stops the transfer there (FailureReason::stopped).
        virtual bool shouldStop() { return false; }
    };

    // Sends the image block by block, then compares the bootloader's checksum
    // with the image's. Stops at the first failure and sends nothing after it.
    // The handle is closed when it returns, whatever the outcome.
    LinkStatus writeImage (const FirmwareImage& image, TransferObserver* observer = nullptr);

    // Closes the handle; nothing is sent on it afterwards.
    void close();
    bool isOpen() const noexcept { return device != nullptr; }

    const std::array<uint8_t, 4>& getBootloaderInfo() const noexcept { return bootloaderInfo; }

    // Where and why the last failed operation failed, as a short phrase for the
    // user ("no answer to commitBlock for block 5 within 100 ms"). Empty when
    // the last operation succeeded.
    juce::String getFailureDescription() const;

    // What went wrong, kept as plain values so that recording a failure on the
    // updater thread allocates nothing; the text is made when asked for.
    enum class FailureReason
    {
        none,
        cannotOpen,       // no bootloader could be opened
        permissionDenied, // the system refused access to the bootloader's device
        reportLengths,    // the system holds the device to report lengths other than kReportLength
        notConnected,     // an operation without an open handle
        unusableImage,    // the image's block layout would read past its buffer
        reportRefused,    // sendFeatureReport or write returned an error
        readFailed,       // readTimeout returned an error
        noAnswer,         // nothing arrived within the time limit
        shortAnswer,      // fewer bytes than an answer holds
        wrongAnswerCode,  // byte 0 is not code | 0x80
        wrongEcho,        // bytes 1 and 2 do not echo the parameter
        checksumMismatch, // the bootloader's checksum differs from the image's
        stopped           // the observer asked to stop between two reports
    };

    struct Failure
    {
        FailureReason reason = FailureReason::none;
        uint8_t command = 0;       // the command concerned; 0 for a data report
        int64_t block = -1;        // block number, or -1 outside the blocks
        int reportInBlock = -1;    // 0-based data report within the block, or -1
        int timeoutMs = 0;
        uint16_t parameter = 0;
        uint8_t answerCode = 0;    // byte 0 of a wrong answer
        uint16_t answerEcho = 0;   // bytes 1 and 2 of a wrong answer
        int answerLength = 0;
        const char* reportKind = ""; // reportLengths: "input", "output" or "feature"
        int systemReportLength = 0;  // reportLengths: the length the system reports for it
        uint32_t deviceChecksum = 0;
        uint32_t imageChecksum = 0;
    };

    const Failure& getFailure() const noexcept { return failure; }

    // The command's name as the protocol calls it ("commitBlock").
    static const char* commandName (uint8_t code) noexcept;

    // Input reports found waiting before a command and thrown away, since this link was made.
    int getDiscardedReports() const noexcept { return discardedReports; }

private:
    // Reads and drops every input report already queued for this handle: an
    // answer that came after its time limit, or one the bootloader sent unasked,
    // must not be read as the answer to the command about to go out.
    void discardWaitingReports();

    LinkStatus fail (FailureReason reason) noexcept;

    kelto::HidBus& bus;
    std::unique_ptr<kelto::HidDevice> device;
    std::array<uint8_t, 4> bootloaderInfo {};

    // The one buffer for every report: command, its answer and data.
    uint8_t buffer[kReportLength] {};

    // Context for a failure: which command, block and report is under way.
    uint8_t currentCommand = 0;
    uint16_t currentParameter = 0;
    int currentTimeoutMs = 0;
    int64_t currentBlock = -1;
    int currentReport = -1;
    Failure failure;
    int discardedReports = 0;

    JUCE_DECLARE_NON_COPYABLE (BootloaderLink)
};
