#pragma once

#include <juce_core/juce_core.h>

namespace kelto
{
// Which of the system's MIDI ports are the Kelto's, by their names in system
// order: a port is the Kelto's when its name holds kKeltoPortWord.

// The first such input, or -1 when there is none.
int findKeltoInput (const juce::StringArray& inputNames);

// Every such output, in list order; the last one is the one that is used.
juce::Array<int> findKeltoOutputs (const juce::StringArray& outputNames);
} // namespace kelto
