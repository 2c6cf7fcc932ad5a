// The console: messages go in at the caret, in order, and none is ever lost.
#include "TestSupport.h"
#include "emulator/EmulatedKelto.h"
#include "firmware/firmwarePage.h"
#include "gui/GUI.h"

#include <gtest/gtest.h>

namespace
{
const juce::String banner = "Vintrabel Kelto Firmware Update Utility v0.5\n\n";

struct ShownGui
{
    kelto::emu::EmulatedKelto kelto;
    kelto::test::ScriptedFileDialogs dialogs;
    GUI gui { { kelto, kelto, dialogs } };

    ShownGui()
    {
        gui.addToDesktop (0);
        gui.setVisible (true);
        EXPECT_TRUE (kelto::test::runUntil ([this] { return gui.isShowing() && gui.getPeer() != nullptr; }));
    }
};
} // namespace

TEST (Console, MessagesGoInAtTheCaretInOrder)
{
    ShownGui rig;
    auto& console = rig.gui.getConsole();
    EXPECT_TRUE (console.isReadOnly());
    EXPECT_EQ (console.getText(), banner);

    rig.gui.logToConsole ("one\n");
    rig.gui.logToConsole ("two\n\n");
    EXPECT_EQ (console.getText(), banner + "one\ntwo\n\n");

    // A click into the text moves the caret; the next message lands there.
    console.setCaretPosition (3);
    rig.gui.logToConsole ("X");
    EXPECT_EQ (console.getText(), "VinXtrabel Kelto Firmware Update Utility v0.5\n\none\ntwo\n\n");

    // A selection is replaced.
    console.setHighlightedRegion ({ 0, 3 });
    rig.gui.logToConsole ("Y");
    EXPECT_EQ (console.getText(), "YXtrabel Kelto Firmware Update Utility v0.5\n\none\ntwo\n\n");
}

TEST (Console, NothingLoggedIsLostWhenTheConsoleLosesFocus)
{
    ShownGui rig;
    auto& console = rig.gui.getConsole();

    // The user clicks into the console, then on a button whose handler logs;
    // the click is handled after the editor has dealt with losing the focus.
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
    // The editor has lost the focus and the click's message has been handled.
    ASSERT_TRUE (kelto::test::runUntil ([&] { return clickHandled && button.hasKeyboardFocus (false) && ! console.hasKeyboardFocus (true); }));
    rig.gui.logToConsole ("Complete.\n\n");

    EXPECT_EQ (console.getText(), banner + "Loading file a.hex\nUpdating...Complete.\n\n");
}
