#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class GUI;

// The "Patch Manager" tab: fetch, edit, send, load and save patches.
class patchPage : public juce::Component
{
public:
    explicit patchPage (GUI& owner);
    ~patchPage() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // One complete incoming System Exclusive message, F0 through F7.
    void handleSysex (juce::MemoryBlock block);

    void logToConsole (juce::String text);

private:
    GUI& gui;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (patchPage)
};
