// Pixel checks of the square look. Components are painted over a known opaque
// colour and single pixels are compared where the drawing rules decide them,
// always away from text so the checks hold whatever fonts are installed.

#include "gui/SquareLookAndFeel.h"
#include "GuiTestSupport.h"

#include <gtest/gtest.h>

namespace
{
// Checks SquareLookAndFeel by drawing JUCE components into images in memory and reading pixels
// back. The usual path is canvas or render for the picture, over for the colour a translucent
// paint should leave, and near for the comparison. Tests that depend on keyboard focus put the
// component in a real window through OnScreen first, but still read an off-screen picture.
// LookTest gives each test its own look, ProgressLookTest adds the bar colours to it, and
// GuiLookTest photographs the whole GUI at fixed coordinates. Colours, size and state have to be
// set before the picture is taken, because a picture does not follow later changes.
const juce::Colour kBase03 (0xFF002B36);
const juce::Colour kBase02 (0xFF073642);
const juce::Colour kBase01 (0xFF586E75);
const juce::Colour kBase0 (0xFF839496);
const juce::Colour kCyan (0xFF2AA198);
const juce::Colour kRed (0xFFDC322F);

// Blending and anti-aliasing round differently in places; two steps of a
// channel is well below anything a rule would change.
::testing::AssertionResult near (juce::Colour actual, juce::Colour expected, int tolerance = 2)
{
    // The tolerance is inclusive and applies to each channel separately: with 2, an expected 100
    // accepts 98 to 102, and a single channel at 103 fails the whole colour.
    auto close = [tolerance] (juce::uint8 a, juce::uint8 b) { return std::abs ((int) a - (int) b) <= tolerance; };

    // Alpha is compared as well, so a pixel left partly transparent fails even when its red, green
    // and blue agree.
    if (close (actual.getAlpha(), expected.getAlpha()) && close (actual.getRed(), expected.getRed())
        && close (actual.getGreen(), expected.getGreen()) && close (actual.getBlue(), expected.getBlue()))
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure() << "got " << actual.toDisplayString (true)
                                         << ", expected " << expected.toDisplayString (true);
}

// What a colour looks like once painted over an opaque background.
juce::Colour over (juce::Colour background, juce::Colour paint)
{
    // An opaque background gives an opaque result, which is what near needs when it is compared
    // with a pixel of a fully filled canvas.
    return background.overlaidWith (paint);
}

juce::Image canvas (int w, int h, juce::Colour background)
{
    // juce::Image is a shared handle to its pixels, so the copy returned here refers to the same
    // pixels that the Graphics below has filled.
    juce::Image image (juce::Image::ARGB, w, h, true);
    juce::Graphics g (image);
    g.fillAll (background);
    return image;
}

// Takes its size from the component, so bounds must be set beforehand. Children are painted too,
// and the background shows wherever nothing covers it.
juce::Image render (juce::Component& c, juce::Colour background)
{
    auto image = canvas (c.getWidth(), c.getHeight(), background);
    juce::Graphics g (image);
    // The true flag ignores the component's own alpha level, so the pixels depend only on what its
    // paint code does.
    c.paintEntireComponent (g, true);
    return image;
}

// A top-level window for the checks that need real keyboard focus.
struct OnScreen
{
    // The content needs its final bounds first, since the window is sized from them: a 150 x 24
    // button at the origin gives a 170 x 44 holder. The look is set on the holder and reaches the
    // content by inheritance. The content is not owned, so it must be declared before the OnScreen
    // object and thereby outlive it.
    OnScreen (juce::Component& content, juce::LookAndFeel& lf)
    {
        holder.setLookAndFeel (&lf);
        holder.setBounds (20, 20, content.getRight() + 20, content.getBottom() + 20);
        holder.addAndMakeVisible (content);
        holder.addToDesktop (0);
        holder.setVisible (true);
    }

    ~OnScreen()
    {
        // The content is detached rather than deleted, as it belongs to the test. The look is
        // released last, before the fixture destroys it.
        holder.removeAllChildren();
        holder.removeFromDesktop();
        holder.setLookAndFeel (nullptr);
    }

    // The caller must assert the result, otherwise a desktop that refuses focus would let the
    // following checks run in the wrong state.
    static bool focus (juce::Component& c)
    {
        return kelto::test::runUntil ([&c]
        {
            // The grab sits inside the polled condition so that it is repeated: a window that has
            // just opened may not be able to take the focus at the first attempt.
            c.grabKeyboardFocus();
            // With false, a focused child does not count; the component itself must hold the
            // focus.
            return c.hasKeyboardFocus (false);
        }, 3000);
    }

