#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <memory>

namespace kelto
{

// An opened MIDI output port. Destroying it closes the port.
class MidiOutputPort
{
public:
    virtual ~MidiOutputPort() = default;

    // Sends at once and returns once the Kelto has the whole message (see
    // MidiWire.h for how that is known). False when it could not be sent, or
    // did not finish within its time limit: the message may not have arrived.
    virtual bool sendMessageNow (const juce::MidiMessage& message) = 0;

    // False once the device this output was opened on has been seen gone. It
    // stays false when the device comes back: the connection to it is lost
    // then, and only a newly opened output reaches it again.
    virtual bool isStillConnected() { return true; }
};

// One port of the system's MIDI list, with what tells one instrument's ports
// from another's. Two instruments of one make have ports of the same name, and
// one instrument may have several ports (USB-MIDI cables); only the system
// knows which input and which output are the same device's:
//  - Linux (ALSA sequencer): a USB-MIDI device is one kernel client, its
//    cables that client's ports ("<card> MIDI 1", "<card> MIDI 2"); input and
//    output of a cable are one port. The client number pairs them; it changes
//    when the device comes back as another card.
//  - Windows (WinMM): inputs and outputs are separate lists; a device's first
//    cable is listed under its name in both, a further cable as "MIDIIN2
//    (<name>)" and "MIDIOUT2 (<name>)", a second device of the same name as
//    "2- <name>". The name without the cable's part pairs them (see
//    windowsPortStem); JUCE numbers any names still alike ("-2").
//  - A seam that gives names only: a port pairs with the port of the same name.
struct MidiPortInfo
{
    juce::String name;   // as the system lists it; several ports may share it
    juce::String id;     // unique among the ports listed now: what the calls below take
    juce::String device; // the same for the input and output of one instrument
    int cable = 0;       // which of the device's ports this is, 0 the first
    juce::String where;  // how the system tells the device apart, for people ("ALSA client 20"); may be empty
};

// The WinMM name of a port without its cable's part, and which cable it is:
// "MIDIOUT2 (Kelto)" -> "Kelto", 1; "Kelto" -> "Kelto", 0.
juce::String windowsPortStem (const juce::String& name, int* cable = nullptr);

// The computer's MIDI ports as the program sees them: names in the system's
// order, each port with an id that the other calls take, inputs enabled by id,
// outputs opened by id or list position. Where a seam gives names alone, a
// port's id is its name.
class MidiPorts
{
public:
    virtual ~MidiPorts() = default;

    virtual juce::StringArray getInputNames() = 0;
    virtual juce::StringArray getOutputNames() = 0;

    // The same lists with each port's id and device, in the same order. By
    // default from the names: id and device are the name, cable 0.
    virtual juce::Array<MidiPortInfo> listInputs();
    virtual juce::Array<MidiPortInfo> listOutputs();

    // Whether the input is open and still connected to its device: a device
    // that went away and came back, however quickly, has lost the connection,
    // and the input must be enabled again to hear it.
    virtual bool isInputEnabled (const juce::String& id) = 0;
    // Opens and starts the input (or connects it again); it stays enabled until
    // disableInput. A new connection is made before an old one is closed.
    virtual void enableInput (const juce::String& id) = 0;
    // Closes it; its callbacks stay registered under the id.
    virtual void disableInput (const juce::String&) {}
    // True when the last enableInput of that id opened the input but the
    // system refused to connect it to the device (another program holds the
    // device's input), so nothing from the device can arrive; the input is then
    // not enabled, and a later enableInput tries again.
    virtual bool inputRefused (const juce::String&) { return false; }

    // Messages from an enabled input are delivered to the callback on a MIDI
    // thread. Once removeInputCallback has returned, no further call is made.
    virtual void addInputCallback (const juce::String& id, juce::MidiInputCallback* callback) = 0;
    virtual void removeInputCallback (const juce::String& id, juce::MidiInputCallback* callback) = 0;

    // A newly opened output for the entry at that position of getOutputNames(),
    // or nothing when it cannot be opened.
    virtual std::unique_ptr<MidiOutputPort> openOutput (int index) = 0;
    // The same by id; by default through the list's position.
    virtual std::unique_ptr<MidiOutputPort> openOutputById (const juce::String& id);
};

} // namespace kelto
