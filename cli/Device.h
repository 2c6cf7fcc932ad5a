#pragma once

#include "cli/ExitCodes.h"
#include "cli/Terminal.h"
#include "emulator/EmulatedKelto.h"
#include "link/KeltoLink.h"
#include "platform/RealSeams.h"

#include <memory>
#include <mutex>
#include <optional>

// How keltoutil reaches the Kelto: its ports and bootloader, real or emulated,
// through the link every front end shares (link/KeltoLink).
namespace commands
{
// What every command is given, before its own options.
struct Options
{
    bool emulated = false; // talk to the emulated Kelto in this process
    std::string device;    // --device NAME|N: the Kelto to use of several
};

// The Kelto as a command reaches it: the real MIDI ports and USB bus, or the
// emulated Kelto in this process, put in the state the command needs; and the
// link to it.
class Kelto
{
public:
    Kelto (const Options& options, kelto::emu::Mode emulatedMode);
    ~Kelto();

    kelto::emu::EmulatedKelto* emulatedKelto() { return emulated.get(); }
    kelto::MidiPorts& midi() { return emulated ? static_cast<kelto::MidiPorts&> (*emulated) : *realMidi; }
    kelto::HidBus& hid() { return emulated ? static_cast<kelto::HidBus&> (*emulated) : *realHid; }
    kelto::KeltoLink& link() { return *keltoLink; }
    const Options& options() const { return given; }

    bool bootloaderPresent();

private:
    // The message manager that JUCE's MIDI classes post to; no display is involved.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    std::unique_ptr<kelto::RealMidiPorts> realMidi;
    std::unique_ptr<kelto::RealHidBus> realHid;
    std::unique_ptr<kelto::emu::EmulatedKelto> emulated;
    std::unique_ptr<kelto::KeltoLink> keltoLink;
    Options given;
};

inline const juce::String kStartKelto { "Connect the Kelto and switch it on normally (not in update mode)." };

// What a command does with the Kelto: only reads from it; writes to it and
// needs its answers (to read back or back up); or only sends (a voice-card
// update, a restore that neither backs up nor reads back).
enum class Use
{
    reads,
    writes,
    sendsOnly
};

// The Kelto's output port is listed but the system refused the connection to it.
std::string outputRefusedText (const juce::String& outputName);

// Looks for the Kelto the command uses, the one --device names or the only
// one, and connects to it; or fails: noKelto and how to connect it when there
// is none (or not the one named); usage, naming them, when several are there
// and none is chosen for a command that writes (one that reads takes the
// first, and says so); transferFailed when the system refused its output, or
// its input and the command needs answers.
kelto::KeltoLink& connectOrFail (Kelto& device, Use use);

// Whether the Kelto is connected with an output, after one look; for --wait.
bool connectedNow (Kelto& device, Use use);

// Starts the job on the link and runs this thread's message loop, as the
// window's would, until it has ended; Ctrl-C (or SIGTERM, SIGHUP) cancels it.
void runJob (kelto::KeltoLink& link, kelto::LinkJob& job);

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

// What --version prints: the program's version, then the JUCE and hidapi it runs with.
std::string versionText (const std::string& programVersion);

} // namespace commands
