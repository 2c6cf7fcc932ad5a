/*
 * Passes the page's console text on to the GUI it was built with, which must outlive the page.
 */
#include "patch/patchPage.h"

#include "gui/GUI.h"

patchPage::patchPage (GUI& owner) : gui (owner)
{
    setSize (600, 400);
}

patchPage::~patchPage() = default;

void patchPage::paint (juce::Graphics&) {}

void patchPage::resized() {}

void patchPage::handleSysex (juce::MemoryBlock block)
{
    juce::ignoreUnused (block);
}

void patchPage::logToConsole (juce::String text)
{
    gui.logToConsole (text);
}
