// The application object and its main window, with the emulated Kelto behind it.
#include "GuiTestSupport.h"
#include "gui/GUI.h"
#include "gui/patch/PatchLibraryWindow.h"
#include "gui/patch/patchPage.h"
#include "gui/QueuedXEvents.h"
#include "patch/PatchRestore.h"
#include "patch/DumpRules.h"
#include "patch/patchData.h"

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

// The window's close button, as a window manager has it pressed: a
// WM_DELETE_WINDOW request from the X server.
void pressCloseButton (juce::Component& window)
{
   #if JUCE_LINUX
    ASSERT_TRUE (kelto::test::sendCloseRequest ((unsigned long) (juce::pointer_sized_int) window.getWindowHandle()));
   #else
    // Where the test cannot be the window manager: what the window's peer does with the request.
    ASSERT_NE (window.getPeer(), nullptr);
    window.getPeer()->handleUserClosingWindow();
   #endif
}

// The application on the emulated Kelto with its main window shown and the
// Patch Library open, all 384 places read and `edits` of them renamed, not sent.
struct AppWithLibrary
{
    explicit AppWithLibrary (int edits)
    {
        app.kelto.getPatchMemory().setAnswerDelayMs (1);
        app.kelto.getPatchMemory().setDumpIntervalMs (0);
        app.kelto.setWireSpeed (kelto::emu::EmulatedKelto::WireSpeed::none);
        app.initialise ({});
        window = app.getMainWindow();
        gui = dynamic_cast<GUI*> (window->getContentComponent());
        EXPECT_TRUE (kelto::test::runUntil ([this] { return window->isShowing(); }));
        gui->getTabs().setCurrentTabIndex (1);
        gui->getPatchPage().getLibraryButton().triggerClick();
        EXPECT_TRUE (kelto::test::runUntil ([this] { return gui->getPatchPage().getLibraryWindow() != nullptr; }));
        view = &gui->getPatchPage().openLibrary().getView();
        view->backupRoot = backups.get();
        view->getReadAllButton().triggerClick();
        EXPECT_TRUE (kelto::test::runUntil ([this] { return view->getLibrary().countRead() == 384 && ! view->isBusy(); }, 30000))
            << gui->getConsole().getText();
        for (int place = 0; place < edits; ++place)
            EXPECT_TRUE (view->getLibrary().rename (place, "Edit " + juce::String (place)));
    }

    ~AppWithLibrary() { app.shutdown(); }

    kelto::test::EmulatedSeams seams;
    kelto::test::EmulatedApp app { seams };
    kelto::test::TempFolder backups;
    juce::DocumentWindow* window = nullptr;
    GUI* gui = nullptr;
    PatchLibraryView* view = nullptr;
};

} // namespace

#if JUCE_LINUX
// A close request that Xlib has read off the connection outside JUCE's event
// handler (painting a new window does, when it looks for the server's
// completion events) reaches the window all the same, every time. Without it
// nothing else arrives on an idle display, and the request waited for ever.
// The window is kept from quitting (an update "runs"), so each request shows
// why it cannot close, and the test can repeat it.
TEST (Application, CloseRequestReadAheadByXlibIsHonoured)
{
    kelto::test::EmulatedSeams seams;
    kelto::test::EmulatedApp app (seams);
    app.initialise ({});
    auto* window = app.getMainWindow();
    auto* gui = dynamic_cast<GUI*> (window->getContentComponent());
    ASSERT_TRUE (kelto::test::runUntil ([&] { return window->isShowing(); }));
    // Detection has said what it found: nothing more changes on the idle window.
    ASSERT_TRUE (kelto::test::runUntil ([&] { return gui->getStatusLabel().getText().isNotEmpty(); }));
    kelto::test::runFor (300);
    gui->updateInProgress = true;

    for (int attempt = 0; attempt < 20; ++attempt)
    {
        pressCloseButton (*window);
        // A round trip on the program's own connection: Xlib reads the request
        // that came before the answer into its queue, and the socket is empty.
        juce::Desktop::getMousePosition();
        ASSERT_TRUE (kelto::test::runUntil ([] { return findAlert ("A firmware update is running") != nullptr; }))
            << "close request " << attempt << " was not handled; Xlib still holds " << kelto::QueuedXEvents::waiting() << " events";
        findAlert ("A firmware update is running")->exitModalState (0);
        ASSERT_TRUE (kelto::test::runUntil ([] { return findAlert ("A firmware update is running") == nullptr; }));
    }

    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    gui->updateInProgress = false;
    app.shutdown();
}
#endif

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

    pressCloseButton (*window);
    ASSERT_TRUE (kelto::test::runUntil ([&] { return gui->getCloseQuestion() != nullptr; }));
    EXPECT_TRUE (gui->getCloseQuestion()->isShowing());
    EXPECT_EQ (gui->getCloseQuestion()->getName(), "Stop restoring patches?");
    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    EXPECT_TRUE (page.isRestoring());

    gui->getCloseQuestion()->exitModalState (1); // "Stop"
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

