#include "platform/RealSeams.h"

#include "platform/BoundedSender.h"
#include "platform/MidiWire.h"
#include "platform/PacedMidiOutput.h"
#if JUCE_WINDOWS
 #include "platform/WinMidiInput.h"
#endif

#include <algorithm>
#include <atomic>

namespace kelto
{
namespace
{
// JUCE's output: its send returns once the system has the message (Linux: in the
// kernel's buffer for the port; macOS: handed to CoreMIDI; Windows: the driver
// has marked the buffer done). PacedMidiOutput waits on top of it until the
// Kelto has the bytes.
class JuceMidiOutputPort final : public MidiOutputPort
{
public:
    explicit JuceMidiOutputPort (std::unique_ptr<juce::MidiOutput> out)
        : identifier (out->getIdentifier())
    {
#if JUCE_WINDOWS
        std::shared_ptr<juce::MidiOutput> shared (std::move (out));
        sender = std::make_unique<BoundedSender> ([shared] (const juce::MidiMessage& m) { shared->sendMessageNow (m); });
#else
        output = std::move (out);
#endif
    }

    bool sendMessageNow (const juce::MidiMessage& message) override
    {
#if JUCE_WINDOWS
        // JUCE waits for the driver without a limit; one that has not finished
        // well after the message's DIN time never will.
        return sender->send (message, 2.0 * midiWire::dinTimeMs ((size_t) message.getRawDataSize()) + kHungSendMs);
#else
        output->sendMessageNow (message);
        return true;
#endif
    }

    // The device is looked for under the identifier it had when the output was
    // opened: a Kelto plugged in again comes back as another ALSA client, and even
    // under the same number the kernel has dropped this output's connection, so
    // once it has been seen gone the answer stays no.
    bool isStillConnected() override
    {
        if (! connected)
            return false;

        for (const auto& info : juce::MidiOutput::getAvailableDevices())
            if (info.identifier == identifier)
                return true;

        connected = false;
        return false;
    }

private:
    static constexpr double kHungSendMs = 1000.0;

