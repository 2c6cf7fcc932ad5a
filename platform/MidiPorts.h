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

// The computer's MIDI ports as the program sees them: names in the system's
// order, inputs enabled by name, outputs opened by list position.
class MidiPorts
{
public:
    virtual ~MidiPorts() = default;

    virtual juce::StringArray getInputNames() = 0;
    virtual juce::StringArray getOutputNames() = 0;

    virtual bool isInputEnabled (const juce::String& name) = 0;
    // Opens and starts the input of that name; it stays enabled from then on.
    virtual void enableInput (const juce::String& name) = 0;
    // True when the last enableInput of that name opened the input but the
    // system refused to connect it to the device (another program holds the
    // device's input), so nothing from the device can arrive; the input is then
    // not enabled, and a later enableInput tries again.
    virtual bool inputRefused (const juce::String&) { return false; }

    // Messages from an enabled input are delivered to the callback on a MIDI
    // thread. Once removeInputCallback has returned, no further call is made.
    virtual void addInputCallback (const juce::String& name, juce::MidiInputCallback* callback) = 0;
    virtual void removeInputCallback (const juce::String& name, juce::MidiInputCallback* callback) = 0;

    // A newly opened output for the entry at that position of getOutputNames(),
    // or nothing when it cannot be opened.
    virtual std::unique_ptr<MidiOutputPort> openOutput (int index) = 0;
};

} // namespace kelto