// The same rule for the library's Send Changes: the close button asks, "Go on"
// lets it run, "Stop" ends it as its Cancel does, with its summary, and the
// window stays. What was not sent stays an edit not sent.
TEST (Application, CloseDuringSendChangesAsksAndStopsWithTheSummary)
{
    AppWithLibrary rig (60);
    auto* gui = rig.gui;
    auto& view = *rig.view;
    // The Kelto takes each patch at the pace of a real one, so there is time to ask.
    rig.app.kelto.setWireSpeed (kelto::emu::EmulatedKelto::WireSpeed::din);
    rig.view->sendChanges();
    ASSERT_TRUE (kelto::test::runUntil ([&] { return view.getConfirmation() != nullptr; }));
    view.answerConfirmation (true);
    // Under way: the Kelto holds the second edit.
    ASSERT_TRUE (kelto::test::runUntil ([&] { return rig.app.kelto.getPatchMemory().getName (0, 1).trim() == "Edit 1"; }, 20000));
    ASSERT_TRUE (view.isBusy());

    pressCloseButton (*rig.window);
    ASSERT_TRUE (kelto::test::runUntil ([&] { return gui->getCloseQuestion() != nullptr; }));
    EXPECT_EQ (gui->getCloseQuestion()->getName(), "Stop sending patches?");
    EXPECT_TRUE (gui->getCloseQuestion()->getDescription().contains ("Send Changes has not finished")) << gui->getCloseQuestion()->getDescription();

    // A second press brings the same question forward rather than a second one.
    pressCloseButton (*rig.window);
    kelto::test::runFor (100);
    auto* question = gui->getCloseQuestion();
    ASSERT_NE (question, nullptr);
    int questions = 0;
    for (int i = juce::TopLevelWindow::getNumTopLevelWindows(); --i >= 0;)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            questions += alert->getName() == "Stop sending patches?" ? 1 : 0;
    EXPECT_EQ (questions, 1);

    question->exitModalState (0); // "Go on"
    kelto::test::runFor (100);
    EXPECT_TRUE (view.isBusy());
    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());

    pressCloseButton (*rig.window);
    ASSERT_TRUE (kelto::test::runUntil ([&] { return gui->getCloseQuestion() != nullptr; }));
    gui->getCloseQuestion()->exitModalState (1); // "Stop"
    ASSERT_TRUE (kelto::test::runUntil ([&] { return ! view.isBusy(); }, 30000));
    ASSERT_TRUE (kelto::test::runUntil ([&] { return gui->getConsole().getText().endsWith ("\n\n"); }));

    const auto console = gui->getConsole().getText();
    EXPECT_TRUE (console.contains ("Send Changes:\n")) << console;
    ASSERT_NE (view.getLastSend(), nullptr);
    ASSERT_NE (view.getLastSend()->getRestore(), nullptr);
    EXPECT_EQ (view.getLastSend()->getRestore()->getEnding(), PatchRestore::Ending::cancelled);
    EXPECT_LT (view.getLastSend()->getRestore()->getSentCount(), 60);
    EXPECT_TRUE (view.getLibrary().hasPending());
    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    EXPECT_EQ (rig.app.getMainWindow(), rig.window);
}

// And for Send to Synth: stopped while it still reads what the place holds, it
// sends nothing, and the window stays.
TEST (Application, CloseDuringSendToSynthAsksAndStops)
{
    kelto::test::TempFolder folder;
    kelto::test::EmulatedSeams seams;
    kelto::test::EmulatedApp app (seams);
    patchData patch;
    patch.parseDump (kelto::emu::PatchMemory::makeFactoryDump (0, 5));
    patch.writeNameBytes (dumpRules::nameAsStored ("Stopped Send"));
    const auto file = folder.getFile ("A05.syx");
    ASSERT_TRUE (patch.writeToFile (file));
    const auto before = app.kelto.getPatchMemory().getDump (0, 5);

    app.initialise ({});
    auto* window = app.getMainWindow();
    auto* gui = dynamic_cast<GUI*> (window->getContentComponent());
    auto& page = gui->getPatchPage();
    ASSERT_TRUE (kelto::test::runUntil ([&] { return window->isShowing() && gui->hasMidiOutput(); }));
    gui->getTabs().setCurrentTabIndex (1);
    app.dialogs.answer (file);
    page.getLoadFileButton().triggerClick();
    ASSERT_TRUE (kelto::test::runUntil ([&] { return page.getSendToSynthButton().isEnabled(); }));

    // The Kelto is slow to say what A05 holds: the send is still reading it.
    app.kelto.getPatchMemory().setAnswerDelayMs (1000);
    page.getSendToSynthButton().triggerClick();
    ASSERT_TRUE (kelto::test::runUntil ([&] { return page.isSending(); }));
    pressCloseButton (*window);
    ASSERT_TRUE (kelto::test::runUntil ([&] { return gui->getCloseQuestion() != nullptr; }));
    EXPECT_EQ (gui->getCloseQuestion()->getName(), "Stop sending the patch?");
    gui->getCloseQuestion()->exitModalState (1); // "Stop"
    ASSERT_TRUE (kelto::test::runUntil ([&] { return ! page.isSending(); }, 10000))
        << gui->getConsole().getText() << (gui->getCloseQuestion() != nullptr ? "the question is still up" : "");
    // The Kelto's late answer comes and is handled: nothing goes out after it.
    ASSERT_TRUE (app.kelto.waitUntilDelivered());
    kelto::test::runFor (100);
    EXPECT_EQ (app.kelto.getPatchMemory().getDump (0, 5), before);
    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    EXPECT_EQ (app.getMainWindow(), window);
    app.shutdown();
}