    juce::Component holder;
};

// GoogleTest builds a new fixture for each test, so colours set on lf in one test cannot leak into
// another. As a member, lf also outlives the components created in the test bodies.
class LookTest : public ::testing::Test
{
protected:
    SquareLookAndFeel lf;
};

} // namespace

//==============================================================================
TEST_F (LookTest, ButtonBackgroundFollowsEnablementAndMouseState)
{
    const juce::Colour colour (0xFF2AA198);
    const auto background = kBase03;

    // The rule for a button without focus: saturation times 0.9, then alpha times 0.9 when enabled
    // or 0.5 when disabled. At 0.9 a tenth of the background still shows through, hence the use of
    // over below.
    const auto enabledBase = colour.withMultipliedSaturation (0.9f).withMultipliedAlpha (0.9f);
    const auto disabledBase = colour.withMultipliedSaturation (0.9f).withMultipliedAlpha (0.5f);

    struct Case
    {
        const char* name;
        bool enabled;
        juce::Button::ButtonState state;
        juce::Colour expected;
    };

    // The contrast steps start from the already weakened base, not from the raw button colour;
    // swapping that order would give other values. A button in the buttonDown state also reports
    // itself as hovered, so the third case covers both flags.
    const Case cases[] = {
        { "normal", true, juce::Button::buttonNormal, enabledBase },
        { "hovered", true, juce::Button::buttonOver, enabledBase.contrasting (0.1f) },
        { "pressed and hovered", true, juce::Button::buttonDown, enabledBase.contrasting (0.2f) },
        { "disabled", false, juce::Button::buttonNormal, disabledBase },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::TextButton button ("new button");
        button.setLookAndFeel (&lf);
        button.setButtonText ("Open File");
        button.setColour (juce::TextButton::buttonColourId, colour);
        button.setSize (150, 24);
        button.setEnabled (c.enabled);
        // The state is forced last because a JUCE button works out its state again when its
        // enablement changes, which could undo an earlier setState.
        button.setState (c.state);

        const auto image = render (button, background);

        // Corners and edges: square, filled to the very edge, no outline.
        for (auto p : { juce::Point<int> (0, 0), juce::Point<int> (149, 23), juce::Point<int> (2, 12),
                        juce::Point<int> (75, 0), juce::Point<int> (148, 1) })
            EXPECT_TRUE (near (image.getPixelAt (p.x, p.y), over (background, c.expected))) << p.toString();

        button.setLookAndFeel (nullptr);
    }

    // The pressed colour must be told apart from the hovered one at all.
    ASSERT_FALSE (near (over (background, enabledBase.contrasting (0.2f)),
                        over (background, enabledBase.contrasting (0.1f))));
}

// Uses real focus to tell the 1.3 saturation factor from the 0.9 one. The sample at (3, 3) lies
// inside the two-pixel focus ring, so it reads the fill and not the ring.
TEST_F (LookTest, FocusedButtonIsMoreSaturated)
{
    const juce::Colour colour (0xFF2AA198);
    juce::TextButton button ("new button");
    button.setColour (juce::TextButton::buttonColourId, colour);
    button.setBounds (0, 0, 150, 24);
    button.setWantsKeyboardFocus (true);

    OnScreen screen (button, lf);
    ASSERT_TRUE (OnScreen::focus (button));

    const auto focused = colour.withMultipliedSaturation (1.3f).withMultipliedAlpha (0.9f);
    const auto unfocused = colour.withMultipliedSaturation (0.9f).withMultipliedAlpha (0.9f);
    // If the two shades fell within the tolerance of each other, the checks below would pass for
    // either, so the test stops here in that case.
    ASSERT_FALSE (near (over (kBase03, focused), over (kBase03, unfocused)));

    EXPECT_TRUE (near (render (button, kBase03).getPixelAt (3, 3), over (kBase03, focused)));

    // The same button is painted again with only the focus changed, which shows that the stronger
    // fill does not stick.
    juce::Component::unfocusAllComponents();
    EXPECT_TRUE (near (render (button, kBase03).getPixelAt (3, 3), over (kBase03, unfocused)));
}

