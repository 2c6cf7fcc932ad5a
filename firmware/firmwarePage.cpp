#include "firmware/firmwarePage.h"

#include "gui/GUI.h"

firmwarePage::firmwarePage (GUI& owner) : gui (owner)
{
    setSize (600, 300);
}

firmwarePage::~firmwarePage() = default;

void firmwarePage::paint (juce::Graphics&) {}

void firmwarePage::resized() {}

void firmwarePage::logToConsole (juce::String text)
{
    gui.logToConsole (text);
}
