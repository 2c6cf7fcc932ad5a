/*
 * Draws the program's controls flat: plain rectangles for buttons and combo boxes, an underline
 * for text boxes, a line under the front tab and a thin strip for progress. The methods are called
 * by JUCE while it paints or lays out a component, and they keep no state of their own; everything
 * comes from the component's size, focus, enabled state and colours. Keyboard focus is made
 * visible on buttons, combo boxes and editable text boxes, which matters to anyone working without
 * a mouse.
 */
#include "gui/SquareLookAndFeel.h"

//==============================================================================
void SquareLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                              const juce::Colour& backgroundColour,
                                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    // Focus raises the saturation and a disabled button fades. Both are multiplications, so a
    // background with zero alpha stays fully transparent at this step.
    auto colour = backgroundColour.withMultipliedSaturation (button.hasKeyboardFocus (true) ? 1.3f : 0.9f)
                                  .withMultipliedAlpha (button.isEnabled() ? 0.9f : 0.5f);

    // contrasting() lays black or white over the colour at the given strength, so even a
    // transparent button gets a visible fill while hovered or pressed. Pressed is tested first
    // because a pressed button is normally hovered too.
    if (shouldDrawButtonAsDown)
        colour = colour.contrasting (0.2f);
    else if (shouldDrawButtonAsHighlighted)
        colour = colour.contrasting (0.1f);

    // A button squeezed to a single pixel row or column shows nothing.
    if (button.getWidth() - 1 > 0 && button.getHeight() - 1 > 0)
    {
        g.setColour (colour);
        g.fillRect (button.getLocalBounds());

        // Where the keyboard is: a ring in the text's colour, two pixels inside the edge.
        if (button.hasKeyboardFocus (true) && button.isEnabled())
        {
            // The "off" text colour is used for the ring even when the button is toggled on.
            g.setColour (button.findColour (juce::TextButton::textColourOffId));
            g.drawRect (button.getLocalBounds(), 2);
        }
    }
}

// Text takes 40 % of the button's height up to a limit of 15: a 30-pixel button gets 12, and from
// 38 pixels upwards the size no longer grows.
juce::Font SquareLookAndFeel::getTextButtonFont (juce::TextButton&, int buttonHeight)
{
    // The Font constructor keeps the height within 0.1 ... 10000.
    return juce::Font (juce::jmin (15.0f, (float) buttonHeight * 0.4f), juce::Font::plain);
}

void SquareLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button,
                                        bool /*shouldDrawButtonAsHighlighted*/, bool /*shouldDrawButtonAsDown*/)
{
    // The classic text layout, with this class's smaller font.
    const auto font = getTextButtonFont (button, button.getHeight());
    g.setFont (font);
    g.setColour (button.findColour (button.getToggleState() ? juce::TextButton::textColourOnId
                                                            : juce::TextButton::textColourOffId)
                       .withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.5f));

    // Low buttons get a smaller vertical margin, 3 pixels at a height of 10, so that the text
    // keeps some room; taller ones stop at 4.
    const int yIndent = juce::jmin (4, button.proportionOfHeight (0.3f));
    const int cornerSize = juce::jmin (button.getHeight(), button.getWidth()) / 2;

    const int fontHeight = juce::roundToInt (font.getHeight() * 0.6f);
    // A side joined to a neighbouring button needs less margin. For a 100 by 30 button the font
    // height is 12, so fontHeight is 7 and cornerSize 15: a free side gets min(7, 2 + 7) = 7 and a
    // joined side min(7, 2 + 3) = 5. With both sides free, 86 pixels remain for the text.
    const int leftIndent = juce::jmin (fontHeight, 2 + cornerSize / (button.isConnectedOnLeft() ? 4 : 2));
    const int rightIndent = juce::jmin (fontHeight, 2 + cornerSize / (button.isConnectedOnRight() ? 4 : 2));
    const int textWidth = button.getWidth() - leftIndent - rightIndent;

    // A very narrow button can leave zero or negative width after the indents; its text is then
    // skipped. Otherwise the text may wrap onto two lines.
    if (textWidth > 0)
        g.drawFittedText (button.getButtonText(),
                          leftIndent, yIndent, textWidth, button.getHeight() - yIndent * 2,
                          juce::Justification::centred, 2, 0.0f);
}