// Focus must be seen, not just guessed from a shade: a ring in the text colour at the edge,
// the fill inside it unchanged, and no ring once the focus has gone.
TEST_F (LookTest, FocusedButtonHasARing)
{
    const juce::Colour colour (0xFF2AA198), text (0xFFEEE8D5);
    juce::TextButton button ("new button");
    button.setColour (juce::TextButton::buttonColourId, colour);
    // The button is not toggled on, so the "off" text colour is the one that applies to its text
    // and ring.
    button.setColour (juce::TextButton::textColourOffId, text);
    button.setBounds (0, 0, 150, 24);
    button.setWantsKeyboardFocus (true);

    OnScreen screen (button, lf);
    ASSERT_TRUE (OnScreen::focus (button));
    const auto focusedFill = over (kBase03, colour.withMultipliedSaturation (1.3f).withMultipliedAlpha (0.9f));
    auto image = render (button, kBase03);
    // The ring is two pixels wide: columns 0 and 1 on the left, and rows 22 and 23 at the bottom
    // of the 24. The points take both its outer and its inner pixels.
    for (auto p : { juce::Point<int> (0, 0), juce::Point<int> (1, 12), juce::Point<int> (149, 23), juce::Point<int> (75, 22) })
        EXPECT_TRUE (near (image.getPixelAt (p.x, p.y), text)) << p.toString();
    // Column 2 is the first one inside the ring, so a ring three pixels wide would fail here.
    EXPECT_TRUE (near (image.getPixelAt (2, 12), focusedFill));

    juce::Component::unfocusAllComponents();
    image = render (button, kBase03);
    const auto unfocusedFill = over (kBase03, colour.withMultipliedSaturation (0.9f).withMultipliedAlpha (0.9f));
    EXPECT_TRUE (near (image.getPixelAt (0, 0), unfocusedFill));
    EXPECT_TRUE (near (image.getPixelAt (1, 12), unfocusedFill));
}

TEST_F (LookTest, ButtonOfOnePixelGetsNoBackground)
{
    struct Case
    {
        int w, h;
        bool filled;
    };
    // One pixel in either direction is enough to suppress the fill, however long the other side
    // is; 2 x 2 is the smallest size that gets it.
    const Case cases[] = { { 1, 30, false }, { 30, 1, false }, { 1, 1, false }, { 2, 2, true }, { 2, 30, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.w) + "x" + juce::String (c.h));
        juce::TextButton button;
        button.setLookAndFeel (&lf);
        button.setSize (c.w, c.h);

        auto image = canvas (c.w, c.h, kBase03);
        {
            // The context ends with this scope, so the drawing is finished before pixels are read.
            // Calling drawButtonBackground directly keeps the button's text out of the picture.
            juce::Graphics g (image);
            lf.drawButtonBackground (g, button, kRed, false, false);
        }

        const auto filledColour = over (kBase03, kRed.withMultipliedSaturation (0.9f).withMultipliedAlpha (0.9f));
        // The bottom right pixel exists at every size: (0, 29) for 1 x 30 and (0, 0) for 1 x 1.
        EXPECT_TRUE (near (image.getPixelAt (c.w - 1, c.h - 1), c.filled ? filledColour : kBase03));
        button.setLookAndFeel (nullptr);
    }
}

TEST_F (LookTest, ButtonAndAlertFonts)
{
    juce::TextButton button;
    // The height is 0.4 of the button's, capped at 15: 24 gives 9.6, 37 gives 14.8, and 38 would
    // give 15.2 but is cut to 15. The 0.1 for a button of height 0 comes from juce::Font, which
    // allows no smaller height.
    const std::pair<int, float> heights[] = { { 10, 4.0f }, { 24, 9.6f }, { 37, 14.8f }, { 38, 15.0f },
                                              { 200, 15.0f }, { 0, 0.1f } };
    for (auto [buttonHeight, fontHeight] : heights)
    {
        const auto font = lf.getTextButtonFont (button, buttonHeight);
        EXPECT_NEAR (font.getHeight(), fontHeight, 0.001f) << buttonHeight;
        EXPECT_FALSE (font.isBold());
    }

    const auto title = lf.getAlertWindowTitleFont();
    EXPECT_FLOAT_EQ (title.getHeight(), 24.0f);
    EXPECT_FALSE (title.isBold());
    // Compared with the name of a default font instead of a literal one, so the result does not
    // depend on the machine.
    EXPECT_EQ (title.getTypefaceName(), juce::Font (15.0f).getTypefaceName());
}

