#pragma once

#include "firmware/FirmwareImage.h"
#include "platform/MidiPorts.h"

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
    // message: this long after a message has gone out, at the least.
    static constexpr double kMessageGapMs = 500.0;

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
    // Ends in its own F7, so the framed message ends F7 F7: the Kelto expects both.
    static std::vector<uint8_t> makeEndPayload();
    // F0, the payload, F7.
    static juce::MidiMessage frame (const std::vector<uint8_t>& payload);

    // Data messages for an image: ceil(dataEnd / blockSize).
    static uint32_t blockCount (const FirmwareImage& image) noexcept;

    VoiceCardStream (kelto::MidiOutputPort& output, const FirmwareImage& image);

    // Sends the whole stream. False when the host stopped it; blocksSent then
    // says how far it got.
    bool run (Host& host);

    uint32_t getBlocksSent() const noexcept { return blocksSent; }

private:
    void send (const std::vector<uint8_t>& payload);
    void pauseAfterSend (Host& host);

    kelto::MidiOutputPort& output;
    const FirmwareImage& image;
    double lastSendDoneMs = 0.0;
    uint32_t blocksSent = 0;
};