//==============================================================================
void SquareLookAndFeel::drawTextEditorOutline (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // A disabled box has no underline at all, which sets it apart from a read-only one.
    if (! editor.isEnabled())
        return;

    // The line sits on the lower edge, so half of it is clipped away: a thin
    // underline that thickens while an editable box has the focus. A read-only
    // box (the console) never thickens.
    if (editor.hasKeyboardFocus (true) && ! editor.isReadOnly())
    {
        g.setColour (editor.findColour (juce::TextEditor::focusedOutlineColourId));
        g.drawLine (0.0f, (float) height, (float) width, (float) height, 2.0f);
    }
    else
    {
        g.setColour (editor.findColour (juce::TextEditor::outlineColourId));
        g.drawLine (0.0f, (float) height, (float) width, (float) height, 1.0f);
    }
}

//==============================================================================
void SquareLookAndFeel::drawAlertBox (juce::Graphics& g, juce::AlertWindow& alert,
                                      const juce::Rectangle<int>& textArea, juce::TextLayout& textLayout)
{
    // The classic alert box; LookAndFeel_V3 keeps it too, but it is named here
    // so that a change of base class cannot swap it for another style.
    juce::LookAndFeel_V2::drawAlertBox (g, alert, textArea, textLayout);
}

// Starts from the message font, not the title font, and changes just the height. Naming
// LookAndFeel_V2 bypasses any override of the message font.
juce::Font SquareLookAndFeel::getAlertWindowTitleFont()
{
    return juce::LookAndFeel_V2::getAlertWindowMessageFont().withHeight (24.0f);
}

//==============================================================================
void SquareLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool /*isButtonDown*/,
                                      int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox& box)
{
    g.fillAll (box.findColour (juce::ComboBox::backgroundColourId));

    // Passing false counts focus on the box itself, not on a child; while the text of an editable
    // box is being typed in, the child editor has the focus and the thin outline is drawn.
    if (box.isEnabled() && box.hasKeyboardFocus (false))
    {
        g.setColour (box.findColour (juce::ComboBox::buttonColourId));
        g.drawRect (0, 0, width, height, 2);
    }
    else
    {
        g.setColour (box.findColour (juce::ComboBox::outlineColourId));
        g.drawRect (0, 0, width, height);
    }

    const auto x = (float) buttonX;
    const auto y = (float) buttonY;
    const auto w = (float) buttonW;
    const auto h = (float) buttonH;

    juce::Path arrow;
    // A triangle pointing down, scaled to the button area. For a 20 by 20 area at (80, 0) the tip
    // is at (90, 15) and the upper edge runs from x = 86 to 94 at y = 11.
    arrow.addTriangle (x + w * 0.5f, y + h * 0.75f,
                       x + w * 0.7f, y + h * 0.55f,
                       x + w * 0.3f, y + h * 0.55f);

    g.setColour (box.findColour (juce::ComboBox::arrowColourId).withMultipliedAlpha (box.isEnabled() ? 1.0f : 0.3f));
    g.fillPath (arrow);
}

//==============================================================================
int SquareLookAndFeel::getTabButtonBestWidth (juce::TabBarButton& button, int /*tabDepth*/)
{
    // The bar is looked up through the parents first, with the button's own reference as the
    // fallback. The division below drops the remainder: three tabs in 500 pixels get 166 each and
    // leave 2 unused. jmax avoids dividing by zero when the bar has no tabs.
    auto* bar = button.findParentComponentOfClass<juce::TabbedButtonBar>();
    auto& owner = bar != nullptr ? *bar : button.getTabbedButtonBar();
    // The tabs share the bar's whole width.
    return owner.getWidth() / juce::jmax (1, owner.getNumTabs());
}

