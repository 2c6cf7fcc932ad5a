#include "app/KeltoUtilApplication.h"

#include "archive/PatchArchive.h"
#include "common/Version.h"
#include "gui/GUI.h"
#include "gui/patch/patchPage.h"
#include "gui/RealPlatform.h"
#include "gui/QueuedXEvents.h"
#include "gui/RepaintFallback.h"

#include <KeltoBinary.h>

KeltoUtilApplication::KeltoUtilApplication() = default;

KeltoUtilApplication::~KeltoUtilApplication()
{
    mainWindow.reset();
}

const juce::String KeltoUtilApplication::getApplicationName() { return "KeltoUtil"; }

const juce::String KeltoUtilApplication::getApplicationVersion() { return kelto::programVersion(); }

bool KeltoUtilApplication::moreThanOneInstanceAllowed() { return true; }

void KeltoUtilApplication::initialise (const juce::String&)
{
#if JUCE_WINDOWS
    // Only JUCE's Windows windows wait for the display's vertical blank to paint.
    repaintFallback = std::make_unique<kelto::RepaintFallback>();
#endif
    // Before any window: what the window system says (a close request) is
    // never left unread.
    queuedXEvents = std::make_unique<kelto::QueuedXEvents>();
    mainWindow = std::make_unique<MainWindow> (getApplicationName(), createSeams());
    if (auto* gui = dynamic_cast<GUI*> (mainWindow->getContentComponent()))
        gui->startArchive (archiveFile());
}

juce::File KeltoUtilApplication::archiveFile()
{
    return archive::Archive::defaultFile();
}

void KeltoUtilApplication::shutdown()
{
    // The window goes first: the GUI unregisters from the MIDI ports before they close.
    mainWindow.reset();
    archive::recorder::stop();
    releaseSeams();
    repaintFallback.reset();
    queuedXEvents.reset();
}

void KeltoUtilApplication::anotherInstanceStarted (const juce::String&) {}

void KeltoUtilApplication::systemRequestedQuit()
{
    // What may stop the program, and what is asked first, is the window's one rule.
    if (mainWindow != nullptr)
        if (auto* gui = dynamic_cast<GUI*> (mainWindow->getContentComponent()))
        {
            gui->requestClose ([] { quit(); });
            return;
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
    : DocumentWindow (name, juce::Colours::lightgrey, DocumentWindow::allButtons, false)
{
    setUsingNativeTitleBar (true);
    auto* gui = new GUI (seams);
    setContentOwned (gui, true);
    centreWithSize (getWidth(), getHeight());

    // Only where the whole title bar's top-left corner is on a display that is there now.
    if (const auto kept = gui->getSettings().windowPosition ("main"))
        if (juce::Desktop::getInstance().getDisplays().getDisplayForPoint (*kept) != nullptr)
            setTopLeftPosition (*kept);

    // On the desktop once, at its size and place. A window put there at once is
    // made again for the title bar and the look and feel, each time with the
    // size it had then (at first 128 x 128 at the top left, the frame's least):
    // under a window manager that takes its time, the window read back one of
    // those sizes before the last one was applied, kept it, and set it as its
    // fixed size, so it opened as a small box that could not be resized.
    addToDesktop();
    setIcon (juce::ImageCache::getFromMemory (KeltoBinary::keltoutil256_png, KeltoBinary::keltoutil256_pngSize));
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
