/*
 * Translates between JUCE's types and the device model, which holds the patches and decides the
 * answers. Messages from the computer go in raw through receive(); what the model sends comes back
 * through its callback, is turned into a juce::MidiMessage and leaves by the sender given at
 * construction.
 */
#include "emulator/PatchMemory.h"

namespace kelto::emu
{

namespace
{
juce::MemoryBlock toBlock (const device::Bytes& bytes)
{
    return juce::MemoryBlock (bytes.data(), bytes.size());
}

// The name as the Kelto takes it: one byte per character, those above 0x7F as '?'.
std::string toModelName (const juce::String& name)
{
    std::string result;
    for (auto chars = name.getCharPointer(); ! chars.isEmpty();)
    {
        // Steps over a whole character, not a byte, so an accented letter that takes two bytes in
        // UTF-8 becomes one '?', not two.
        const auto c = (juce::uint32) chars.getAndAdvance();
        result += (char) (c > 0x7F ? '?' : c);
    }
    return result;
}
} // namespace

// The model's callback uses send, so send must stay declared before model: it is then built first
// and destroyed last.
PatchMemory::PatchMemory (Sender sendToComputer)
    : send (std::move (sendToComputer)),
      model ([this] (const device::Bytes& message, int delayMs) { send (toMessage (message), delayMs); })
{
    model.onChange = [this] { sendChangeMessage(); };
}

PatchMemory::~PatchMemory() = default;

juce::MidiMessage PatchMemory::toMessage (const device::Bytes& message)
{
    // Everything the model sends is framed F0 … F7.
    jassert (message.size() >= 2 && message.front() == 0xF0 && message.back() == 0xF7);
    // createSysExMessage adds F0 and F7 itself, so they are taken off here: a 7-byte message
    // passes on its middle 5 bytes.
    return juce::MidiMessage::createSysExMessage (message.data() + 1, (int) message.size() - 2);
}

juce::MemoryBlock PatchMemory::makeDump (int bank, int slot, const juce::String& name,
                                         const std::vector<juce::uint8>& parameters)
{
    return toBlock (Model::makeDump (bank, slot, toModelName (name), parameters));
}

juce::MemoryBlock PatchMemory::makeFactoryDump (int bank, int slot)
{
    return toBlock (Model::makeFactoryDump (bank, slot));
}

juce::String PatchMemory::getName (int bank, int slot) const
{
    // Codes 1–0x7F only: a stored name's high nibbles are 0–7.
    return juce::String (model.getName (bank, slot));
}

juce::MemoryBlock PatchMemory::getDump (int bank, int slot) const
{
    return toBlock (model.getDump (bank, slot));
}

void PatchMemory::setPatch (int bank, int slot, const juce::String& name, const std::vector<juce::uint8>& parameters)
{
    model.setPatch (bank, slot, toModelName (name), parameters);
}

juce::StringArray PatchMemory::getRejected() const
{
    juce::StringArray result;
    for (const auto& reason : model.getRejected())
        result.add (juce::String (reason));
    return result;
}

void PatchMemory::receive (const juce::MidiMessage& message)
{
    model.receive (message.getRawData(), message.getRawDataSize());
}

} // namespace kelto::emu