    const juce::String identifier;
    std::atomic<bool> connected { true };
#if JUCE_WINDOWS
    std::unique_ptr<BoundedSender> sender;
#else
    std::unique_ptr<juce::MidiOutput> output;
#endif
};

juce::StringArray namesOf (const juce::Array<juce::MidiDeviceInfo>& devices)
{
    juce::StringArray names;
    for (const auto& info : devices)
        names.add (info.name);
    return names;
}
} // namespace

#if JUCE_WINDOWS
RealMidiPorts::RealMidiPorts() = default;

RealMidiPorts::~RealMidiPorts()
{
    // Closing the inputs first stops their threads before anything else goes.
    openInputs.clear();
}

bool RealMidiPorts::isOpen (const juce::String& identifier) const { return openInputs.count (identifier) != 0; }

void RealMidiPorts::openInput (const juce::String& identifier)
{
    if (isOpen (identifier))
        return;
    // WinMM's device identifier is the position in its list, which is the
    // order JUCE lists the inputs in (as JUCE's own input opens them).
    const auto devices = juce::MidiInput::getAvailableDevices();
    for (int i = 0; i < devices.size(); ++i)
    {
        if (devices.getReference (i).identifier != identifier)
            continue;
        auto input = WinMidiInput::open ((unsigned) i, [this, identifier] (const juce::MidiMessage& m) { deliver (identifier, m); });
        if (input != nullptr)
            openInputs[identifier] = std::move (input);
        return;
    }
}

void RealMidiPorts::closeInput (const juce::String& identifier)
{
    // Outside callbackLock: closing waits for the input's thread, which may be
    // waiting for that lock to deliver.
    auto it = openInputs.find (identifier);
    if (it == openInputs.end())
        return;
    auto input = std::move (it->second);
    openInputs.erase (it);
    input.reset();
}

void RealMidiPorts::deliver (const juce::String& identifier, const juce::MidiMessage& message)
{
    std::lock_guard<std::recursive_mutex> guard (callbackLock);
    for (const auto& r : registrations)
        if (r.identifier == identifier)
            r.callback->handleIncomingMidiMessage (nullptr, message);
}
#else
RealMidiPorts::RealMidiPorts() : deviceManager (std::make_unique<juce::AudioDeviceManager>()) {}

RealMidiPorts::~RealMidiPorts()
{
    // Closing the inputs first stops their threads before anything else goes.
    deviceManager.reset();
}

bool RealMidiPorts::isOpen (const juce::String& identifier) const { return deviceManager->isMidiInputDeviceEnabled (identifier); }
void RealMidiPorts::openInput (const juce::String& identifier) { deviceManager->setMidiInputDeviceEnabled (identifier, true); }
void RealMidiPorts::closeInput (const juce::String& identifier) { deviceManager->setMidiInputDeviceEnabled (identifier, false); }
#endif

juce::StringArray RealMidiPorts::getInputNames()
{
    const auto devices = juce::MidiInput::getAvailableDevices();
    closeVanishedInputs (devices);
    return namesOf (devices);
}

juce::StringArray RealMidiPorts::getOutputNames() { return namesOf (juce::MidiOutput::getAvailableDevices()); }

juce::String RealMidiPorts::inputIdentifierFor (const juce::String& name) const
{
    for (const auto& info : juce::MidiInput::getAvailableDevices())
        if (info.name == name)
            return info.identifier;
    return {};
}

void RealMidiPorts::closeVanishedInputs (const juce::Array<juce::MidiDeviceInfo>& present)
{
    // The system drops its connections to a device that goes away. An input left
    // open on one would count as enabled when the device comes back under the same
    // identifier, and would never deliver anything again. An input whose name is
    // still listed under a new identifier is left to enableInput, which opens the
    // new one before it closes the old.
    auto listed = [&present] (auto matches)
    {
        return std::any_of (present.begin(), present.end(), matches);
    };

    for (auto it = enabledInputs.begin(); it != enabledInputs.end();)
    {
        const auto& [name, id] = *it;
        if (listed ([&] (const juce::MidiDeviceInfo& info) { return info.identifier == id; })
            || listed ([&] (const juce::MidiDeviceInfo& info) { return info.name == name; }))
        {
            ++it;
            continue;
        }
        closeInput (id);
        it = enabledInputs.erase (it);
    }
}

bool RealMidiPorts::isInputEnabled (const juce::String& name)
{
    const auto id = inputIdentifierFor (name);
    return id.isNotEmpty() && isOpen (id);
}

void RealMidiPorts::enableInput (const juce::String& name)
{
    const auto id = inputIdentifierFor (name);
    if (id.isEmpty())
        return;

    // Back under a new identifier: the input opened under the old one goes, but
    // only after the new one is open. JUCE stops its MIDI input thread when the
    // last input closes, and an input opened before that thread has ended would
    // never be read.
    const auto previous = enabledInputs.find (name);
    const auto previousId = previous != enabledInputs.end() ? previous->second : juce::String();

    openInput (id);
    enabledInputs[name] = id;

    if (previousId.isNotEmpty() && previousId != id)
        closeInput (previousId);
}

void RealMidiPorts::addInputCallback (const juce::String& name, juce::MidiInputCallback* callback)
{
    // An empty identifier would mean "every input" to the device manager.
    const auto id = inputIdentifierFor (name);
    if (id.isEmpty())
        return;

#if JUCE_WINDOWS
    std::lock_guard<std::recursive_mutex> guard (callbackLock);
#else
    deviceManager->addMidiInputDeviceCallback (id, callback);
#endif
    registrations.push_back ({ name, id, callback });
}

void RealMidiPorts::removeInputCallback (const juce::String& name, juce::MidiInputCallback* callback)
{
    // Removed under the identifier it was registered with, whatever the name stands for now.
#if JUCE_WINDOWS
    std::lock_guard<std::recursive_mutex> guard (callbackLock);
#endif
    for (auto it = registrations.begin(); it != registrations.end();)
    {
        if (it->name == name && it->callback == callback)
        {
#if ! JUCE_WINDOWS
            deviceManager->removeMidiInputDeviceCallback (it->identifier, callback);
#endif
            it = registrations.erase (it);
        }
        else
        {
            ++it;
        }
    }
}

std::unique_ptr<MidiOutputPort> RealMidiPorts::openOutput (int index)
{
    const auto devices = juce::MidiOutput::getAvailableDevices();
    if (! juce::isPositiveAndBelow (index, devices.size()))
        return nullptr;

    auto output = juce::MidiOutput::openDevice (devices.getReference (index).identifier);
    if (output == nullptr)
        return nullptr;
    return std::make_unique<PacedMidiOutput> (std::make_unique<JuceMidiOutputPort> (std::move (output)));
}

} // namespace kelto
