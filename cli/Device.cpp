#include "cli/Device.h"

#include "cli/Terminal.h"
#include "patch/PatchTexts.h"
#include "platform/DeviceIdentity.h"
#include "platform/KeltoPorts.h"
#include "platform/RealSeams.h"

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
    const auto inputs = midi().getInputNames();
    const int input = kelto::findKeltoInput (inputs);
    if (input < 0)
        return ports;

    ports.input = inputs[input];
    const auto outputs = midi().getOutputNames();
    if (const auto found = kelto::findKeltoOutputs (outputs); ! found.isEmpty())
        ports.output = outputs[found.getLast()];
    return ports;
}

std::unique_ptr<kelto::MidiOutputPort> Kelto::openOutput (bool* refused)
{
    if (refused != nullptr)
        *refused = false;
    if (findPorts().input.isEmpty())
        return nullptr;

    const auto outputs = midi().getOutputNames();
    const auto found = kelto::findKeltoOutputs (outputs);
    if (found.isEmpty())
        return nullptr;

    auto output = midi().openOutput (found.getLast());
    // Still listed after the open failed: the port is there and would not take us.
    if (output == nullptr && refused != nullptr)
        *refused = midi().getOutputNames().contains (outputs[found.getLast()]);
    return output;
}

bool Kelto::bootloaderPresent()
{
    return hid().enumerate (kBootloaderVendorId, kBootloaderProductId);
}

std::string outputRefusedText (Kelto& device)
{
    return str ("The Kelto's MIDI output (" + device.findPorts().output
                + ") could not be opened: the system refused the connection to it. Is another program using it? Nothing was sent.");
}

std::unique_ptr<kelto::MidiOutputPort> openOrFail (Kelto& device)
{
    bool refused = false;
    auto output = device.openOutput (&refused);
    if (output == nullptr && refused)
        fail (exitCode::transferFailed, outputRefusedText (device));
    if (output == nullptr)
    {
        // Without the system's MIDI no Kelto can be found: that is the reason.
        const auto problem = device.emulatedKelto() == nullptr ? kelto::midiSystemProblem() : juce::String();
        fail (exitCode::noKelto, str (patchText::noDevice.trimEnd() + " " + (problem.isNotEmpty() ? problem : kStartKelto)));
    }
    return output;
}

//==============================================================================
SysexCollector::SysexCollector (kelto::MidiPorts& p, const juce::String& inputName, bool answersNeeded)
    : ports (p), name (inputName)
{
    ports.enableInput (name);
    // Nothing the Kelto answers could arrive: said now, not as a time-out later.
    if (answersNeeded && ports.inputRefused (name))
        fail (exitCode::transferFailed, str ("The Kelto's MIDI input (" + name + ") is in use by another program: the system refused "
                                             "the connection to it. Close that program and try again. Nothing was sent."));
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
std::string versionText (const std::string& programVersion)
{
    return "keltoutil " + programVersion + "\n" + juce::SystemStats::getJUCEVersion().toStdString() + "\nhidapi "
           + kelto::hidLibraryVersion();
}

} // namespace commands