//==============================================================================
TEST_F (LookTest, TextEditorUnderlineThickensOnlyWhenEditableAndFocused)
{
    const juce::Colour outline (0xFF839496);
    const juce::Colour focusedOutline (0xFF2AA198);
    // Set on the look while the plain outline is set on each editor: a component without its own
    // value for a colour falls back to its look.
    lf.setColour (juce::TextEditor::focusedOutlineColourId, focusedOutline);

    struct Case
    {
        const char* name;
        bool readOnly, focused, enabled;
        bool thick; // the 2.0 line in the focused colour
        bool drawn; // any line at all
    };

    const Case cases[] = {
        { "editable, focused", false, true, true, true, true },
        { "editable, not focused", false, false, true, false, true },
        { "read-only, focused", true, true, true, false, true },
        { "read-only, not focused", true, false, true, false, true },
        { "disabled", false, false, false, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::TextEditor editor ("new text editor");
        editor.setColour (juce::TextEditor::backgroundColourId, kBase03);
        editor.setColour (juce::TextEditor::outlineColourId, outline);
        editor.setColour (juce::TextEditor::textColourId, kBase0);
        editor.setReadOnly (c.readOnly);
        editor.setEnabled (c.enabled);
        // One letter at the left leaves column 150, where the line is sampled, free of text.
        editor.setText ("A");
        editor.setBounds (0, 0, 200, 24);

        OnScreen screen (editor, lf);
        if (c.focused)
            ASSERT_TRUE (OnScreen::focus (editor));
        else
            juce::Component::unfocusAllComponents();

        const auto image = render (editor, kBase03);
        // The line is centred on y 24, the lower edge. At 2.0 thick it spans 23 to 25 and fills
        // row 23; at 1.0 it spans 23.5 to 24.5 and covers half of that row, so red lands midway
        // between 0 and 131, at about 66.
        const auto bottom = image.getPixelAt (150, 23);
        const auto aboveBottom = image.getPixelAt (150, 22);

        // A line on the lower edge, half of it clipped: 2.0 fills the last
        // row, 1.0 covers half of it.
        if (c.thick)
            EXPECT_TRUE (near (bottom, focusedOutline));
        else if (c.drawn)
            EXPECT_TRUE (near (bottom, over (kBase03, outline.withMultipliedAlpha (0.5f)), 3));
        else
            EXPECT_TRUE (near (bottom, kBase03));

        // Even the thick line starts no higher than y 23, so row 22 has to stay background in each
        // case. A line drawn wholly inside the editor would show up here.
        EXPECT_TRUE (near (aboveBottom, kBase03));
    }
}

//==============================================================================
namespace
{
struct BarRender
{
    int width, height;
    juce::Image image;
    // Millisecond clock divided by 15, read on either side of the drawing call. The tick used
    // while drawing must lie between the two, both ends included.
    juce::uint32 ticksBefore, ticksAfter;
};

// Calls drawProgressBar directly with the given progress, so whatever value the bar itself
// displays plays no part.
BarRender renderBar (SquareLookAndFeel& lf, int width, int height, double progress)
{
    // ProgressBar keeps a reference to this variable, so it is declared before the bar and
    // outlives it.
    double value = progress;
    juce::ProgressBar bar (value);
    bar.setLookAndFeel (&lf);
    bar.setSize (width, height);

    BarRender r { width, height, canvas (width, height, kBase02), 0, 0 };
    juce::Graphics g (r.image);
    r.ticksBefore = juce::Time::getMillisecondCounter() / 15;
    // The text is passed in at every progress so that the tests can show that none of it is drawn.
    lf.drawProgressBar (g, bar, width, height, progress, "50%");
    r.ticksAfter = juce::Time::getMillisecondCounter() / 15;
    bar.setLookAndFeel (nullptr);
    return r;
}
} // namespace

class ProgressLookTest : public LookTest
{
protected:
    void SetUp() override
    {
        // Alpha 0x55 is 85 of 255, one third, so the strip differs clearly from the solid
        // foreground: over kBase02 its red is about 7 + (42 - 7) / 3, or 19.
        lf.setColour (juce::ProgressBar::backgroundColourId, juce::Colour (0x552AA198));
        lf.setColour (juce::ProgressBar::foregroundColourId, kCyan);
    }

    juce::Colour stripColour() const { return over (kBase02, juce::Colour (0x552AA198)); }
    juce::Colour fillColour() const { return kCyan; }
};

TEST_F (ProgressLookTest, StripIsAQuarterOfTheBarAndFilledToTheProgress)
{
    struct Case
    {
        int height;
        double progress;
        int filled; // pixels of foreground from the left
    };

    // 0.999 of 200 is 199.8: truncated, not rounded.
    const Case cases[] = { { 20, 0.5, 100 }, { 22, 0.5, 100 }, { 23, 0.25, 50 }, { 8, 0.999, 199 }, { 24, 0.0, 0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.height) + " high at " + juce::String (c.progress));
        const auto r = renderBar (lf, 200, c.height, c.progress);
        // Integer division, so heights 20, 22 and 23 all give a strip of 5 rows, and 8 gives 2.
        const int strip = c.height / 4;

        for (int y = 0; y < strip; ++y)
        {
            // With nothing filled, c.filled - 1 would be column -1, outside the image.
            if (c.filled > 0)
            {
                EXPECT_TRUE (near (r.image.getPixelAt (0, y), fillColour()));
                EXPECT_TRUE (near (r.image.getPixelAt (c.filled - 1, y), fillColour()));
            }
            // Column c.filled is the first one not filled, so together with the check before it
            // the boundary is fixed to the pixel. With 199 filled, columns 0 to 198 are foreground
            // and 199 is still strip.
            EXPECT_TRUE (near (r.image.getPixelAt (c.filled, y), stripColour()));
            EXPECT_TRUE (near (r.image.getPixelAt (199, y), stripColour()));
        }

        // Below the strip the bar draws nothing, and no text either.
        for (int y = strip; y < c.height; ++y)
            for (int x : { 0, c.filled, 199 })
                EXPECT_TRUE (near (r.image.getPixelAt (x, y), kBase02)) << x << "," << y;
    }
}

