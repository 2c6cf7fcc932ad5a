#pragma once

#include "platform/HidBus.h"
#include "platform/MidiPorts.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The real MIDI and USB sides of the seams, which the core holds. The third
// seam, the file dialogs, needs the GUI module: gui/RealFileDialogs.h, and the
// three together in gui/RealPlatform.h.
namespace kelto
{
class OutputConnectionCheck;

#if JUCE_WINDOWS
class WinMidiInput;
#elif JUCE_LINUX
class AlsaMidiInput;
#endif

// MIDI through JUCE's MidiInput and MidiOutput; on Windows the inputs are read
// and the outputs written through WinMM by WinMidiInput and WinMidiOutput
// instead (JUCE's Windows input loses the end of a System Exclusive message
// that spans its buffers, and its output does not report a refused one); on
// Linux the inputs are read from the ALSA sequencer by AlsaMidiInput (JUCE's
// joins the parts of two messages when the sequencer reports events lost).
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
    juce::Array<MidiPortInfo> listInputs() override;
    juce::Array<MidiPortInfo> listOutputs() override;
    bool isInputEnabled (const juce::String& id) override;
    void enableInput (const juce::String& id) override;
    void disableInput (const juce::String& id) override;
    bool inputRefused (const juce::String& id) override { return refusedInputs.contains (id); }
    void addInputCallback (const juce::String& id, juce::MidiInputCallback* callback) override;
    void removeInputCallback (const juce::String& id, juce::MidiInputCallback* callback) override;
    std::unique_ptr<MidiOutputPort> openOutput (int index) override;
    std::unique_ptr<MidiOutputPort> openOutputById (const juce::String& id) override;

private:
    class Relay;
    // An input opened under an id (JUCE's identifier: "client-port" on Linux),
    // read on a thread of its own that hands each message to its relay.
    struct OpenInput
    {
        ~OpenInput();
        std::unique_ptr<Relay> relay;
#if JUCE_WINDOWS
        std::unique_ptr<WinMidiInput> input;
#elif JUCE_LINUX
        std::unique_ptr<AlsaMidiInput> input;
#else
        std::unique_ptr<juce::MidiInput> input;
#endif
        // Linux: the device's port and the input's own, whose connection is
        // asked after (see isInputEnabled).
        std::pair<int, int> device {};
        std::optional<std::pair<int, int>> port;
    };

    // Nothing when it cannot be opened; refused is set when the system would
    // not connect it to the device (where that can be told at once).
    std::unique_ptr<OpenInput> openInput (const juce::String& id, bool& refused);
    std::unique_ptr<MidiOutputPort> openOutputAt (int index, const juce::String& identifier);
    static bool listed (const juce::String& id);
    void deliver (const juce::String& id, const juce::MidiMessage& message);

    std::map<juce::String, std::unique_ptr<OpenInput>> openInputs; // by id
    juce::StringArray refusedInputs; // opened, but the system would not connect them
    struct Registration
    {
        juce::String id;
        juce::MidiInputCallback* callback;
    };
    std::vector<Registration> registrations;
    std::recursive_mutex callbackLock;

    // Asks the system whether an opened port is really connected (Linux).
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
