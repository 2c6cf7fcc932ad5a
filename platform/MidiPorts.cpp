/*
 * Supplies default port lists and opening by id for implementations that know only names, and
 * splits WinMM cable names into device and cable number. Opening by id lists the outputs afresh
 * and hands the matching position to openOutput, so of two equal ids the first wins.
 */
#include "platform/MidiPorts.h"

#include <cstring>

namespace kelto
{
namespace
{
juce::Array<MidiPortInfo> byName (const juce::StringArray& names)
{
    juce::Array<MidiPortInfo> ports;
    for (const auto& name : names)
        ports.add ({ name, name, name, 0, {} });
    return ports;
}
} // namespace

juce::String windowsPortStem (const juce::String& name, int* cable)
{
    // Windows' USB audio driver names a device's further cables "MIDIIN<n>
    // (<device>)" and "MIDIOUT<n> (<device>)"; its first cable is the device's
    // name alone.
    for (const char* prefix : { "MIDIIN", "MIDIOUT" })
    {
        if (! name.startsWith (prefix) || ! name.endsWithChar (')'))
            continue;
        const auto rest = name.substring ((int) std::strlen (prefix));
        const auto number = rest.upToFirstOccurrenceOf (" (", false, false);
        if (number.isEmpty() || ! number.containsOnly ("0123456789") || ! rest.contains (" ("))
            continue;
        // "MIDIIN2 (X)" is cable 1; jmax keeps a number 0 from giving -1.
        if (cable != nullptr)
            *cable = juce::jmax (0, number.getIntValue() - 1);
        // Cuts at the first " (" and drops just the final bracket, so "MIDIIN2 (X (A))" gives "X
        // (A)".
        return rest.fromFirstOccurrenceOf (" (", false, false).dropLastCharacters (1);
    }
    if (cable != nullptr)
        *cable = 0;
    return name;
}

juce::Array<MidiPortInfo> MidiPorts::listInputs() { return byName (getInputNames()); }
juce::Array<MidiPortInfo> MidiPorts::listOutputs() { return byName (getOutputNames()); }

std::unique_ptr<MidiOutputPort> MidiPorts::openOutputById (const juce::String& id)
{
    const auto outputs = listOutputs();
    for (int i = 0; i < outputs.size(); ++i)
        if (outputs.getReference (i).id == id)
            return openOutput (i);
    return nullptr;
}
} // namespace kelto