TEST_F (ProgressLookTest, FinishedOrIndeterminateShowsTheMovingBlock)
{
    // Exactly 1.0, above it and below 0 must all lead to the moving block; 1.0 does not count as a
    // full bar.
    for (double progress : { 1.0, 1.5, -1.0 })
    {
        SCOPED_TRACE (progress);
        const int width = 200, height = 40, strip = height / 4;
        const auto r = renderBar (lf, width, height, progress);

        // Row 0 stays the bare strip: not a full bar.
        for (int x = 0; x < width; ++x)
            ASSERT_TRUE (near (r.image.getPixelAt (x, 0), stripColour())) << x;

        // Rows 1 ... strip hold one run of foreground: the block, a quarter of
        // the bar wide, clipped at the right edge, placed by the clock.
        int start = -1;
        // Row 1 is searched because row 0 never holds the block. The loop ends at the first match,
        // which is the block's left edge.
        for (int x = 0; x < width && start < 0; ++x)
            if (near (r.image.getPixelAt (x, 1), fillColour()))
                start = x;

        ASSERT_GE (start, 0) << "no block";

        bool placedByClock = false;
        // The left edge is the tick modulo the width: tick 1234567 on a bar of 200 gives 167. The
        // block therefore moves one pixel every 15 ms, and any tick within the measured span is
        // accepted.
        for (auto t = r.ticksBefore; t <= r.ticksAfter; ++t)
            placedByClock = placedByClock || (int) (t % (juce::uint32) width) == start;
        EXPECT_TRUE (placedByClock) << start;

        // The block is 50 wide unless the edge cuts it: starting at 167 it ends at 200 and shows
        // 33 pixels.
        const int end = std::min (width, start + width / 4);
        for (int y = 1; y <= strip; ++y)
            for (int x = 0; x < width; ++x)
            {
                const bool inBlock = x >= start && x < end;
                // The block sits one row lower than the strip, so in row 10 it lies over the bare
                // canvas while rows 1 to 9 have strip beside it.
                const auto expected = inBlock ? fillColour() : (y < strip ? stripColour() : kBase02);
                ASSERT_TRUE (near (r.image.getPixelAt (x, y), expected)) << x << "," << y;
            }

        for (int x = 0; x < width; ++x)
            ASSERT_TRUE (near (r.image.getPixelAt (x, strip + 1), kBase02)) << x;
    }
}