// A send that ends on its own while the question is open takes the question with it.
TEST (Application, AWriteThatEndsByItselfTakesTheCloseQuestionAway)
{
    AppWithLibrary rig (3);
    rig.app.kelto.setWireSpeed (kelto::emu::EmulatedKelto::WireSpeed::din);
    rig.view->sendChanges();
    ASSERT_TRUE (kelto::test::runUntil ([&] { return rig.view->getConfirmation() != nullptr; }));
    rig.view->answerConfirmation (true);
    ASSERT_TRUE (kelto::test::runUntil ([&] { return rig.view->isBusy(); }));
    pressCloseButton (*rig.window);
    ASSERT_TRUE (kelto::test::runUntil ([&] { return rig.gui->getCloseQuestion() != nullptr; }));
    ASSERT_TRUE (kelto::test::runUntil ([&] { return ! rig.view->isBusy(); }, 30000));
    EXPECT_TRUE (kelto::test::runUntil ([&] { return rig.gui->getCloseQuestion() == nullptr; }));
    EXPECT_EQ (findAlert ("Stop sending patches?"), nullptr);
    EXPECT_FALSE (rig.view->getLibrary().hasPending());
    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
}

// Edits in the library that were never sent: the close button asks before
// they are dropped; "Go back" keeps everything. (Dropping them quits, which
// the last test of this file does.)
TEST (Application, CloseWithUnsentLibraryEditsAsksFirst)
{
    AppWithLibrary rig (2);
    pressCloseButton (*rig.window);
    ASSERT_TRUE (kelto::test::runUntil ([&] { return rig.gui->getCloseQuestion() != nullptr; }));
    auto* question = rig.gui->getCloseQuestion();
    EXPECT_EQ (question->getName(), "Drop the library's unsent edits?");
    EXPECT_TRUE (question->getDescription().contains ("2 places edited and not sent")) << question->getDescription();
    question->exitModalState (0); // "Go back"
    kelto::test::runFor (100);
    EXPECT_EQ (rig.gui->getCloseQuestion(), nullptr);
    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    EXPECT_EQ (rig.view->getLibrary().getPending().size(), 2u);
    EXPECT_EQ (rig.app.getMainWindow(), rig.window);
}

// The tooltips of the program's controls show when the mouse rests on them.
TEST (Application, TooltipsShow)
{
    kelto::test::EmulatedSeams seams;
    kelto::test::EmulatedApp app (seams);
    app.initialise ({});
    auto* window = app.getMainWindow();
    auto* gui = dynamic_cast<GUI*> (window->getContentComponent());
    ASSERT_TRUE (kelto::test::runUntil ([&] { return window->isShowing(); }));
    gui->getTabs().setCurrentTabIndex (1);
    auto& button = gui->getPatchPage().getLibraryButton();
    ASSERT_TRUE (kelto::test::runUntil ([&] { return button.isShowing(); }));
    EXPECT_EQ (button.getButtonText(), juce::String (juce::CharPointer_UTF8 ("Patch Library\xe2\x80\xa6")));

    juce::Desktop::setMousePosition (button.getScreenBounds().getCentre());
    const auto tipShowing = []
    {
        for (int i = juce::Desktop::getInstance().getNumComponents(); --i >= 0;)
            if (auto* tip = dynamic_cast<juce::TooltipWindow*> (juce::Desktop::getInstance().getComponent (i)))
                if (tip->isVisible())
                    return true;
        return false;
    };
    EXPECT_TRUE (kelto::test::runUntil (tipShowing));
    EXPECT_EQ (window->getTooltipWindow().getTipFor (button), button.getTooltip());
    app.shutdown();
}

TEST (Application, WindowAndQuitRequests)
{
    kelto::test::EmulatedSeams seams;
    kelto::test::EmulatedApp app (seams);
    EXPECT_EQ (app.getApplicationName(), "KeltoUtil");
    EXPECT_EQ (app.getApplicationVersion(), KELTO_PROJECT_VERSION); // project(VERSION)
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
    EXPECT_EQ (gui->getCloseQuestion(), nullptr);

    app.shutdown();
    EXPECT_EQ (app.getMainWindow(), nullptr);
}

