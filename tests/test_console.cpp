// The console: messages go in at the end, in order, and none is ever lost;
// the user selects and copies with the mouse and keys, long lines wrap and the
// view follows the end.
#include "GuiTestSupport.h"
#include "gui/firmware/firmwarePage.h"

#include <gtest/gtest.h>

namespace
{
const juce::String banner = "Vintrabel Kelto Firmware Update Utility v0.5\n\n";

struct ShownGui
{
    kelto::test::EmulatedGui emulated;
    GUI& gui = emulated.start();

    ShownGui() { EXPECT_TRUE (emulated.show()); }
};

// The middle of a character cell, by row on screen and column.
juce::Point<int> cell (const ConsoleView& console, int row, int column)
{
    const float charWidth = console.getFont().getStringWidthFloat ("0");
    const float rowHeight = console.getFont().getHeight();
    return { juce::roundToInt ((float) (ConsoleView::kBorder + ConsoleView::kLeftIndent) + (float) column * charWidth),
             juce::roundToInt ((float) (ConsoleView::kBorder + ConsoleView::kTopIndent) + ((float) row + 0.5f) * rowHeight) };
}

juce::MouseEvent mouse (ConsoleView& console, juce::Point<int> at, juce::Point<int> downAt, int clicks = 1)
{
    const auto now = juce::Time::getCurrentTime();
    return { juce::Desktop::getInstance().getMainMouseSource(), at.toFloat(), juce::ModifierKeys::leftButtonModifier,
             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &console, &console,
             now, downAt.toFloat(), now, clicks, at != downAt };
}

void drag (ConsoleView& console, juce::Point<int> from, juce::Point<int> to)
{
    console.mouseDown (mouse (console, from, from));
    console.mouseDrag (mouse (console, to, from));
    console.mouseUp (mouse (console, to, from));
}

bool pressCopy (ConsoleView& console)
{
    return console.keyPressed (juce::KeyPress ('c', juce::ModifierKeys::commandModifier, 0));
}
} // namespace

TEST (Console, MessagesGoInAtTheEndInOrder)
{
    ShownGui rig;
    auto& console = rig.gui.getConsole();
    EXPECT_TRUE (console.isReadOnly());
    EXPECT_EQ (console.getText(), banner);

    rig.gui.logToConsole ("one\n");
    rig.gui.logToConsole ("two\n\n");
    EXPECT_EQ (console.getText(), banner + "one\ntwo\n\n");

    // A click into the text or a selection changes nothing of what is logged
    // next: it goes at the end and the selection stays as it was.
    drag (console, cell (console, 0, 0), cell (console, 0, 3));
    ASSERT_EQ (console.getSelectedText(), "Vin");
    rig.gui.logToConsole ("X");
    rig.gui.logToConsole ("Y\n");
    EXPECT_EQ (console.getText(), banner + "one\ntwo\n\nXY\n");
    EXPECT_EQ (console.getSelectedText(), "Vin");
}

TEST (Console, NothingLoggedIsLostWhenTheConsoleLosesFocus)
{
    ShownGui rig;
    auto& console = rig.gui.getConsole();

    // The user clicks into the console, then on a button whose handler logs;
    // the click is handled after the console has dealt with losing the focus.
    console.grabKeyboardFocus();
    ASSERT_TRUE (kelto::test::runUntil ([&] { return console.hasKeyboardFocus (true); }));
    rig.gui.logToConsole ("Loading file a.hex\n");

    auto& button = rig.gui.getFirmwarePage().getOpenButton();
    button.grabKeyboardFocus();
    bool clickHandled = false;
    juce::MessageManager::callAsync ([&]
    {
        rig.gui.logToConsole ("Updating...");
        clickHandled = true;
    });
    // The console has lost the focus and the click's message has been handled.
    ASSERT_TRUE (kelto::test::runUntil ([&] { return clickHandled && button.hasKeyboardFocus (false) && ! console.hasKeyboardFocus (true); }));
    rig.gui.logToConsole ("Complete.\n\n");

    EXPECT_EQ (console.getText(), banner + "Loading file a.hex\nUpdating...Complete.\n\n");
}

