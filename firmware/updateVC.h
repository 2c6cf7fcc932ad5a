#pragma once

#include "firmware/FirmwareImage.h"
#include "platform/MidiPorts.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <vector>

class GUI;

// Sends voice-card firmware to the running Kelto as System Exclusive: a begin
// message, one data message per block, an end message, 500 ms apart. The
// stream is one-way; the Kelto never answers. Created by the firmware page,
// which pauses detection and fills in the four fields before launchThread();
// deletes itself in threadComplete.
class updateVC : public juce::ThreadWithProgressWindow
{
public:
    // Kind bytes of the three messages, after F0 7D 00 7F.
    static constexpr uint8_t kBeginKind = 0x7C;
    static constexpr uint8_t kDataKind = 0x7E;
    static constexpr uint8_t kEndKind = 0x7F;

    // The Kelto writes each block into its flash before it can take the next
    // message: this long after a message has gone out, at the least.
    static constexpr double kMessageGapMs = 500.0;

    updateVC();
    ~updateVC() override;

    void run() override;
    void threadComplete (bool userPressedCancel) override;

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

    kelto::MidiOutputPort* midiOutput = nullptr; // the GUI's, kept alive because detection is paused
    const FirmwareImage* image = nullptr;
    GUI* gui = nullptr;
    int savedTimerInterval = 0;

private:
    void send (const std::vector<uint8_t>& payload);
    void pauseAfterSend();
    void showBlock (uint32_t n, uint32_t blocks);

    double lastSendDoneMs = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (updateVC)
};
