#include "cli/Device.h"

#include "cli/Terminal.h"
#include "platform/DeviceIdentity.h"

#include <chrono>

namespace commands
{
Kelto::Kelto (const Options& options, kelto::emu::Mode emulatedMode)
{
    if (options.emulated)
    {
        emulated = std::make_unique<kelto::emu::EmulatedKelto>();
        emulated->setMode (emulatedMode);
    }
    else
    {
        realMidi = std::make_unique<kelto::RealMidiPorts>();
        realHid = std::make_unique<kelto::RealHidBus>();
    }
}

Kelto::Ports Kelto::findPorts()
{
    Ports ports;
    for (const auto& name : midi().getInputNames())
        if (name.contains (kKeltoPortWord))
        {
            ports.input = name;
            break;
        }

    if (ports.input.isNotEmpty())
        for (const auto& name : midi().getOutputNames())
            if (name.contains (kKeltoPortWord))
                ports.output = name;
    return ports;
}

std::unique_ptr<kelto::MidiOutputPort> Kelto::openOutput()
{
    if (findPorts().input.isEmpty())
        return nullptr;

    const auto outputs = midi().getOutputNames();
    for (int i = outputs.size(); --i >= 0;)
        if (outputs[i].contains (kKeltoPortWord))
            return midi().openOutput (i);
    return nullptr;
}

bool Kelto::bootloaderPresent()
{
    return hid().enumerate (kBootloaderVendorId, kBootloaderProductId);
}

std::unique_ptr<kelto::MidiOutputPort> openOrFail (Kelto& device)
{
    auto output = device.openOutput();
    if (output == nullptr)
        fail (exitCode::noKelto, str (kNoDevice + " " + kStartKelto));
    return output;
}

//==============================================================================
SysexCollector::SysexCollector (kelto::MidiPorts& p, const juce::String& inputName) : ports (p), name (inputName)
{
    ports.enableInput (name);
    ports.addInputCallback (name, this);
}

SysexCollector::~SysexCollector()
{
    ports.removeInputCallback (name, this);
}

void SysexCollector::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    const auto* raw = message.getRawData();
    if (message.getRawDataSize() == 0 || raw[0] != 0xF0)
        return;

    {
        std::lock_guard<std::mutex> guard (lock);
        received.emplace_back (raw, (size_t) message.getRawDataSize());
    }
    arrived.notify_all();
}

std::optional<juce::MemoryBlock> SysexCollector::next (int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);
    std::unique_lock<std::mutex> guard (lock);
    while (received.empty())
    {
        if (interrupt::requested() || std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        arrived.wait_for (guard, std::chrono::milliseconds (20));
    }
    auto block = std::move (received.front());
    received.pop_front();
    return block;
}

std::optional<juce::MemoryBlock> SysexCollector::take()
{
    std::lock_guard<std::mutex> guard (lock);
    if (received.empty())
        return std::nullopt;
    auto block = std::move (received.front());
    received.pop_front();
    return block;
}
} // namespace commands
