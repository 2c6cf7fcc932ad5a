#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace kelto::emu
{

// The Kelto's patch store as seen over MIDI: banks A–F, slots 00–63, each a
// named patch. Answers patch requests with dumps, stores dumps it is sent.
//
// A dump is F0 7D 00 7F (40 + bank) slot, the 16-character name as nibble
// pairs (high nibble 0–7, low nibble 0–15), then kParameterCount parameter
// bytes as nibble pairs, then F7: always kDumpSize bytes.
class PatchMemory : public juce::ChangeBroadcaster
{
public:
    static constexpr int kBanks = 6;
    static constexpr int kSlots = 64;
    static constexpr int kNameLength = 16;
    static constexpr int kParameterCount = 128;
    static constexpr int kDumpSize = 6 + 2 * kNameLength + 2 * kParameterCount + 1;

    static constexpr juce::uint8 kDumpKind = 0x40;
    static constexpr juce::uint8 kRequestKind = 0x50;
    static constexpr juce::uint8 kAllPatchesKind = 0x5F;
    static constexpr juce::uint8 kAllSlots = 0x7F;

    // Sends one message to the computer after a delay, from the device's own thread.
    using Sender = std::function<void (const juce::MidiMessage&, int delayMs)>;

    explicit PatchMemory (Sender sendToComputer);
    ~PatchMemory() override;

    // Patch requests and dumps use kind bytes 0x40–0x5F.
    static bool handlesKind (juce::uint8 kind) { return kind >= kDumpKind && kind <= kAllPatchesKind; }

    // A patch message from the computer, framed F0 … F7. Called on the sender's thread.
    void receive (const juce::MidiMessage& message);

    //==============================================================================
    // Contents. Bank 0–5, slot 0–63.
    juce::String getName (int bank, int slot) const;   // code 0 characters left out
    juce::MemoryBlock getDump (int bank, int slot) const; // the whole dump, F0 to F7
    std::vector<juce::uint8> getParameters (int bank, int slot) const;
    void setPatch (int bank, int slot, const juce::String& name, const std::vector<juce::uint8>& parameters);

    // Back to the factory patches; clears the counters and the rejects.
    void restoreFactoryPatches();
    // Every place holds an unnamed patch with all parameters 0; clears the counters and the rejects.
    void clearAllPatches();

    // A factory dump, as it would be stored at that place.
    static juce::MemoryBlock makeFactoryDump (int bank, int slot);
    static juce::MemoryBlock makeDump (int bank, int slot, const juce::String& name,
                                       const std::vector<juce::uint8>& parameters);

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
    // What tests and the control window can observe.
    int getRequestsAnswered() const { return requestsAnswered.load(); }
    int getDumpsSent() const { return dumpsSent.load(); }
    int getDumpsStored() const { return dumpsStored.load(); }
    int getDumpsDropped() const { return dumpsDropped.load(); }
    int getDumpsAltered() const { return dumpsAltered.load(); }
    // Why each refused message was refused, oldest first.
    juce::StringArray getRejected() const;

private:
    void answerRequest (juce::uint8 kind, juce::uint8 slot);
    void storeDump (const juce::uint8* raw, int size);
    void reject (const juce::String& reason);
    juce::MidiMessage answerFor (int bank, int slot) const;

    static juce::MidiMessage toMessage (const juce::MemoryBlock& dump);
    void fill (const std::function<juce::MemoryBlock (int bank, int slot)>& makeAt);

    Sender send;

    mutable std::mutex lock;
    std::vector<juce::MemoryBlock> dumps; // kBanks * kSlots, bank-major
    juce::StringArray rejected;

    std::atomic<int> answerDelayMs { 20 };
    std::atomic<int> dumpIntervalMs { 10 };
    std::atomic<bool> answerInvalid { false };
    std::atomic<int> requestsAnswered { 0 }, dumpsSent { 0 }, dumpsStored { 0 };
    std::atomic<int> dropEveryNth { 0 }, alterEveryNth { 0 }, lateByMs { 3000 };
    std::atomic<bool> answerLate { false };
    int dumpsSinceDropSet = 0, dumpsSinceAlterSet = 0; // under lock
    std::atomic<int> dumpsDropped { 0 }, dumpsAltered { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchMemory)
};

} // namespace kelto::emu
