#pragma once

#include "cli/ExitCodes.h"
#include "cli/Terminal.h"
#include "emulator/EmulatedKelto.h"
#include "platform/RealSeams.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

// How keltoutil reaches the Kelto: its ports and bootloader, real or emulated,
// and the System Exclusive that comes back.
namespace commands
{
// What every command is given, before its own options.
struct Options
{
    bool emulated = false; // talk to the emulated Kelto in this process
};

// The Kelto as a command reaches it: the real MIDI ports and USB bus, or the
// emulated Kelto in this process, put in the state the command needs.
class Kelto
{
public:
    Kelto (const Options& options, kelto::emu::Mode emulatedMode);

    kelto::emu::EmulatedKelto* emulatedKelto() { return emulated.get(); }
    kelto::MidiPorts& midi() { return emulated ? static_cast<kelto::MidiPorts&> (*emulated) : *realMidi; }
    kelto::HidBus& hid() { return emulated ? static_cast<kelto::HidBus&> (*emulated) : *realHid; }

    // As the window's detection finds them: the first input whose name holds
    // the word, and of the outputs the last one that does.
    struct Ports
    {
        juce::String input, output;
    };

    Ports findPorts();
    // The Kelto's output, or nothing. When refused is given, it says whether the
    // Kelto's output port is there and the system would not connect to it.
    std::unique_ptr<kelto::MidiOutputPort> openOutput (bool* refused = nullptr);
    bool bootloaderPresent();

private:
    // The message manager that JUCE's MIDI classes post to; no display is involved.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    std::unique_ptr<kelto::RealMidiPorts> realMidi;
    std::unique_ptr<kelto::RealHidBus> realHid;
    std::unique_ptr<kelto::emu::EmulatedKelto> emulated;
};

inline const juce::String kStartKelto { "Connect the Kelto and switch it on normally (not in update mode)." };

// The output port is listed but the system refused the connection to it.
std::string outputRefusedText (Kelto& device);

// The Kelto's output, or fails: with noKelto and how to connect it when there
// is no Kelto, with transferFailed when the system refused its output.
std::unique_ptr<kelto::MidiOutputPort> openOrFail (Kelto& device);

// Polls until found() holds or the time is up; false then. Ctrl-C ends it.
template <typename Condition>
bool waitFor (double seconds, Condition found)
{
    const double end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
    for (;;)
    {
        if (found())
            return true;
        if (juce::Time::getMillisecondCounterHiRes() >= end)
            return false;
        if (sleepUnlessInterrupted (100))
            fail (exitCode::interrupted, "Interrupted while waiting for the Kelto.");
    }
}

//==============================================================================
// System Exclusive from the Kelto's input, collected on the MIDI thread.
class SysexCollector : public juce::MidiInputCallback
{
public:
    // Fails (exit 4) when the system refuses the input's connection and the
    // command needs the Kelto's answers.
    SysexCollector (kelto::MidiPorts& p, const juce::String& inputName, bool answersNeeded = true);
    ~SysexCollector() override;

    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override;

    // The next message, or nothing after ms. Ctrl-C ends the wait early.
    std::optional<juce::MemoryBlock> next (int ms);

    // What has come already, without waiting, even after Ctrl-C.
    std::optional<juce::MemoryBlock> take();

private:
    kelto::MidiPorts& ports;
    juce::String name;
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<juce::MemoryBlock> received;
};
// What --version prints: the program's version, then the JUCE and hidapi it runs with.
std::string versionText (const std::string& programVersion);

} // namespace commands
