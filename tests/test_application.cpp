// The application object and its main window, with the emulated Kelto behind it.
#include "GuiTestSupport.h"
#include "gui/GUI.h"
#include "gui/patch/patchPage.h"
#include "patch/PatchRestore.h"

#include <gtest/gtest.h>

namespace
{
juce::AlertWindow* findAlert (const juce::String& title)
{
    for (int i = juce::TopLevelWindow::getNumTopLevelWindows(); --i >= 0;)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            if (alert->getName() == title && alert->isVisible())
                return alert;
    return nullptr;
}

} // namespace

// Closing the window while "Restore All" runs asks whether to stop it; Stop
// ends it the way Cancel does, with the summary in the console, and the window
// stays so that it can be read. (Runs before the test that quits: a quit
// message left in the queue would end every later message loop.)
TEST (Application, CloseDuringARestoreAsksAndStopsWithTheSummary)
{
    kelto::test::TempFolder folder;
    kelto::test::EmulatedSeams seams;
    kelto::test::EmulatedApp app (seams);
    app.kelto.getPatchMemory().setAnswerDelayMs (1);
    for (int slot = 0; slot < 40; ++slot)
    {
        patchData p;
        p.parseDump (kelto::emu::PatchMemory::makeFactoryDump (0, slot));
        ASSERT_TRUE (p.writeToFile (folder.getFile (p.getFileName())));
    }

    app.initialise ({});
    auto* window = app.getMainWindow();
    auto* gui = dynamic_cast<GUI*> (window->getContentComponent());
    auto& page = gui->getPatchPage();
    app.dialogs.answer (folder.get());
    page.getRestoreAllButton().triggerClick();
    ASSERT_TRUE (kelto::test::runUntil ([&] { return page.isRestoring() && page.getRestore()->getSentCount() >= 2; }, 10000));

    window->closeButtonPressed();
    ASSERT_TRUE (kelto::test::runUntil ([&] { return page.getStopQuestion() != nullptr; }));
    EXPECT_TRUE (page.getStopQuestion()->isShowing());
    EXPECT_EQ (page.getStopQuestion()->getName(), "Stop restoring patches?");
    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    EXPECT_TRUE (page.isRestoring());

    page.getStopQuestion()->exitModalState (1); // "Stop"
    // Under Wine without a window manager each window hidden at the end holds
    // the message thread 2 s (docs/windows-notes.md): allow for it.
    ASSERT_TRUE (kelto::test::runUntil ([&] { return ! page.isRestoring(); }, 30000));
    ASSERT_TRUE (kelto::test::runUntil ([&] { return gui->getConsole().getText().endsWith ("\n\n"); }));
    const auto console = gui->getConsole().getText();
    EXPECT_TRUE (console.contains ("Restore cancelled after ")) << console;
    EXPECT_TRUE (console.contains ("Not sent: A")) << console;
    EXPECT_EQ (page.getRestore()->getEnding(), PatchRestore::Ending::cancelled);
    EXPECT_LT (page.getRestore()->getSentCount(), 40);
    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    EXPECT_EQ (app.getMainWindow(), window);
    app.shutdown();
}

TEST (Application, WindowAndQuitRequests)
{
    kelto::test::EmulatedSeams seams;
    kelto::test::EmulatedApp app (seams);
    EXPECT_EQ (app.getApplicationName(), "KeltoUtil");
    EXPECT_EQ (app.getApplicationVersion(), "0.2.0");
    EXPECT_TRUE (app.moreThanOneInstanceAllowed());
    EXPECT_EQ (app.getMainWindow(), nullptr);

    app.initialise ("--anything at all");
    auto* window = app.getMainWindow();
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getName(), "KeltoUtil");
    EXPECT_TRUE (window->isUsingNativeTitleBar());
    EXPECT_TRUE (window->isVisible());
    EXPECT_FALSE (window->isResizable());

    auto* gui = dynamic_cast<GUI*> (window->getContentComponent());
    ASSERT_NE (gui, nullptr);
    EXPECT_EQ (gui->getWidth(), 600);
    EXPECT_EQ (gui->getHeight(), 376);

    // Centred on the main display.
    const auto display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    EXPECT_NEAR (window->getScreenBounds().getCentreX(), display.getCentreX(), 2);
    EXPECT_NEAR (window->getScreenBounds().getCentreY(), display.getCentreY(), 2);

    // While an update runs, the close button does not close: a dialog says why
    // and what to do.
    gui->updateInProgress = true;
    window->closeButtonPressed();
    kelto::test::runFor (50);
    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    EXPECT_EQ (app.getMainWindow(), window);
    EXPECT_EQ (gui->getConsole().getText(), "Vintrabel Kelto Firmware Update Utility v0.5\n\n");
    auto* why = findAlert ("A firmware update is running");
    ASSERT_NE (why, nullptr);
    EXPECT_TRUE (why->isShowing());
    EXPECT_TRUE (why->getDescription().contains ("cannot close until the update has finished")) << why->getDescription();
    EXPECT_TRUE (why->getDescription().contains ("Wait until the progress window has closed")) << why->getDescription();
    why->exitModalState (0);
    kelto::test::runFor (50);

    // Afterwards the next click quits.
    gui->updateInProgress = false;
    window->closeButtonPressed();
    EXPECT_TRUE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());

    app.shutdown();
    EXPECT_EQ (app.getMainWindow(), nullptr);
}

