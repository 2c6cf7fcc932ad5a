// A window that has painted once paints again when asked, whatever the display
// gives in vertical blanks. Under Wine, which gives none to JUCE's Windows
// windows, this fails without the repaint fallback.

#include "gui/RepaintFallback.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace
{
struct CountingWindow : juce::Component
{
    int paints = 0;

    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colours::darkslategrey);
        ++paints;
    }
};

struct VBlankCounter : juce::ComponentPeer::VBlankListener
{
    int count = 0;
    void onVBlank() override { ++count; }
};
} // namespace

TEST (RepaintFallback, WindowPaintsAgainEachTimeItIsAsked)
{
    using kelto::test::runFor;
    using kelto::test::runUntil;

    kelto::RepaintFallback fallback;
    CountingWindow window;
    window.setBounds (40, 40, 200, 100);
    window.addToDesktop (0);
    window.setVisible (true);
    ASSERT_TRUE (runUntil ([&] { return window.paints > 0; })) << "the window never painted at all";

    VBlankCounter vblanks;
    window.getPeer()->addVBlankListener (&vblanks);

    for (int round = 0; round < 3; ++round)
    {
        const int before = window.paints;
        window.repaint();
        EXPECT_TRUE (runUntil ([&] { return window.paints > before; }, 2000)) << "no paint after repaint " << round;
    }

    // Whether the display gives vertical blanks is the machine's affair; the
    // fallback must stand in exactly when it gives none.
    vblanks.count = 0;
    runFor (400);
    EXPECT_EQ (fallback.isStandingIn(), vblanks.count == 0) << vblanks.count << " vertical blanks in 400 ms";

    window.getPeer()->removeVBlankListener (&vblanks);
    window.removeFromDesktop();
}
