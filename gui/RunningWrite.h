#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// A job that is writing to the Kelto, as closing the window sees it: what to
// ask before it is broken off, and how to stop it so that it ends the way its
// Cancel does, with its summary in the console.
struct RunningWrite
{
    juce::String title;    // the question's title
    juce::String question; // what stopping leaves behind
    std::function<void()> stop;
};
