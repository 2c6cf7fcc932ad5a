#pragma once

#include <juce_core/juce_core.h>

// How long something still takes, as the progress windows say it: "12 s",
// "1 min 05 s". Negative times count as none.
inline juce::String durationText (double seconds)
{
    const int s = juce::roundToInt (juce::jmax (0.0, seconds));
    if (s < 60)
        return juce::String (s) + " s";
    return juce::String (s / 60) + " min " + juce::String (s % 60).paddedLeft ('0', 2) + " s";
}
