#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include "device/VoiceCardReceiver.h"

#include <cstdint>
#include <vector>

namespace kelto::emu
{

// The Kelto's side of a voice-card update (device/VoiceCardReceiver), wrapped
// for JUCE: messages as juce::MidiMessage, violations as juce::StringArray,
// and a change broadcast for the control window after every message.
//
//   begin  F0 7D 00 7F 7C 00 F7
//   data   F0 7D 00 7F 7E 00, B bytes as nibble pairs (high first), the
//          block's 8-bit sum as a nibble pair, F7
//   end    F0 7D 00 7F 7F 00 F7 F7
//
// It needs at least kMinGapMs of silence on the wire between the end of one
// message and the start of the next. It does not know where the image ends:
// the last block arrives whole, with its filler. The emulated Kelto's MIDI
// input carries the bytes as the program hands them, so the end message must
// arrive with both its F7s.
class VoiceCardReceiver : public juce::ChangeBroadcaster
{
public:
    using Model = device::VoiceCardReceiver;

    static constexpr uint8_t kBeginKind = Model::kBeginKind;
    static constexpr uint8_t kDataKind = Model::kDataKind;
    static constexpr uint8_t kEndKind = Model::kEndKind;
    static constexpr double kMinGapMs = Model::kMinGapMs;

    VoiceCardReceiver();
    ~VoiceCardReceiver() override;

    static bool handlesKind (uint8_t kind) { return Model::handlesKind (kind); }

    // What came of the last stream (from its begin message on).
    struct Stream
    {
        bool begun = false;          // a begin message opened it
        bool ended = false;          // an end message closed it
        int messages = 0;            // every message of the three kinds, begin and end included
        int blocks = 0;              // data messages
        int blockSize = 0;           // B, from the first data message
        std::vector<uint8_t> image;  // the blocks' bytes, filler included
        juce::StringArray violations;

        // Silence between consecutive messages (end of one to start of the
        // next), on the Kelto's clock.
        int gaps = 0;
        double minGapMs = 0, maxGapMs = 0;
        double totalMs = 0;          // first message to last

        bool isCleanAndComplete() const { return begun && ended && violations.isEmpty(); }
    };

    // One message, framed F0 … F7, whose first byte reached the Kelto at
    // startMs and whose last at endMs (milliseconds on a monotonic clock).
    // Anything but the three kinds is a violation. Called on the sender's thread.
    void receive (const juce::MidiMessage& message, double startMs, double endMs);
    void receive (const uint8_t* raw, int size, double startMs, double endMs) { model.receive (raw, size, startMs, endMs); }

    // A message that took no time on the wire.
    void receive (const juce::MidiMessage& message, double timeMs) { receive (message, timeMs, timeMs); }

    // Begun and not yet ended: whatever else comes now breaks the stream.
    bool isStreamOpen() const { return model.isStreamOpen(); }

    Stream getLastStream() const;
    void clear() { model.clear(); }

private:
    Model model { Model::EndMessage::asHanded };
};

} // namespace kelto::emu
