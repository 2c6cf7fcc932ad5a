#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include "device/PatchMemory.h"

#include <functional>
#include <vector>

namespace kelto::emu
{

// The Kelto's patch store as seen over MIDI (device/PatchMemory), wrapped for
// JUCE: messages as juce::MidiMessage, names as juce::String, and a change
// broadcast for the control window whenever the model changes.
//
// A dump is F0 7D 00 7F (40 + bank) slot, the 16-character name as nibble
// pairs (high nibble 0–7, low nibble 0–15), then kParameterCount parameter
// bytes as nibble pairs, then F7: always kDumpSize bytes.
class PatchMemory : public juce::ChangeBroadcaster
{
public:
    using Model = device::PatchMemory;

    static constexpr int kBanks = Model::kBanks;
    static constexpr int kSlots = Model::kSlots;
    static constexpr int kNameLength = Model::kNameLength;
    static constexpr int kParameterCount = Model::kParameterCount;
    static constexpr int kDumpSize = Model::kDumpSize;

    static constexpr juce::uint8 kDumpKind = Model::kDumpKind;
    static constexpr juce::uint8 kRequestKind = Model::kRequestKind;
    static constexpr juce::uint8 kAllPatchesKind = Model::kAllPatchesKind;
    static constexpr juce::uint8 kAllSlots = Model::kAllSlots;

    // Sends one message to the computer after a delay, from the device's own thread.
    using Sender = std::function<void (const juce::MidiMessage&, int delayMs)>;

    explicit PatchMemory (Sender sendToComputer);
    ~PatchMemory() override;

    // Patch requests and dumps use kind bytes 0x40–0x5F.
    static bool handlesKind (juce::uint8 kind) { return Model::handlesKind (kind); }

    // A patch message from the computer, framed F0 … F7. Called on the sender's thread.
    void receive (const juce::MidiMessage& message);

    //==============================================================================
    // Contents. Bank 0–5, slot 0–63.
    juce::String getName (int bank, int slot) const;   // code 0 characters left out
    juce::MemoryBlock getDump (int bank, int slot) const; // the whole dump, F0 to F7
    std::vector<juce::uint8> getParameters (int bank, int slot) const { return model.getParameters (bank, slot); }
    // Characters above 0x7F are stored as '?'.
    void setPatch (int bank, int slot, const juce::String& name, const std::vector<juce::uint8>& parameters);

    // Back to the factory patches; clears the counters and the rejects.
    void restoreFactoryPatches() { model.restoreFactoryPatches(); }
    // Every place holds an unnamed patch with all parameters 0; clears the counters and the rejects.
    void clearAllPatches() { model.clearAllPatches(); }

    // A factory dump, as it would be stored at that place.
    static juce::MemoryBlock makeFactoryDump (int bank, int slot);
    static juce::MemoryBlock makeDump (int bank, int slot, const juce::String& name,
                                       const std::vector<juce::uint8>& parameters);

    //==============================================================================
    // Timing: the single answer comes after answerDelayMs; in an all-patches
    // answer each further dump follows dumpIntervalMs after the one before.
    void setAnswerDelayMs (int ms) { model.setAnswerDelayMs (ms); }
    void setDumpIntervalMs (int ms) { model.setDumpIntervalMs (ms); }
    int getAnswerDelayMs() const { return model.getAnswerDelayMs(); }
    int getDumpIntervalMs() const { return model.getDumpIntervalMs(); }

    // Fault switches, as device/PatchMemory.h describes them.
    void setAnswerInvalid (bool shouldAnswerInvalid) { model.setAnswerInvalid (shouldAnswerInvalid); }
    bool getAnswerInvalid() const { return model.getAnswerInvalid(); }
    void setDropEveryNth (int n) { model.setDropEveryNth (n); }
    int getDropEveryNth() const { return model.getDropEveryNth(); }
    void setAnswerLate (bool shouldBeLate) { model.setAnswerLate (shouldBeLate); }
    bool getAnswerLate() const { return model.getAnswerLate(); }
    void setLateByMs (int ms) { model.setLateByMs (ms); }
    int getLateByMs() const { return model.getLateByMs(); }
    void setAlterEveryNth (int n) { model.setAlterEveryNth (n); }
    int getAlterEveryNth() const { return model.getAlterEveryNth(); }

    // Triggers: the Kelto sends System Exclusive nobody asked for.
    void sendUnsolicitedDump (int bank, int slot, int delayMs = 0) { model.sendUnsolicitedDump (bank, slot, delayMs); }
    void sendUnsolicitedOther (int delayMs = 0) { model.sendUnsolicitedOther (delayMs); } // a universal identity reply

    //==============================================================================
    // What tests and the control window can observe.
    int getRequestsAnswered() const { return model.getRequestsAnswered(); }
    int getDumpsSent() const { return model.getDumpsSent(); }
    int getDumpsStored() const { return model.getDumpsStored(); }
    int getDumpsDropped() const { return model.getDumpsDropped(); }
    int getDumpsAltered() const { return model.getDumpsAltered(); }
    // Why each refused message was refused, oldest first.
    juce::StringArray getRejected() const;

private:
    static juce::MidiMessage toMessage (const device::Bytes& message);

    Sender send;
    Model model;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchMemory)
};

} // namespace kelto::emu
