#pragma once

#include "link/LinkJob.h"
#include "platform/HidBus.h"
#include "platform/MidiPorts.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <vector>

namespace kelto
{
// One Kelto as the computer lists it: its MIDI input and output, paired by the
// system's own notion of a device (MidiPortInfo), so that what the program
// sends goes to the instrument that answers.
struct Instrument
{
    // The input port's name; the second and further instrument of the same
    // name get " #2", " #3"... in the system's order. What is shown, chosen and
    // remembered.
    juce::String name;
    MidiPortInfo input;
    bool hasOutput = false;
    MidiPortInfo output;

    // "Kelto MIDI 1 (ALSA client 20)": the name, and where the system has it.
    juce::String describe() const;
};

// The Kelto's MIDI ports among the system's: every device with an input whose
// name holds the Kelto's word is a Kelto. Its input is its first such port
// (the lowest cable), its output the device's output of the same cable, else
// the device's first output that holds the word. Pure, for the tests.
std::vector<Instrument> findInstruments (const juce::Array<MidiPortInfo>& inputs, const juce::Array<MidiPortInfo>& outputs);

// The one connection to one Kelto, for the window and keltoutil alike: it owns
// the device and decides when a job runs, as an update engine drives a device
// that only knows how to talk. It
//  - detects: the Kelto's MIDI ports, or its bootloader, and says which in
//    one status rule;
//  - pairs each Kelto's input and output, lists several, and uses the one
//    chosen (or the only one);
//  - opens the Kelto's output once per connection and keeps it while it is
//    connected, holding it for a running job's whole life;
//  - sends: a message counts as sent only when the output took it and is still
//    connected; sees every disconnection (also a re-plug that keeps the
//    system's device number) and then ends the running job at once;
//  - carries incoming System Exclusive from the MIDI thread to the message
//    thread with its arrival time and hands it to the one running job, or
//    else to the receiver of dumps nobody asked for;
//  - runs one job at a time and refuses a second, naming the first.
// Message thread, except send() and isStillConnected(), which a job's own
// thread may call while the job runs (the output is held then).
class KeltoLink : private juce::MidiInputCallback,
                  private juce::Timer
{
public:
    enum class State
    {
        absent,     // "No Device Detected"
        bootloader, // "Kelto Bootloader Connected"
        connected,  // "Kelto Connected"
        inputInUse, // the Kelto is there, but another program holds its input
        unchosen    // several Keltos, none chosen
    };

    KeltoLink (MidiPorts& midi, HidBus& hid);
    ~KeltoLink() override;

    //==========================================================================
    // Detection. One look at the system: the window takes one a second,
    // keltoutil one before its command (and more while it waits).
    void look();
    // Lists the Keltos there are without connecting to any (what keltoutil
    // status shows): no port is opened.
    void survey();
    State getState() const { return state; }
    // The status line's text for the state.
    juce::String getStatusText() const;
    // Whether the last look that found no Kelto's MIDI ports found its bootloader.
    bool isBootloaderPresent() const { return bootloaderPresent; }

    // Every Kelto found by the last look, in the system's order.
    const std::vector<Instrument>& getInstruments() const { return instruments; }
    // The Kelto in use: the one chosen, or the only one; none when there are
    // several and none is chosen, or none at all.
    const Instrument* getInstrument() const;
    // Chooses the Kelto to use by its name or its number in getInstruments()
    // (from 1), from the next look on. strict: only that one (keltoutil's
    // --device); otherwise a remembered choice, and when it is not there the
    // only Kelto connected is used. Empty: none chosen.
    void choose (const juce::String& nameOrNumber, bool strict = false);
    const juce::String& getChoice() const { return choice; }
    // The chosen name, as the instruments name it, when the choice is a number.
    juce::String choiceName() const;
    // The names of all, "Kelto MIDI 1, Kelto MIDI 1 #2", for messages.
    juce::String namesOfAll() const;

    //==========================================================================
    // The connection: the Kelto in use, its input heard and its output open.
    bool isConnected() const { return state == State::connected; }
    bool hasOutput() const { return state == State::connected && output != nullptr; }
    // The Kelto's input is not needed (a send that is neither read back nor
    // backed up): a refused input does not keep the output from being opened.
    bool inputNeeded = true;

    // The one place a message goes to the Kelto: true only when the output
    // took the whole message and its connection is still there.
    bool send (const juce::MidiMessage& message);
    // Whether the connection opened for the Kelto in use is still there.
    bool isStillConnected();

    //==========================================================================
    // Jobs. Starts one: empty when it started (it may already have ended),
    // otherwise why not, in the program's words: another job runs (named), or
    // the Kelto is not connected.
    juce::String start (LinkJob& job);
    LinkJob* getRunningJob() const { return job; }

    // Every System Exclusive message that no running job took, with its
    // arrival time: dumps nobody asked for (the Kelto's own front panel sends
    // them), late answers, anything else.
    std::function<void (const juce::MemoryBlock&, double arrivedMs)> onUnasked;

    // The text when a job is refused for want of a connected Kelto.
    static const juce::String notConnectedText;
    // The text when a second job is refused.
    static juce::String busyText (const LinkJob& running, const juce::String& refused);
    // The status line's text while several Keltos are connected and none is chosen.
    static juce::String severalText (int count) { return juce::String (count) + " Keltos Connected: Choose One"; }

    // How often a running job's connection is looked at.
    static constexpr int kWatchMs = 100;

private:
    friend class LinkJob;
    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override;
    void timerCallback() override;
    void deliver (const juce::MemoryBlock& message, double arrivedMs);
    void listenTo (const juce::String& inputId);
    void dropConnection();
    void lost();
    // The connection the output belonged to is gone: a job on it ends there,
    // and the output is let go once no job still finishes on it (false while
    // one does, on a thread of its own).
    bool letGoOfConnection();
    void jobEnded (LinkJob& ended);
    void jobGone (LinkJob& gone);

    MidiPorts& midi;
    HidBus& hid;
    std::vector<Instrument> instruments;
    juce::String choice;
    bool strictChoice = false;
    State state = State::absent;
    bool bootloaderPresent = false;

    juce::String inputId;  // the input listened to, registered on
    juce::String outputId; // the output open
    std::unique_ptr<MidiOutputPort> output;
    LinkJob* job = nullptr;
    bool lostTold = false;

    // Shared with the messages carried to the message thread, which find it
    // empty once the link has gone.
    struct Alive
    {
        KeltoLink* link;
    };
    std::shared_ptr<Alive> alive;

    JUCE_DECLARE_NON_COPYABLE (KeltoLink)
};
} // namespace kelto
