#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class GUI;

// The "Firmware Update" tab: open a firmware file and send it to the Kelto.
class firmwarePage : public juce::Component
{
public:
    explicit firmwarePage (GUI& owner);
    ~firmwarePage() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    void logToConsole (juce::String text);

private:
    GUI& gui;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (firmwarePage)
};
