#pragma once

#include <juce_core/juce_core.h>

// What both firmware updaters show: the progress window's title, which is also
// the console line an update starts, and the text that ends that line.
namespace updaterText
{
inline const juce::String updating { "Updating..." };
inline const juce::String complete { "Complete.\n\n" };
} // namespace updaterText
