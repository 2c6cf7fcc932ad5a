#include "platform/RealPlatform.h"

namespace kelto
{
namespace
{
class RealMidiOutputPort final : public MidiOutputPort
{
public:
    explicit RealMidiOutputPort (std::unique_ptr<juce::MidiOutput> out) : output (std::move (out)) {}

    void sendMessageNow (const juce::MidiMessage& message) override { output->sendMessageNow (message); }

private:
    std::unique_ptr<juce::MidiOutput> output;
};

juce::StringArray namesOf (const juce::Array<juce::MidiDeviceInfo>& devices)
{
    juce::StringArray names;
    for (const auto& info : devices)
        names.add (info.name);
    return names;
}
} // namespace

RealMidiPorts::RealMidiPorts() : deviceManager (std::make_unique<juce::AudioDeviceManager>()) {}

RealMidiPorts::~RealMidiPorts()
{
    // Closing the inputs first stops their threads before anything else goes.
    deviceManager.reset();
}

juce::StringArray RealMidiPorts::getInputNames() { return namesOf (juce::MidiInput::getAvailableDevices()); }

juce::StringArray RealMidiPorts::getOutputNames() { return namesOf (juce::MidiOutput::getAvailableDevices()); }

juce::String RealMidiPorts::inputIdentifierFor (const juce::String& name) const
{
    for (const auto& info : juce::MidiInput::getAvailableDevices())
        if (info.name == name)
            return info.identifier;
    return {};
}

bool RealMidiPorts::isInputEnabled (const juce::String& name)
{
    const auto id = inputIdentifierFor (name);
    return id.isNotEmpty() && deviceManager->isMidiInputDeviceEnabled (id);
}

void RealMidiPorts::enableInput (const juce::String& name)
{
    const auto id = inputIdentifierFor (name);
    if (id.isNotEmpty())
        deviceManager->setMidiInputDeviceEnabled (id, true);
}

void RealMidiPorts::addInputCallback (const juce::String& name, juce::MidiInputCallback* callback)
{
    // An empty identifier would mean "every input" to the device manager.
    const auto id = inputIdentifierFor (name);
    if (id.isNotEmpty())
        deviceManager->addMidiInputDeviceCallback (id, callback);
}

void RealMidiPorts::removeInputCallback (const juce::String& name, juce::MidiInputCallback* callback)
{
    const auto id = inputIdentifierFor (name);
    if (id.isNotEmpty())
        deviceManager->removeMidiInputDeviceCallback (id, callback);
}

std::unique_ptr<MidiOutputPort> RealMidiPorts::openOutput (int index)
{
    const auto devices = juce::MidiOutput::getAvailableDevices();
    if (! juce::isPositiveAndBelow (index, devices.size()))
        return nullptr;

    auto output = juce::MidiOutput::openDevice (devices.getReference (index).identifier);
    if (output == nullptr)
        return nullptr;
    return std::make_unique<RealMidiOutputPort> (std::move (output));
}

} // namespace kelto
