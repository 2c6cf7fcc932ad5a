// The application object and its main window, with the emulated Kelto behind it.
#include "GuiTestSupport.h"

#include <gtest/gtest.h>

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

    // While an update runs, the close button is ignored without a word.
    gui->updateInProgress = true;
    window->closeButtonPressed();
    app.systemRequestedQuit();
    kelto::test::runFor (50);
    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    EXPECT_EQ (app.getMainWindow(), window);
    EXPECT_EQ (gui->getConsole().getText(), "Vintrabel Kelto Firmware Update Utility v0.5\n\n");

    // Afterwards the next click quits.
    gui->updateInProgress = false;
    window->closeButtonPressed();
    EXPECT_TRUE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());

    app.shutdown();
    EXPECT_EQ (app.getMainWindow(), nullptr);
}
