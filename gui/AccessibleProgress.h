#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Progress windows as assistive technology reads them: the window and its bar
// titled with the window's name, the bar described by what the window says now
// ("Block 12 of 40, about 8 s left"), the window by its title and that text as
// the framework describes a window by its message; the bar gives its value itself.
namespace accessibleProgress
{
void describe (juce::AlertWindow& window, const juce::String& text);

// The same from an updater thread: done on the message thread, and not at all
// once the window has gone. The pointer is made on the message thread (a copy
// taken on another thread then never creates the shared weak reference).
void describeLater (juce::Component::SafePointer<juce::AlertWindow> window, const juce::String& text);

// The bar of a progress window, or nullptr.
juce::ProgressBar* barOf (juce::AlertWindow& window);
} // namespace accessibleProgress