TEST (Console, MouseSelectionCopiesExactlyTheSelectedText)
{
    ShownGui rig;
    auto& console = rig.gui.getConsole();
    rig.gui.logToConsole ("one\n");
    // Rows: 0 the banner's words, 1 empty, 2 "one", 3 empty.

    struct Case { const char* what; int fromRow, fromColumn, toRow, toColumn; const char* expected; };
    const Case cases[] = {
        { "a word", 0, 0, 0, 9, "Vintrabel" },
        { "dragged backwards", 0, 9, 0, 0, "Vintrabel" },
        { "across line ends", 0, 10, 2, 0, "Kelto Firmware Update Utility v0.5\n\n" },
        { "past the end of a line", 2, 1, 2, 40, "ne" },
        { "below the last row", 2, 0, 30, 0, "one\n" },
    };

    for (const auto& c : cases)
    {
        juce::SystemClipboard::copyTextToClipboard ("old");
        drag (console, cell (console, c.fromRow, c.fromColumn), cell (console, c.toRow, c.toColumn));
        EXPECT_EQ (console.getSelectedText(), c.expected) << c.what;
        EXPECT_TRUE (pressCopy (console)) << c.what;
        EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), c.expected) << c.what;
    }

    // A double click takes the word under the pointer; Ctrl+A takes everything.
    const auto firmware = cell (console, 0, 18);
    console.mouseDoubleClick (mouse (console, firmware, firmware, 2));
    EXPECT_EQ (console.getSelectedText(), "Firmware");
    EXPECT_TRUE (console.keyPressed (juce::KeyPress ('a', juce::ModifierKeys::commandModifier, 0)));
    EXPECT_EQ (console.getSelectedText(), console.getText());

    // Typing changes nothing and nothing is copied without a selection.
    EXPECT_FALSE (console.keyPressed (juce::KeyPress ('x', {}, 'x')));
    console.setSelection ({ 5, 5 });
    juce::SystemClipboard::copyTextToClipboard ("old");
    pressCopy (console);
    EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), "old");
    EXPECT_EQ (console.getText(), banner + "one\n");
}

TEST (Console, LongLinesWrapAtWordsAndTheViewFollowsTheEnd)
{
    ShownGui rig;
    auto& console = rig.gui.getConsole();

    juce::String longLine;
    for (int i = 0; i < 40; ++i)
        longLine << "word" << juce::String (i).paddedLeft ('0', 2) << ' ';
    longLine = longLine.trimEnd();
    const int rowsBefore = console.getNumRows();
    rig.gui.logToConsole (longLine + "\n");

    // The text keeps its one line; on screen it takes several rows, each
    // starting at a word.
    EXPECT_EQ (console.getText(), banner + longLine + "\n");
    const int lineRows = console.getNumRows() - rowsBefore;
    ASSERT_GE (lineRows, 3);
    const int lineStart = banner.length();
    for (int row = 1; row < lineRows; ++row)
    {
        const int index = console.indexAt (cell (console, 2 + row, 0)) - lineStart;
        ASSERT_GT (index, 0);
        EXPECT_EQ (longLine[index - 1], ' ') << "row " << row;
        EXPECT_TRUE (longLine.substring (index).startsWith ("word")) << "row " << row;
    }

    // Many more lines: the last one is in view, also after the user scrolled up.
    for (int i = 0; i < 300; ++i)
        rig.gui.logToConsole ("Line " + juce::String (i) + "\n");
    EXPECT_EQ (console.getFirstVisibleRow() + console.getNumVisibleRows(), console.getNumRows());
    console.scrollToRow (0);
    EXPECT_EQ (console.getFirstVisibleRow(), 0);
    rig.gui.logToConsole ("Complete.\n\n");
    EXPECT_EQ (console.getFirstVisibleRow() + console.getNumVisibleRows(), console.getNumRows());
    const auto lastRows = console.getTextInRange ({ console.indexAt (cell (console, console.getNumVisibleRows() - 3, 0)),
                                                    console.getTotalNumChars() });
    EXPECT_EQ (lastRows, "Complete.\n\n");
    EXPECT_TRUE (console.getText().endsWith ("Line 299\nComplete.\n\n"));
}
