#pragma once

// The Kelto's MIDI side for the ALSA sequencer stand-in, in plain C++: the
// stand-in is preloaded into the product's process and must not bring a
// second copy of JUCE with it. It answers and checks exactly as the emulated
// Kelto (emulator/PatchMemory, emulator/VoiceCardReceiver) does; the tests in
// test_kelto_model.cpp hold the two to the same cases.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelto::standin
{

using Bytes = std::vector<uint8_t>;

class PatchMemoryModel
{
public:
    static constexpr int kBanks = 6;
    static constexpr int kSlots = 64;
    static constexpr int kNameLength = 16;
    static constexpr int kParameterCount = 128;
    static constexpr int kDumpSize = 6 + 2 * kNameLength + 2 * kParameterCount + 1;

    // Sends one complete message (F0 … F7) to the computer after delayMs.
    using Sender = std::function<void (const Bytes&, int delayMs)>;

    explicit PatchMemoryModel (Sender sendToComputer);

    static bool handlesKind (uint8_t kind) { return kind >= 0x40 && kind <= 0x5F; }

    // One whole System Exclusive message from the computer.
    void receive (const Bytes& message);

    std::string getName (int bank, int slot) const;
    Bytes getDump (int bank, int slot) const;
    void restoreFactoryPatches();

    static Bytes makeFactoryDump (int bank, int slot);
    static Bytes makeDump (int bank, int slot, const std::string& name, const std::vector<uint8_t>& parameters);

    int answerDelayMs = 20;
    int dumpIntervalMs = 10;

    int getRequestsAnswered() const;
    int getDumpsSent() const;
    int getDumpsStored() const;
    std::vector<std::string> getRejected() const;

private:
    void reject (const std::string& reason);
    void storeDump (const Bytes& raw);

    Sender send;
    mutable std::mutex lock;
    std::vector<Bytes> dumps;
    std::vector<std::string> rejected;
    int requestsAnswered = 0, dumpsSent = 0, dumpsStored = 0;
};

class VoiceCardReceiverModel
{
public:
    static constexpr double kMinGapMs = 500.0;

    static bool handlesKind (uint8_t kind) { return kind == 0x7C || kind == 0x7E || kind == 0x7F; }

    struct Stream
    {
        bool begun = false, ended = false;
        int messages = 0, blocks = 0, blockSize = 0;
        Bytes image;
        std::vector<std::string> violations;
        int gaps = 0;
        double minGapMs = 0, maxGapMs = 0, totalMs = 0;

        bool isCleanAndComplete() const { return begun && ended && violations.empty(); }
    };

    // One whole message, with when its first and its last byte arrived. The
    // gap before a message runs from the last byte of the one before it.
    void receive (const Bytes& message, double firstByteMs, double lastByteMs);
    void receive (const Bytes& message, double timeMs) { receive (message, timeMs, timeMs); }
    Stream getLastStream() const;

private:
    void violation (const std::string& text) { stream.violations.push_back (text); }
    void noteArrival (double firstByteMs, double lastByteMs);
    void receiveData (const Bytes& raw);
    void receiveEnd (const Bytes& raw);

    mutable std::mutex lock;
    Stream stream;
    bool open = false, hasArrival = false;
    double firstArrivalMs = 0, lastArrivalMs = 0;
};

} // namespace kelto::standin
