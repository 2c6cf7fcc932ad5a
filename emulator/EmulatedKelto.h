#pragma once

#include "emulator/EmulatedBootloader.h"
#include "emulator/PatchMemory.h"
#include "emulator/VoiceCardReceiver.h"
#include "platform/HidBus.h"
#include "platform/MidiPorts.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kelto::emu
{

enum class Mode
{
    unplugged, // no MIDI ports, no bootloader
    running,   // MIDI input and output ports whose names contain "Kelto"
    updateMode // the main-board bootloader on the USB bus
};

// One entry of the computer's MIDI device list. Entries that belong to the
// Kelto exist only while it runs; the others (other instruments, virtual
// ports) are always there and just record what they are sent. An entry's
// device says which instrument it belongs to: the Kelto's entries are the
// emulated Kelto's unless given another, any other entry is a device of its
// own; an input and an output of one device are one instrument's, as the
// system pairs them (MidiPortInfo). An entry with a device has the id
// "<device>: <name>", any other its name.
struct PortEntry
{
    juce::String name;
    bool isKelto = false;
    juce::String device {};

    juce::String id() const { return device.isEmpty() ? name : device + ": " + name; }
};

// A stand-in for the Kelto as the computer sees it over USB: its MIDI ports
// while it runs, its bootloader in update mode. Implements the MIDI and HID
// seams so that the program talks to it exactly as to the real thing. MIDI to
// the computer is delivered from a thread of its own, as a driver would.
class EmulatedKelto : public MidiPorts,
                      public HidBus,
                      public juce::ChangeBroadcaster
{
public:
    static constexpr const char* kPortName = "Kelto MIDI 1";

    EmulatedKelto();
    ~EmulatedKelto() override;

    void setMode (Mode newMode);
    Mode getMode() const { return mode.load(); }

    // The computer's MIDI device lists, in system order. By default each holds
    // just the Kelto's own port.
    void setInputPorts (std::vector<PortEntry> entries);
    void setOutputPorts (std::vector<PortEntry> entries);

    // How fast bytes travel from the computer to the Kelto: the output's
    // sendMessageNow returns once the whole message is on the wire.
    enum class WireSpeed
    {
        din, // 31250 bits/s, 10 bits a byte (start, 8 data, stop)
        usb, // USB full speed: one 64-byte bulk packet (48 MIDI bytes) per 1 ms frame
        none // at once; for measuring the program alone
    };
    static constexpr double kDinBitsPerSecond = 31250.0;
    static constexpr double kBitsPerByte = 10.0;
    static constexpr double kUsbBytesPerMs = 48.0;

    void setWireSpeed (WireSpeed speed) { wireSpeed = speed; }
    WireSpeed getWireSpeed() const { return wireSpeed.load(); }
    static double wireTimeMs (WireSpeed speed, int bytes);

    // Fault switch: opening one of the Kelto's MIDI outputs fails.
    void setOutputOpenFails (bool shouldFail) { outputOpenFails = shouldFail; }
    bool getOutputOpenFails() const { return outputOpenFails.load(); }

    // Fault switch: the system refuses every message on the Kelto's open
    // outputs (as Windows does when midiOutLongMsg fails): the send says so,
    // nothing reaches the Kelto, and the output stays connected.
    void setSendsRefused (bool shouldRefuse) { sendsRefused = shouldRefuse; }

    //==============================================================================
    // MidiPorts
    juce::StringArray getInputNames() override;
    juce::StringArray getOutputNames() override;
    juce::Array<MidiPortInfo> listInputs() override;
    juce::Array<MidiPortInfo> listOutputs() override;
    // An input of the Kelto's is connected while it runs: unplugging it ends
    // the connection, as the system drops its connections to a device that
    // goes, and only enabling it again after it is back hears it again.
    bool isInputEnabled (const juce::String& id) override;
    void enableInput (const juce::String& id) override;
    void disableInput (const juce::String& id) override;
    void addInputCallback (const juce::String& id, juce::MidiInputCallback* callback) override;
    void removeInputCallback (const juce::String& id, juce::MidiInputCallback* callback) override;
    std::unique_ptr<MidiOutputPort> openOutput (int index) override;

    // HidBus
    bool enumerate (uint16_t vendorId, uint16_t productId) override;
    std::unique_ptr<HidDevice> open (uint16_t vendorId, uint16_t productId) override;

    //==============================================================================
    // The Kelto sends a message to the computer on its own input port, after
    // delayMs, from the emulator's MIDI thread. Dropped if it is not running then.
    void sendFromDevice (const juce::MidiMessage& message, int delayMs = 0);

    // Another source sends on the input port of that id (Kelto's or not).
    void sendOnInput (const juce::String& inputId, const juce::MidiMessage& message, int delayMs = 0);

    // Blocks until every queued message has been delivered (or the time is up).
    bool waitUntilDelivered (int timeoutMs = 5000);

    //==============================================================================
    // What tests and the control window can observe.
    struct SentMessage
    {
        juce::String portName;
        juce::String portId; // the entry's id (its name unless it has a device)
        juce::MidiMessage message;
        double timeMs = 0;      // the emulator's own clock when the message had arrived whole
        double startMs = 0;     // ... and when its first byte went out
    };

    // Everything the program sent to MIDI outputs, in order, with the port's name.
    std::vector<SentMessage> getOutputTraffic() const;
    // Just what reached the Kelto itself.
    std::vector<SentMessage> getReceivedByDevice() const;
    void clearTraffic();

    // The ids of the inputs enabled and connected now.
    juce::StringArray getEnabledInputs() const;
    int getCallbackCount (const juce::String& inputId) const;
    int getOutputsOpened() const { return outputsOpened.load(); }
    // How often the input ports were listed: the program's detection does so
    // on every pass, so a test can wait for passes rather than for a time.
    int getInputListings() const { return inputListings.load(); }
    int getOutputsOpen() const { return outputsOpen.load(); }

    // Its patch banks: what it answers patch requests with, where sent dumps go.
    PatchMemory& getPatchMemory() { return patchMemory; }

    // Every message from the computer that the Kelto did not accept (a System
    // Exclusive message with another header or a kind it does not know), with
    // what was wrong, oldest first. Voice-card and patch messages that break
    // their own rules are in the voice card's stream and the patch memory.
    juce::StringArray getMidiViolations() const;
    void clearMidiViolations();

    // Its main-board bootloader, on the USB bus in update mode.
    EmulatedBootloader& getBootloader() { return bootloader; }

    // What it made of the voice-card update streams it was sent.
    VoiceCardReceiver& getVoiceCard() { return voiceCard; }

private:
    // The Kelto received a message over MIDI (on the sending thread).
    void receiveFromComputer (const juce::MidiMessage& message, double startMs, double endMs);

    class OutputPort;
    friend class OutputPort;

    void portReceived (const PortEntry& port, bool isKelto, const juce::MidiMessage& message, double startMs,
                       double endMs);
    std::vector<PortEntry> visible (const std::vector<PortEntry>& entries) const;
    juce::Array<MidiPortInfo> describe (const std::vector<PortEntry>& entries) const;
    juce::String keltoInputId() const;
    void deliveryLoop();

    std::atomic<Mode> mode { Mode::running };
    std::atomic<int> plugGeneration { 0 }; // counts the times the Kelto stopped running
    std::atomic<bool> outputOpenFails { false };
    std::atomic<bool> sendsRefused { false };
    std::atomic<WireSpeed> wireSpeed { WireSpeed::din };
    std::atomic<int> outputsOpened { 0 }, outputsOpen { 0 };
    std::atomic<int> inputListings { 0 };

    mutable std::mutex portLock;
    std::vector<PortEntry> inputPorts, outputPorts;
    juce::StringArray enabledInputs;

    // Held while a callback runs, so that removeInputCallback waits for it.
    mutable std::mutex callbackLock;
    std::map<juce::String, std::vector<juce::MidiInputCallback*>> callbacks;

    mutable std::mutex trafficLock;
    std::vector<SentMessage> traffic;
    juce::StringArray midiViolations; // guarded by trafficLock
    int messagesFromComputer = 0;     // guarded by trafficLock

    struct Pending
    {
        double dueMs;
        juce::String inputId; // empty: the Kelto's own input at delivery time
        juce::MidiMessage message;
    };
    std::mutex queueLock;
    std::condition_variable queueChanged;
    std::vector<Pending> queue;
    int inFlight = 0;
    bool stopping = false;
    std::thread deliveryThread;

    PatchMemory patchMemory { [this] (const juce::MidiMessage& m, int delayMs) { sendFromDevice (m, delayMs); } };

    // Present while in update mode; its unplug fault takes the whole Kelto off the bus.
    EmulatedBootloader bootloader { [this] { return mode.load() == Mode::updateMode; },
                                    [this] { setMode (Mode::unplugged); } };
    VoiceCardReceiver voiceCard;
};

} // namespace kelto::emu
