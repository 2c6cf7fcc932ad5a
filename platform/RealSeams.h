#pragma once

#include "platform/HidBus.h"
#include "platform/MidiPorts.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The real MIDI and USB sides of the seams, which the core holds. The third
// seam, the file dialogs, needs the GUI module: gui/RealFileDialogs.h, and the
// three together in gui/RealPlatform.h.
namespace kelto
{
class OutputConnectionCheck;

// Windows and Linux read the MIDI inputs themselves (WinMidiInput,
// AlsaMidiInput), elsewhere through JUCE's AudioDeviceManager.
#if JUCE_WINDOWS
class WinMidiInput;
using OwnMidiInput = WinMidiInput;
 #define KELTO_OWN_MIDI_INPUT 1
#elif JUCE_LINUX
class AlsaMidiInput;
using OwnMidiInput = AlsaMidiInput;
 #define KELTO_OWN_MIDI_INPUT 1
#else
 #define KELTO_OWN_MIDI_INPUT 0
#endif

// MIDI through JUCE's AudioDeviceManager, MidiInput and MidiOutput; on Windows
// the inputs are read through WinMM by WinMidiInput instead (JUCE's Windows
// input loses the end of a System Exclusive message that spans its buffers),
// on Linux from the ALSA sequencer by AlsaMidiInput (JUCE's joins the parts of
// two messages when the sequencer reports events lost).
// Why the system's MIDI cannot be used at all (on Linux: the ALSA sequencer
// cannot be opened), in the program's words; empty when it can.
juce::String midiSystemProblem();

class RealMidiPorts final : public MidiPorts
{
public:
    RealMidiPorts();
    ~RealMidiPorts() override;

    juce::StringArray getInputNames() override;
    juce::StringArray getOutputNames() override;
    bool isInputEnabled (const juce::String& name) override;
    void enableInput (const juce::String& name) override;
    bool inputRefused (const juce::String& name) override { return refusedInputs.contains (name); }
    void addInputCallback (const juce::String& name, juce::MidiInputCallback* callback) override;
    void removeInputCallback (const juce::String& name, juce::MidiInputCallback* callback) override;
    std::unique_ptr<MidiOutputPort> openOutput (int index) override;

private:
    juce::String inputIdentifierFor (const juce::String& name) const;
    void closeVanishedInputs (const juce::Array<juce::MidiDeviceInfo>& present);
    bool isOpen (const juce::String& identifier) const;
    void openInput (const juce::String& identifier);
    void closeInput (const juce::String& identifier);

#if KELTO_OWN_MIDI_INPUT
    // The open inputs by identifier. Each delivers on its own thread to the
    // callbacks registered under its identifier, holding callbackLock, so that
    // once removeInputCallback has returned no call is made.
    void deliver (const juce::String& identifier, const juce::MidiMessage& message);
    std::map<juce::String, std::unique_ptr<OwnMidiInput>> openInputs;
    std::recursive_mutex callbackLock;
#else
    // Never initialised for audio: it only opens MIDI inputs and routes their messages.
    std::unique_ptr<juce::AudioDeviceManager> deviceManager;
#endif

    // An input is found by name but opened and registered under its identifier, which
    // changes when the device comes back under a new ALSA client number. These remember
    // the identifier each was opened and registered under, so that is what gets undone.
    std::map<juce::String, juce::String> enabledInputs; // name -> identifier
    juce::StringArray refusedInputs; // opened, but the system would not connect them
    struct Registration
    {
        juce::String name, identifier;
        juce::MidiInputCallback* callback;
    };
    std::vector<Registration> registrations;

    // Asks the system whether an opened output is really connected (Linux).
    // Shared with the outputs opened, which ask it whether they are still connected.
    std::shared_ptr<OutputConnectionCheck> connectionCheck;
};

// USB HID through hidapi.
// The hidapi library in use, as it names its own version ("0.13.1").
std::string hidLibraryVersion();

class RealHidBus final : public HidBus
{
public:
    RealHidBus();
    ~RealHidBus() override;

    bool enumerate (uint16_t vendorId, uint16_t productId) override;
    std::unique_ptr<HidDevice> open (uint16_t vendorId, uint16_t productId) override;
    OpenError getLastOpenError() const override { return lastOpenError; }

private:
    OpenError lastOpenError;
};

} // namespace kelto