//==============================================================================
TEST_F (LookTest, ComboBoxOutlineAndDownArrow)
{
    const juce::Colour background (0xFF111111);
    lf.setColour (juce::ComboBox::backgroundColourId, background);
    lf.setColour (juce::ComboBox::outlineColourId, kBase0);
    // Red is set to be absent: without focus the outline must use the outline colour, and the
    // button area must not be filled with this one.
    lf.setColour (juce::ComboBox::buttonColourId, kRed);
    lf.setColour (juce::ComboBox::arrowColourId, kCyan);

    // Button area 70..100 x 0..30: the arrow points down, between 0.55 and
    // 0.75 of the height, with nothing in the upper half.
    for (bool enabled : { true, false })
    {
        SCOPED_TRACE (enabled ? "enabled" : "disabled");
        juce::ComboBox box;
        box.setLookAndFeel (&lf);
        box.setSize (100, 30);
        box.setEnabled (enabled);

        auto image = canvas (100, 30, kBase03);
        {
            juce::Graphics g (image);
            lf.drawComboBox (g, 100, 30, false, 70, 0, 30, 30, box);
        }

        EXPECT_TRUE (near (image.getPixelAt (0, 15), kBase0));
        EXPECT_TRUE (near (image.getPixelAt (50, 29), kBase0));
        EXPECT_TRUE (near (image.getPixelAt (1, 15), background));
        // The button area is centred on x 85, and the arrow spans 16.5 to 22.5 of the 30 rows. Row
        // 18 is therefore inside it, while rows 10 and 25 lie above and below. Disabled, it keeps
        // only 0.3 of its alpha.
        EXPECT_TRUE (near (image.getPixelAt (85, 18), over (background, kCyan.withMultipliedAlpha (enabled ? 1.0f : 0.3f))));
        EXPECT_TRUE (near (image.getPixelAt (85, 10), background));
        EXPECT_TRUE (near (image.getPixelAt (85, 25), background));
        box.setLookAndFeel (nullptr);
    }
}

// The box is focused in a real window, where the outline changes both its colour and its width.
// Columns 0 and 1 must be red, and column 2 must already be background.
TEST_F (LookTest, FocusedComboBoxHasTwoPixelOutlineInButtonColour)
{
    lf.setColour (juce::ComboBox::backgroundColourId, kBase03);
    lf.setColour (juce::ComboBox::outlineColourId, kBase0);
    lf.setColour (juce::ComboBox::buttonColourId, kRed);

    juce::ComboBox box;
    box.setBounds (0, 0, 120, 30);
    OnScreen screen (box, lf);
    ASSERT_TRUE (OnScreen::focus (box));

    const auto image = render (box, kBase03);
    EXPECT_TRUE (near (image.getPixelAt (0, 15), kRed));
    EXPECT_TRUE (near (image.getPixelAt (1, 15), kRed));
    EXPECT_TRUE (near (image.getPixelAt (2, 15), kBase03));
}

//==============================================================================
TEST_F (LookTest, AlertBoxIsFilledAndOutlined)
{
    lf.setColour (juce::AlertWindow::backgroundColourId, kBase02);
    lf.setColour (juce::AlertWindow::outlineColourId, juce::Colour (0xFF93A1A1));

    juce::AlertWindow alert ("Title", "Message", juce::MessageBoxIconType::NoIcon);
    alert.setLookAndFeel (&lf);
    alert.setSize (300, 150);

    // Painted over red, which neither the fill nor the outline uses, so any pixel the alert leaves
    // bare fails the checks.
    const auto image = render (alert, kRed);
    EXPECT_TRUE (near (image.getPixelAt (0, 75), juce::Colour (0xFF93A1A1)));
    EXPECT_TRUE (near (image.getPixelAt (299, 149), juce::Colour (0xFF93A1A1)));
    // One pixel in from the lower left corner is already fill, which limits the outline to a
    // single pixel.
    EXPECT_TRUE (near (image.getPixelAt (1, 148), kBase02));
    alert.setLookAndFeel (nullptr);
}

//==============================================================================
TEST_F (LookTest, TabWidthIsHalfTheBar)
{
    // The odd width shows the truncation: 301 / 2 gives 150. The laid-out tab may differ from that
    // by one pixel.
    for (int width : { 608, 400, 301 })
    {
        SCOPED_TRACE (width);
        juce::TabbedComponent tabs (juce::TabbedButtonBar::TabsAtTop);
        tabs.setLookAndFeel (&lf);
        tabs.setTabBarDepth (48);
        // The last argument hands the new component to the tabs, which delete it. The two names
        // differ in length, so a width taken from the text would not come out equal.
        tabs.addTab ("  Firmware Update  ", kBase03, new juce::Component(), true);
        tabs.addTab ("Patch Manager", kBase03, new juce::Component(), true);
        tabs.setBounds (0, 0, width, 152);

        auto& bar = tabs.getTabbedButtonBar();
        for (int i = 0; i < 2; ++i)
        {
            auto* tab = bar.getTabButton (i);
            EXPECT_EQ (lf.getTabButtonBestWidth (*tab, 48), width / 2);
            EXPECT_NEAR (tab->getWidth(), width / 2, 1);
        }
        tabs.setLookAndFeel (nullptr);
    }
}

