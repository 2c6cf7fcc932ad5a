#pragma once

// The Kelto's side of a voice-card update, in plain C++: takes the begin,
// data and end messages, checks every one of them and puts the image back
// together. The emulated Kelto wraps it for JUCE; the ALSA sequencer stand-in
// uses it as it is.
//
//   begin  F0 7D 00 7F 7C 00 F7
//   data   F0 7D 00 7F 7E 00, B bytes as nibble pairs (high first), the
//          block's 8-bit sum as a nibble pair, F7
//   end    F0 7D 00 7F 7F 00 F7 F7
//
// It needs at least kMinGapMs of silence on the wire between the end of one
// message and the start of the next. It does not know where the image ends:
// the last block arrives whole, with its filler.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelto::device
{

class VoiceCardReceiver
{
public:
    static constexpr uint8_t kBeginKind = 0x7C;
    static constexpr uint8_t kDataKind = 0x7E;
    static constexpr uint8_t kEndKind = 0x7F;
    static constexpr double kMinGapMs = 500.0;

    // How the end message reaches the Kelto. The program hands F0 7D 00 7F 7F
    // 00 F7 F7 to its MIDI output; on a path that carries the bytes as handed,
    // that is what must arrive. Through the ALSA sequencer the second F7 is no
    // event at all (the MIDI event encoder makes nothing of a lone F7), so the
    // Kelto sees the message closed by the first one, and takes that form too.
    enum class EndMessage
    {
        asHanded,         // exactly F0 7D 00 7F 7F 00 F7 F7
        secondF7MayBeLost // that, or F0 7D 00 7F 7F 00 F7
    };

    explicit VoiceCardReceiver (EndMessage path = EndMessage::asHanded) : endPath (path) {}

    static bool handlesKind (uint8_t kind) { return kind == kBeginKind || kind == kDataKind || kind == kEndKind; }

    // What came of the last stream (from its begin message on).
    struct Stream
    {
        bool begun = false;          // a begin message opened it
        bool ended = false;          // an end message closed it
        int messages = 0;            // every message of the three kinds, begin and end included
        int blocks = 0;              // data messages
        int blockSize = 0;           // B, from the first data message
        std::vector<uint8_t> image;  // the blocks' bytes, filler included
        std::vector<std::string> violations;

        // Silence between consecutive messages (end of one to start of the
        // next), on the Kelto's clock.
        int gaps = 0;
        double minGapMs = 0, maxGapMs = 0;
        double totalMs = 0;          // first message to last

        bool isCleanAndComplete() const { return begun && ended && violations.empty(); }
    };

    // Called after every message and after clear (outside the lock).
    std::function<void()> onChange;

    // One message, framed F0 … F7, whose first byte reached the Kelto at
    // startMs and whose last at endMs (milliseconds on a monotonic clock).
    // Anything but the three kinds is a violation. Called on the sender's thread.
    void receive (const uint8_t* raw, int size, double startMs, double endMs);

    // Begun and not yet ended: whatever else comes now breaks the stream.
    bool isStreamOpen() const;

    Stream getLastStream() const;
    void clear();

private:
    void violation (const std::string& text) { stream.violations.push_back (text); }
    void noteArrival (double startMs, double endMs);
    void receiveBegin (const uint8_t* raw, int size);
    void receiveData (const uint8_t* raw, int size);
    void receiveEnd (const uint8_t* raw, int size);

    const EndMessage endPath;
    mutable std::mutex lock;
    Stream stream;
    bool open = false;          // begun and not yet ended
    bool hasArrival = false;
    double firstArrivalMs = 0, lastArrivalMs = 0;
};

} // namespace kelto::device
