/*
 * Runs a GUI on emulated seams and drives it through the real message loop. start() must come
 * before show(), which uses the GUI it made. Waits poll a condition inside runUntil, so timers and
 * window events go on meanwhile. Keys pass through press(), which needs a box already on the
 * desktop.
 */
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
    // The new GUI is built before the assignment destroys the last one, so on a repeated start()
    // both briefly share the seams.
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

bool waitForDetectionPasses (emu::EmulatedKelto& kelto, int passes, int timeoutMs)
{
    // The calls of one pass come within a moment; passes are a second apart.
    constexpr double kSamePassMs = 200.0;
    int seen = 0;
    int listings = kelto.getInputListings();
    double lastPassMs = -1.0e9;
    return runUntil ([&]
    {
        if (const int now = kelto.getInputListings(); now != listings)
        {
            listings = now;
            const double at = juce::Time::getMillisecondCounterHiRes();
            // The gap runs from the latest change seen, not the start of the pass: changes at 0,
            // 150 and 300 ms count once, one at 1000 ms counts again. The far-off initial value
            // makes the first change count.
            if (at - lastPassMs > kSamePassMs)
                ++seen;
            lastPassMs = at;
        }
        return seen >= passes;
    }, timeoutMs);
}

void press (juce::TextEditor& box, const juce::KeyPress& key)
{
    if (! box.hasKeyboardFocus (false))
    {
        box.grabKeyboardFocus();
        runUntil ([&] { return box.hasKeyboardFocus (false); }, 1000);
    }

    // A failed assertion returns from press() only, before the peer is used; typeKeys() still goes
    // on to its next character.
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