//==============================================================================
class GuiLookTest : public ::testing::Test
{
protected:
    kelto::test::EmulatedGui emulated;
    // Bound to what start() returns, so it has to stay declared after emulated: members are
    // initialised in the order of declaration.
    GUI& gui = emulated.start();

    // Magenta is not an expected colour in any of the checks, so an area the GUI fails to paint
    // cannot pass for background. No window is needed for this.
    juce::Image snapshot() { return render (gui, juce::Colours::magenta); }
};

TEST_F (GuiLookTest, SeparatorAndStatusBand)
{
    const auto image = snapshot();

    // The separator: one muted row at y 152 right under the tabbed area.
    for (int x : { 0, 300, 599 })
    {
        EXPECT_TRUE (near (image.getPixelAt (x, 152), kBase01)) << x;
        EXPECT_TRUE (near (image.getPixelAt (x, 153), kBase03)) << x;
        EXPECT_TRUE (near (image.getPixelAt (x, 151), kBase03)) << x;
    }

    // The status band from y 348 to the bottom; the label is empty for the
    // first second, and its sides are clear of text anyway.
    for (int x : { 0, 4, 596, 599 })
    {
        EXPECT_TRUE (near (image.getPixelAt (x, 347), kBase03)) << x;
        for (int y : { 348, 360, 375 })
            EXPECT_TRUE (near (image.getPixelAt (x, y), kBase02)) << x << "," << y;
    }
}

TEST_F (GuiLookTest, FrontTabLineAndNothingElseInTheTabBar)
{
    auto& bar = gui.getTabs().getTabbedButtonBar();
    // The row numbers below count from a bar 48 high; with another height they would test the
    // wrong places.
    ASSERT_EQ (bar.getHeight(), 48);

    for (int front : { 0, 1 })
    {
        SCOPED_TRACE (front);
        gui.getTabs().setCurrentTabIndex (front);
        const auto image = snapshot();

        // Samples are taken near both ends of a tab. The limit of 596 keeps the right one inside
        // the picture if the tab reaches beyond it.
        auto* frontTab = bar.getTabButton (front);
        auto* backTab = bar.getTabButton (1 - front);

        // Sample near the ends of each tab, clear of the centred text.
        for (int x : { frontTab->getX() + 3, std::min (596, frontTab->getRight() - 4) })
        {
            // 5.0 thick on the lower edge: two and a half rows inside the bar.
            EXPECT_TRUE (near (image.getPixelAt (x, 47), kCyan)) << x;
            EXPECT_TRUE (near (image.getPixelAt (x, 46), kCyan)) << x;
            // Centred on y 48, the line spans 45.5 to 50.5. Rows 46 and 47 are full, row 45 is
            // half covered, and row 44 must be bare.
            EXPECT_TRUE (near (image.getPixelAt (x, 45), over (kBase03, kCyan.withMultipliedAlpha (0.5f)), 3)) << x;
            EXPECT_TRUE (near (image.getPixelAt (x, 44), kBase03)) << x;
            EXPECT_TRUE (near (image.getPixelAt (x, 2), kBase03)) << x;
        }

        // The other tab and the space behind the front one stay bare.
        for (int x : { backTab->getX() + 3, std::min (596, backTab->getRight() - 4) })
            for (int y : { 0, 2, 24, 46, 47 })
                EXPECT_TRUE (near (image.getPixelAt (x, y), kBase03)) << x << "," << y;
    }
}

TEST_F (GuiLookTest, TabTextStandsAboveTheLine)
{
    const auto image = snapshot();
    auto& bar = gui.getTabs().getTabbedButtonBar();

    // Any pixel of the back tab's text: the text is set 8 pixels above the
    // bottom of the tab, so nothing of it reaches the last 7 rows.
    auto* backTab = bar.getTabButton (1);
    // Rows are scanned downwards and each hit overwrites the last, so this ends as the lowest row
    // with text, or -1 if there is none. The tolerance of 8 lets very faint edge pixels pass as
    // background.
    int lowest = -1;
    for (int y = 0; y < 48; ++y)
        for (int x = backTab->getX(); x < std::min (600, backTab->getRight()); ++x)
            if (! near (image.getPixelAt (x, y), kBase03, 8))
                lowest = y;

    ASSERT_GE (lowest, 0) << "no tab text drawn";
    // Row 40 is the lowest allowed, which leaves rows 41 to 47 free of text.
    EXPECT_LE (lowest, 40);
}

