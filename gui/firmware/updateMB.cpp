#include "gui/firmware/updateMB.h"

#include "firmware/UpdaterTexts.h"
#include "gui/firmware/firmwarePage.h"
#include "gui/GUI.h"
#include "gui/RepaintFallback.h"

updateMB::updateMB()
    : juce::ThreadWithProgressWindow (updaterText::updating, true, false, 10000, juce::String(), nullptr)
{
}

updateMB::~updateMB() = default;

void updateMB::run()
{
    // Negative: the bar shows that something is going on, not how far it got.
    setProgress (-1.0);
    result = link->writeImage (*image);
    setProgress (1.0);
}

void updateMB::threadComplete (bool)
{
    if (result == LinkStatus::ok)
    {
        gui->logToConsole (updaterText::complete);
    }
    else
    {
        // Finishes the "Updating..." line. The bootloader keeps running until
        // an update has gone through, so the user can simply try again.
        gui->logToConsole (updaterText::transferFailed (link->getFailureDescription()));
        gui->logToConsole (updaterText::stillInUpdateMode);
    }

    gui->resumeDetection (savedTimerInterval);
    kelto::repaintBehind (*getAlertWindow());
    delete this;
}

//==============================================================================
void firmwarePage::startMainBoardUpdate()
{
    if (! gui.bootloaderPresent)
    {
        logToConsole (updaterText::connectAndEnterUpdateMode);
        logToConsole (updaterText::holdB);
        return;
    }

    if (link.connect() != LinkStatus::ok)
    {
        logToConsole (updaterText::failedToConnect);
        return;
    }

    updateButton->setEnabled (false);
    logToConsole (updaterText::updating);

    auto* updater = new updateMB();
    updater->image = &image;
    updater->gui = &gui;
    updater->link = &link;

    // Detection stays off until threadComplete, so nothing probes the bus
    // while the transfer has the bootloader open.
    updater->savedTimerInterval = gui.pauseDetection();

    updater->launchThread();
}
