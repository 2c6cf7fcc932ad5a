/*
 * Sets up a resizable secondary window, passes keys to the shared zoom handling before the base
 * class, and holds back a focus request until the window is active.
 */
#include "gui/SideWindow.h"

#include "gui/Appearance.h"
#include "gui/GUI.h"
#include "gui/Palette.h"

SideWindow::SideWindow (const juce::String& title, GUI& owner)
    : juce::DocumentWindow (title, palette::base03, juce::DocumentWindow::closeButton | juce::DocumentWindow::minimiseButton),
      gui (owner)
{
    setUsingNativeTitleBar (true);
    setResizable (true, true);
    setTitle (title);
}

void SideWindow::focusOn (juce::Component& c)
{
    c.grabKeyboardFocus();
    // Success also clears an earlier request, so it cannot take the focus back later.
    focusWhenActive = c.hasKeyboardFocus (false) ? nullptr : &c;
}

void SideWindow::activeWindowStatusChanged()
{
    juce::DocumentWindow::activeWindowStatusChanged();
    // Emptied before use, so each request is served once; a control deleted meanwhile yields null.
    if (isActiveWindow() && focusWhenActive != nullptr)
        if (auto* c = std::exchange (focusWhenActive, nullptr).getComponent())
            c->grabKeyboardFocus();
}

bool SideWindow::keyPressed (const juce::KeyPress& key)
{
    if (appearance::handleZoomKey (key, gui.getSettings()))
        return true;
    return juce::DocumentWindow::keyPressed (key);
}