TEST_F (GuiLookTest, ReadOnlyConsoleNeverGetsTheFocusedLine)
{
    auto& console = gui.getConsole();
    gui.setTopLeftPosition (10, 10);
    gui.addToDesktop (0);
    gui.setVisible (true);

    // Read once the window is up but before the focus is taken, so that focus is the only
    // difference between the two pictures.
    const auto unfocused = snapshot().getPixelAt (300, 343);

    // The console takes the focus (for selecting and copying) but, being
    // read-only, keeps its thin line: its last row (y 343) does not change.
    ASSERT_TRUE (OnScreen::focus (console));
    const auto focused = snapshot().getPixelAt (300, 343);
    EXPECT_TRUE (near (focused, unfocused));
    // Equality alone would also hold if the line were cyan both times; this excludes that, with a
    // wide tolerance.
    EXPECT_FALSE (near (focused, kCyan, 20));

    gui.removeFromDesktop();
}

TEST_F (GuiLookTest, ConsoleTextBackgroundAndSelection)
{
    auto& console = gui.getConsole();
    const auto area = console.getBounds();
    // The text starts inside the console's border and indent, so both are added to its position to
    // find the first cell.
    const int left = area.getX() + ConsoleView::kBorder + ConsoleView::kLeftIndent;
    const int top = area.getY() + ConsoleView::kBorder + ConsoleView::kTopIndent;
    const int rowHeight = (int) console.getFont().getHeight();
    // The width of one digit stands for every cell, which holds only for a monospaced font.
    // column() multiplies before truncating, so rounding does not add up along the row.
    const float charWidth = console.getFont().getStringWidthFloat ("0");
    auto column = [&] (float c) { return left + (int) (c * charWidth); };

    // The banner's row holds only the text colour over the background and
    // blends of the two; away from it there is only background.
    {
        const auto image = snapshot();
        // The sums are done in int, so adding 2 to a channel of 255 does not wrap round to a small
        // value.
        auto between = [] (juce::uint8 v, juce::uint8 a, juce::uint8 b) { return v + 2 >= std::min (a, b) && v <= std::max (a, b) + 2; };
        int nearText = 0;
        for (int y = top; y < top + rowHeight; ++y)
            for (int x = left; x < column (40); ++x)
            {
                const auto p = image.getPixelAt (x, y);
                ASSERT_TRUE (between (p.getRed(), kBase03.getRed(), kBase0.getRed())
                             && between (p.getGreen(), kBase03.getGreen(), kBase0.getGreen())
                             && between (p.getBlue(), kBase03.getBlue(), kBase0.getBlue()))
                    << x << "," << y << " " << p.toDisplayString (true);
                // Thin anti-aliased strokes may never reach the full text colour, so this count
                // allows 12 steps per channel.
                nearText += near (p, kBase0, 12) ? 1 : 0;
            }
        EXPECT_GT (nearText, 0) << "no text drawn in the text colour";

        // Three places without text: to the right of the banner, four rows below it, and near the
        // console's right edge.
        for (auto [x, y] : { std::pair { column (50), top + rowHeight / 2 }, { left, top + 4 * rowHeight },
                             { area.getRight() - 4, area.getY() + 40 } })
            EXPECT_TRUE (near (image.getPixelAt (x, y), kBase03)) << x << "," << y;
    }

    // "Vintrabel" selected: its cells' lowest pixel row (no descenders) takes
    // the highlight; the cells after it keep the background.
    console.setSelection ({ 0, 9 });
    const auto highlight = over (kBase03, console.findColour (juce::TextEditor::highlightColourId));
    // A highlight that could not be told from the background would make the selection checks
    // meaningless.
    ASSERT_FALSE (near (highlight, kBase03));
    const auto image = snapshot();
    const int lowest = top + rowHeight - 1;
    // The end of the selection is exclusive, so 0 to 9 covers cells 0 to 8. The halves aim at the
    // middle of a cell, and 9.5 is the first cell after the selection.
    for (float c : { 0.5f, 4.5f, 8.5f })
        EXPECT_TRUE (near (image.getPixelAt (column (c), lowest), highlight)) << c;
    EXPECT_TRUE (near (image.getPixelAt (column (9.5f), lowest), kBase03));
}
