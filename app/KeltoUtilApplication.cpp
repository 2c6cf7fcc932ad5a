#include "app/KeltoUtilApplication.h"

#include "gui/GUI.h"
#include "gui/patch/patchPage.h"
#include "gui/RealPlatform.h"
#include "gui/RepaintFallback.h"

#include <KeltoBinary.h>

KeltoUtilApplication::KeltoUtilApplication() = default;

KeltoUtilApplication::~KeltoUtilApplication()
{
    mainWindow.reset();
}

const juce::String KeltoUtilApplication::getApplicationName() { return "KeltoUtil"; }

const juce::String KeltoUtilApplication::getApplicationVersion() { return "0.2.0"; }

bool KeltoUtilApplication::moreThanOneInstanceAllowed() { return true; }

void KeltoUtilApplication::initialise (const juce::String&)
{
#if JUCE_WINDOWS
    // Only JUCE's Windows windows wait for the display's vertical blank to paint.
    repaintFallback = std::make_unique<kelto::RepaintFallback>();
#endif
    mainWindow = std::make_unique<MainWindow> (getApplicationName(), createSeams());
}

void KeltoUtilApplication::shutdown()
{
    // The window goes first: the GUI unregisters from the MIDI ports before they close.
    mainWindow.reset();
    releaseSeams();
    repaintFallback.reset();
}

void KeltoUtilApplication::anotherInstanceStarted (const juce::String&) {}

void KeltoUtilApplication::systemRequestedQuit()
{
    if (mainWindow != nullptr)
        if (auto* gui = dynamic_cast<GUI*> (mainWindow->getContentComponent()))
        {
            // A firmware update cannot be stopped safely: say so instead of closing.
            if (gui->updateInProgress)
            {
                gui->explainWhyItCannotClose();
                return;
            }

            // A restore can: ask, and stop it the way Cancel does.
            if (gui->getPatchPage().isRestoring())
            {
                gui->getPatchPage().askToStopRestore();
                return;
            }
        }

    quit();
}

kelto::Seams KeltoUtilApplication::createSeams()
{
    platform = std::make_unique<kelto::RealPlatform>();
    return platform->seams();
}

void KeltoUtilApplication::releaseSeams()
{
    platform.reset();
}

//==============================================================================
KeltoUtilApplication::MainWindow::MainWindow (const juce::String& name, kelto::Seams seams)
    : DocumentWindow (name, juce::Colours::lightgrey, DocumentWindow::allButtons, true)
{
    setUsingNativeTitleBar (true);
    setIcon (juce::ImageCache::getFromMemory (KeltoBinary::keltoutil256_png, KeltoBinary::keltoutil256_pngSize));
    auto* gui = new GUI (seams);
    setContentOwned (gui, true);
    centreWithSize (getWidth(), getHeight());

    // Only where the whole title bar's top-left corner is on a display that is there now.
    if (const auto kept = gui->getSettings().windowPosition ("main"))
        if (juce::Desktop::getInstance().getDisplays().getDisplayForPoint (*kept) != nullptr)
            setTopLeftPosition (*kept);

    setVisible (true);
}

KeltoUtilApplication::MainWindow::~MainWindow()
{
    if (auto* gui = dynamic_cast<GUI*> (getContentComponent()))
        gui->getSettings().rememberWindowPosition ("main", getPosition());
}

void KeltoUtilApplication::MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