void SquareLookAndFeel::drawTabButton (juce::TabBarButton& button, juce::Graphics& g,
                                       bool /*isMouseOver*/, bool /*isMouseDown*/)
{
    const auto activeArea = button.getActiveArea();
    auto& bar = button.getTabbedButtonBar();
    const auto orientation = bar.getOrientation();
    const bool isFront = button.getToggleState();

    if (isFront)
    {
        // Drawn in the button's own coordinates, so it has to come before the text transform is
        // added further down.
        g.setColour (button.findColour (juce::TabbedButtonBar::tabOutlineColourId));
        g.drawLine ((float) activeArea.getX(), (float) activeArea.getBottom(),
                    (float) activeArea.getRight(), (float) activeArea.getBottom(), 5.0f);
    }

    const auto colourId = isFront ? juce::TabbedButtonBar::frontTextColourId
                                  : juce::TabbedButtonBar::tabTextColourId;
    // Colours set on the bar win over those set on this look and feel. If neither has one, the
    // text stays transparent and the tab shows no name.
    auto textColour = juce::Colours::transparentBlack;

    if (bar.isColourSpecified (colourId))
        textColour = bar.findColour (colourId);
    else if (isColourSpecified (colourId))
        textColour = findColour (colourId);

    const auto area = button.getTextArea().toFloat();
    auto length = area.getWidth();
    auto depth = area.getHeight();

    // On a vertical bar the text is laid out along the tab's height and then rotated. A text area
    // 30 wide and 120 high gives a length of 120 and a depth of 30.
    if (bar.isVertical())
        std::swap (length, depth);

    juce::AttributedString text;
    text.setJustification (juce::Justification::centredBottom);
    text.setWordWrap (juce::AttributedString::byWord);
    text.setReadingDirection (juce::AttributedString::natural);
    text.append (button.getButtonText().trim(), juce::Font (24.0f, juce::Font::plain), textColour);

    juce::TextLayout layout;
    // The huge height lets the text wrap to the length without being cut off; its place within the
    // depth comes from the bottom justification when it is drawn.
    layout.createLayout (text, length, 1.0e7f);

    juce::AffineTransform transform;

    switch (orientation)
    {
        // A quarter turn anticlockwise about the origin, then a move to the lower left corner, so
        // the text reads upwards.
        case juce::TabbedButtonBar::TabsAtLeft:
            transform = juce::AffineTransform::rotation (-juce::MathConstants<float>::halfPi)
                            .translated (area.getX(), area.getBottom());
            break;
        // The mirror case: a clockwise turn and a move to the upper right corner, so the text
        // reads downwards.
        case juce::TabbedButtonBar::TabsAtRight:
            transform = juce::AffineTransform::rotation (juce::MathConstants<float>::halfPi)
                            .translated (area.getRight(), area.getY());
            break;
        case juce::TabbedButtonBar::TabsAtTop:
        case juce::TabbedButtonBar::TabsAtBottom:
        default:
            // Lifted 8 pixels so the text clears the front-tab line.
            transform = juce::AffineTransform::translation (area.getX(), area.getY() - 8.0f);
            break;
    }

    // Applies to everything drawn through g from here on.
    g.addTransform (transform);
    layout.draw (g, juce::Rectangle<float> (length, depth));
}

void SquareLookAndFeel::drawTabAreaBehindFrontButton (juce::TabbedButtonBar&, juce::Graphics&, int, int)
{
    // Flat: no shadow or line behind the front tab.
}

//==============================================================================
void SquareLookAndFeel::drawProgressBar (juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                                         double progress, const juce::String& /*textToShow*/)
{
    // The bar fills the top quarter of its component, 5 pixels of 20, and leaves the rest
    // unpainted.
    const int stripHeight = height / 4;

    g.setColour (bar.findColour (juce::ProgressBar::backgroundColourId));
    g.fillRect (0, 0, width, stripHeight);

    g.setColour (bar.findColour (juce::ProgressBar::foregroundColourId));

    // Known progress fills from the left: 0.25 of 200 pixels is 50. A negative value, or 1.0 and
    // above, goes to the moving block instead.
    if (progress >= 0.0 && progress < 1.0)
    {
        const int filled = (int) juce::jlimit (0.0, (double) width, (double) width * progress);
        g.fillRect (0, 0, filled, stripHeight);
    }
    else if (width > 0)
    {
        // Indeterminate (or finished but still showing): a block a quarter of
        // the bar wide that walks right one pixel every 15 ms, wrapping round.
        const auto ticks = juce::Time::getMillisecondCounter() / 15;
        // The position comes from the clock, not from a counter, so the speed does not depend on
        // how often the bar is repainted. At a width of 200 one pass takes 200 × 15 ms = 3
        // seconds. The width check above keeps the remainder from dividing by zero.
        const int x = (int) (ticks % (juce::uint32) width);
        g.fillRect (x, 1, width / 4, stripHeight);
    }
}
