#pragma once

#include "firmware/FirmwareImage.h"
#include "platform/MidiPorts.h"
#include "platform/MidiWire.h"

#include <cstdint>
#include <vector>

// Voice-card firmware as the running Kelto takes it over MIDI System Exclusive:
// a begin message, one data message per block, an end message, each followed by
// a pause of at least 500 ms (none after the end). The stream is one-way.
// The window's updateVC thread and keltoutil both send it through run().
class VoiceCardStream
{
public:
    // Kind bytes of the three messages, after F0 7D 00 7F.
    static constexpr uint8_t kBeginKind = 0x7C;
    static constexpr uint8_t kDataKind = 0x7E;
    static constexpr uint8_t kEndKind = 0x7F;

    // The Kelto writes each block into its flash before it can take the next
    // message: this long after a message has reached it, at the least. The
    // output's send returns only then (MidiOutputPort), so the pause counts from
    // its return.
    static constexpr double kMessageGapMs = 500.0;

    // How a run ended.
    enum class Ending
    {
        completed,    // the end message went out
        stopped,      // the host asked to stop
        disconnected, // the Kelto went away (or came back on a new connection)
        sendFailed    // the output did not finish sending a message in time
    };

    // What the sender's thread does between messages.
    class Host
    {
    public:
        virtual ~Host() = default;
        // Before data message n of count (0-based).
        virtual void blockStarting (uint32_t index, uint32_t count) { juce::ignoreUnused (index, count); }
        // Sleeps up to ms; may return early (the stream then waits again).
        virtual void waitMs (int ms) = 0;
        // Asked at each message boundary: true stops the stream there, before
        // the next message, without the end message.
        virtual bool shouldStop() { return false; }
    };

    // The bytes between F0 and F7 of each message.
    static std::vector<uint8_t> makeBeginPayload();
    // The block of blockSize bytes at offset, each byte as two nibbles (high
    // first), then the 8-bit sum of the block as two nibbles. Positions at or
    // past dataEnd are sent as zero nibbles and add nothing to the sum.
    static std::vector<uint8_t> makeDataPayload (const uint8_t* data, uint32_t dataEnd, uint32_t offset, uint32_t blockSize);
    // Ends in its own F7, so the framed message handed to the system ends F7 F7.
    // What reaches the Kelto depends on the path. On Windows the driver gets the
    // eight bytes as one long buffer and sends them all. On Linux only the first
    // F7 arrives: alsa-lib's encoder closes the System Exclusive event at it and
    // turns the lone second F7 into an event of type NONE, which the kernel
    // skips, so that byte never leaves the machine and the Kelto sees the
    // message closed by the first F7. Both paths get the same eight bytes.
    static std::vector<uint8_t> makeEndPayload();
    // F0, the payload, F7.
    static juce::MidiMessage frame (const std::vector<uint8_t>& payload);

    // Data messages for an image: ceil(dataEnd / blockSize).
    static uint32_t blockCount (const FirmwareImage& image) noexcept;

    // Bytes of one data message on the wire: F0, 5 header bytes, 2 per block
    // byte, 2 for the sum, F7.
    static constexpr size_t dataMessageBytes (uint32_t blockSize) { return 2 * (size_t) blockSize + 9; }

    // Whether each data message fits into the system's MIDI output buffer.
    // A longer one cannot be delivered: the kernel drops what does not fit, and
    // it cannot be sent in pieces (JUCE's sequencer output starts every send as
    // a message of its own, so a piece without its F0 would go out as note and
    // controller data). Such a file is refused when it is loaded.
    static bool canDeliver (const FirmwareImage& image) noexcept;

    // Seconds the stream still takes from the start of data message index of
    // count: each message's time on the wire and its pause, then the end message.
    static double secondsLeft (uint32_t index, uint32_t count, uint32_t blockSize) noexcept;

    VoiceCardStream (kelto::MidiOutputPort& output, const FirmwareImage& image);

    // Sends the whole stream. Before each message it makes sure the Kelto is
    // still connected, and in each pause it keeps looking, so an unplug is found
    // even when the Kelto is back before the next message. False when it did not
    // get to the end message; getEnding says why and blocksSent how far it got.
    bool run (Host& host);

    uint32_t getBlocksSent() const noexcept { return blocksSent; }
    Ending getEnding() const noexcept { return ending; }

    // How often a pause looks whether the Kelto is still there.
    static constexpr int kConnectionPollMs = 50;

private:
    bool send (const std::vector<uint8_t>& payload);
    bool pauseAfterSend (Host& host);

    kelto::MidiOutputPort& output;
    const FirmwareImage& image;
    double lastSendDoneMs = 0.0;
    uint32_t blocksSent = 0;
    Ending ending = Ending::completed;
};
