/*
 * Builds the GUI on an emulated Kelto and checks its initial console text.
 */
#include "gui/GUI.h"
#include "emulator/EmulatedKelto.h"
#include "TestSupport.h"
#include <gtest/gtest.h>

TEST (Build, GuiStartsWithBanner)
{
    kelto::emu::EmulatedKelto kelto;
    kelto::test::ScriptedFileDialogs dialogs;
    // Declared last, so it is destroyed before the objects passed in.
    GUI gui ({ kelto, kelto, dialogs });
    EXPECT_EQ (gui.getConsole().getText(), "Vintrabel Kelto Firmware Update Utility v0.5\n\n");
}
