#pragma once

// The Kelto's patch store as seen over MIDI, in plain C++: the emulated Kelto
// wraps it for JUCE, the ALSA sequencer stand-in uses it as it is (it is
// preloaded into the program's process and must not bring JUCE with it).
//
// Banks A–F, slots 00–63, each a named patch. It answers patch requests with
// dumps and stores the dumps it is sent. A dump is F0 7D 00 7F (40 + bank)
// slot, the 16-character name as nibble pairs (high nibble 0–7, low nibble
// 0–15), then kParameterCount parameter bytes as nibble pairs, then F7:
// always kDumpSize bytes.
//
// Its numbers are its own, written from the protocol's description, not the
// program's: a mistake in one cannot hide in the other.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelto::device
{

using Bytes = std::vector<uint8_t>;

class PatchMemory
{
public:
    static constexpr int kBanks = 6;
    static constexpr int kSlots = 64;
    static constexpr int kNameLength = 16;
    static constexpr int kParameterCount = 128;
    static constexpr int kDumpSize = 6 + 2 * kNameLength + 2 * kParameterCount + 1;

    static constexpr uint8_t kDumpKind = 0x40;
    static constexpr uint8_t kRequestKind = 0x50;
    static constexpr uint8_t kAllPatchesKind = 0x5F;
    static constexpr uint8_t kAllSlots = 0x7F;

    // Sends one complete message (F0 … F7) to the computer after delayMs.
    using Sender = std::function<void (const Bytes& message, int delayMs)>;

    explicit PatchMemory (Sender sendToComputer);

    // Called after every change of contents, counters, rejects or switches
    // (outside the lock), from whichever thread made it.
    std::function<void()> onChange;

    // Patch requests and dumps use kind bytes 0x40–0x5F.
    static bool handlesKind (uint8_t kind) { return kind >= kDumpKind && kind <= kAllPatchesKind; }

    // One whole message from the computer, framed F0 … F7. Called on the sender's thread.
    void receive (const uint8_t* raw, int size);
    void receive (const Bytes& message) { receive (message.data(), (int) message.size()); }

    //==============================================================================
    // Contents. Bank 0–5, slot 0–63; outside that, empty results.
    std::string getName (int bank, int slot) const; // code 0 characters left out
    Bytes getDump (int bank, int slot) const;       // the whole dump, F0 to F7
    std::vector<uint8_t> getParameters (int bank, int slot) const;
    // The name's characters are taken byte by byte; one above 0x7F is stored as '?'.
    void setPatch (int bank, int slot, const std::string& name, const std::vector<uint8_t>& parameters);

    // Back to the factory patches; clears the counters and the rejects.
    void restoreFactoryPatches();
    // Every place holds an unnamed patch with all parameters 0; clears the counters and the rejects.
    void clearAllPatches();

    // A factory dump, as it would be stored at that place.
    static Bytes makeFactoryDump (int bank, int slot);
    static Bytes makeDump (int bank, int slot, const std::string& name, const std::vector<uint8_t>& parameters);

    //==============================================================================
    // Timing: the single answer comes after answerDelayMs; in an all-patches
    // answer each further dump follows dumpIntervalMs after the one before.
    void setAnswerDelayMs (int ms) { answerDelayMs = ms; }
    void setDumpIntervalMs (int ms) { dumpIntervalMs = ms; }
    int getAnswerDelayMs() const { return answerDelayMs.load(); }
    int getDumpIntervalMs() const { return dumpIntervalMs.load(); }

    // Fault switch: every answer is a message that is not a valid dump
    // (a dump cut short after its name's first characters).
    void setAnswerInvalid (bool shouldAnswerInvalid);
    bool getAnswerInvalid() const { return answerInvalid.load(); }

    // Fault switch: every Nth dump received (counted from when the switch was
    // set) is taken but not stored. 0 stores every dump.
    void setDropEveryNth (int n);
    int getDropEveryNth() const { return dropEveryNth.load(); }

    // Fault switch: answers to single-patch requests come lateByMs later than usual.
    void setAnswerLate (bool shouldBeLate);
    bool getAnswerLate() const { return answerLate.load(); }
    void setLateByMs (int ms) { lateByMs = ms; }
    int getLateByMs() const { return lateByMs.load(); }

    // Fault switch: every Nth dump stored (counted from when the switch was
    // set) is kept with one parameter byte changed. 0 keeps every dump as sent.
    void setAlterEveryNth (int n);
    int getAlterEveryNth() const { return alterEveryNth.load(); }

    // Triggers: the Kelto sends System Exclusive nobody asked for.
    void sendUnsolicitedDump (int bank, int slot, int delayMs = 0);
    void sendUnsolicitedOther (int delayMs = 0); // a universal identity reply

    //==============================================================================
    // What tests, the control window and the stand-in's state file observe.
    int getRequestsAnswered() const { return requestsAnswered.load(); }
    int getDumpsSent() const { return dumpsSent.load(); }
    int getDumpsStored() const { return dumpsStored.load(); }
    int getDumpsDropped() const { return dumpsDropped.load(); }
    int getDumpsAltered() const { return dumpsAltered.load(); }
    // Why each refused message was refused, oldest first.
    std::vector<std::string> getRejected() const;

    PatchMemory (const PatchMemory&) = delete;
    PatchMemory& operator= (const PatchMemory&) = delete;

private:
    void answerRequest (uint8_t kind, uint8_t slot);
    void storeDump (const uint8_t* raw, int size);
    void reject (const std::string& reason);
    Bytes answerFor (int bank, int slot) const;
    void fill (const std::function<Bytes (int bank, int slot)>& makeAt);
    void changed() const;

    Sender send;

    mutable std::mutex lock;
    std::vector<Bytes> dumps; // kBanks * kSlots, bank-major
    std::vector<std::string> rejected;

    std::atomic<int> answerDelayMs { 20 };
    std::atomic<int> dumpIntervalMs { 10 };
    std::atomic<bool> answerInvalid { false };
    std::atomic<int> requestsAnswered { 0 }, dumpsSent { 0 }, dumpsStored { 0 };
    std::atomic<int> dropEveryNth { 0 }, alterEveryNth { 0 }, lateByMs { 3000 };
    std::atomic<bool> answerLate { false };
    int dumpsSinceDropSet = 0, dumpsSinceAlterSet = 0; // under lock
    std::atomic<int> dumpsDropped { 0 }, dumpsAltered { 0 };
};

} // namespace kelto::device
