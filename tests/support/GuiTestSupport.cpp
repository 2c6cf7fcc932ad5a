#include "GuiTestSupport.h"

namespace kelto::test
{

EmulatedGui::~EmulatedGui()
{
    gui.reset();
    savedWorkingDirectory.setAsCurrentWorkingDirectory();
}

GUI& EmulatedGui::start()
{
    gui = std::make_unique<GUI> (seams());
    return *gui;
}

bool EmulatedGui::show (int tab)
{
    gui->addToDesktop (0);
    gui->setVisible (true);
    gui->getTabs().setCurrentTabIndex (tab);
    auto* page = gui->getTabs().getTabContentComponent (tab);
    return runUntil ([this, page] { return gui->getPeer() != nullptr && page->isShowing(); });
}

void press (juce::TextEditor& box, const juce::KeyPress& key)
{
    if (! box.hasKeyboardFocus (false))
    {
        box.grabKeyboardFocus();
        runUntil ([&] { return box.hasKeyboardFocus (false); }, 1000);
    }

    ASSERT_TRUE (box.hasKeyboardFocus (false)) << box.getName() << " could not take the keyboard focus";
    box.getPeer()->handleKeyPress (key);
}

void typeKeys (juce::TextEditor& box, const juce::String& keys)
{
    for (auto c : keys)
        press (box, juce::KeyPress ((int) c, 0, c));
}

void selectAll (juce::TextEditor& box)
{
    press (box, juce::KeyPress ('a', juce::ModifierKeys::commandModifier, 0));
}

} // namespace kelto::test
