/*
 * Copies a progress window's name and current text into the accessible titles and descriptions of
 * the window and its bar, either at once or, from another thread, by way of the message queue.
 */
#include "gui/AccessibleProgress.h"

namespace accessibleProgress
{
// Looks at direct children only and takes the first bar.
juce::ProgressBar* barOf (juce::AlertWindow& window)
{
    for (auto* child : window.getChildren())
        if (auto* bar = dynamic_cast<juce::ProgressBar*> (child))
            return bar;
    return nullptr;
}

void describe (juce::AlertWindow& window, const juce::String& text)
{
    window.setTitle (window.getName());
    // In the form the framework gives a window its message: "Title. Text".
    window.setDescription (text.isEmpty() ? window.getName() : window.getName() + ". " + text);
    if (auto* bar = barOf (window))
    {
        bar->setTitle (window.getName());
        bar->setDescription (text);
    }
}

void describeLater (juce::Component::SafePointer<juce::AlertWindow> window, const juce::String& text)
{
    // The lambda owns its pointer and text, since the caller's may be gone when it runs; the
    // pointer turns null once the window is deleted.
    juce::MessageManager::callAsync ([w = std::move (window), text]
                                     {
                                         if (w != nullptr)
                                             describe (*w, text);
                                     });
}
} // namespace accessibleProgress
