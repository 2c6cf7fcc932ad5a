#include "gui/firmware/updateMB.h"

#include "common/DurationText.h"
#include "firmware/UpdaterTexts.h"
#include "gui/firmware/firmwarePage.h"
#include "gui/AccessibleProgress.h"
#include "gui/GUI.h"
#include "gui/RepaintFallback.h"
#include "journal/Journal.h"

updateMB::updateMB()
    : juce::ThreadWithProgressWindow (updaterText::updating, true, false, 10000, juce::String(), nullptr)
{
    if (auto* window = getAlertWindow())
        accessibleProgress::describe (*window, {});
    alertWindow = getAlertWindow();
}

updateMB::~updateMB() = default;

void updateMB::run()
{
    // Negative until the first block is on its way: something is going on.
    setProgress (-1.0);
    Progress progress (*this);
    result = link->writeImage (*image, &progress);
    setProgress (1.0);
}

void updateMB::Progress::blocksDone (uint32_t done, uint32_t count)
{
    if (count == 0)
        return;

    const auto nowMs = juce::Time::getMillisecondCounterHiRes();
    if (done == 0)
        startMs = nowMs;

    owner.setProgress ((double) done / (double) count);

    // The time left is known once a block has gone: the rest at the pace so far.
    juce::String timeLeft;
    if (done > 0)
        timeLeft = durationText ((nowMs - startMs) / 1000.0 / (double) done * (double) (count - done));

    owner.say (updaterText::blockProgress (juce::jmin (done, count - 1), count, timeLeft));
}

void updateMB::say (const juce::String& text)
{
    setStatusMessage (text);
    accessibleProgress::describeLater (alertWindow, text);
}

void updateMB::threadComplete (bool)
{
    kelto::Journal::get().record (kelto::journalText::mainBoardFlash, imageLine, result == LinkStatus::ok ? kelto::journalText::complete : kelto::journalText::failed (link->getFailureDescription()));
    // Finishes the "Updating..." line. The bootloader keeps running until an
    // update has gone through, so the user can simply try again.
    const auto reason = link->getFailure().reason;
    const auto ending = updaterText::mainBoardEnding (result, reason, result == LinkStatus::ok || gui->probeBootloader());
    gui->logToConsole (updaterText::mainBoardOutcome (ending, *link, updaterText::retryFromTheWindow));
    // An image the bootloader cannot take: trying again does not cure it.
    if (ending == updaterText::MainBoardEnding::failed && page != nullptr
        && reason != BootloaderLink::FailureReason::unusableImage)
    {
        juce::Component::SafePointer<firmwarePage> target (page);
        juce::MessageManager::callAsync ([target, description = link->getFailureDescription()]
        {
            if (target != nullptr)
                target->offerRetry (description);
        });
    }

    gui->resumeDetection (savedTimerInterval);
    gui->getFirmwarePage().showLastFlashed();
    kelto::repaintBehind (*getAlertWindow());
    delete this;
}

//==============================================================================
void firmwarePage::startMainBoardUpdate (bool confirmed)
{
    // Looked for now: the status line's detection looks for the bootloader
    // only while the Kelto's MIDI ports are absent, so what it saw last may be
    // long gone (a Kelto restarted normally since).
    gui.bootloaderPresent = gui.probeBootloader();
    if (! gui.bootloaderPresent)
    {
        logToConsole (updaterText::connectAndEnterUpdateMode);
        logToConsole (updaterText::holdB);
        return;
    }

    if (! confirmed && ! confirmUpdate())
        return;

    if (link.connect() != LinkStatus::ok)
    {
        const auto why = link.getFailureDescription();
        logToConsole (updaterText::failedToConnectBecause (why));
        if (link.getFailure().reason == BootloaderLink::FailureReason::permissionDenied)
        {
            // Trying again changes nothing until the rule is in place.
            logToConsole (updaterText::noPermission);
            return;
        }
        // Nor while the system holds the device to other report lengths.
        if (link.getFailure().reason == BootloaderLink::FailureReason::reportLengths)
            return;
        logToConsole (updaterText::checkUpdateModeAndRetry);
        if (gui.getSeams().dialogs.confirm (updaterText::connectRetryTitle,
                                            updaterText::failedToConnectBecause (why) + "\n" + updaterText::checkUpdateModeAndRetry.trimEnd(),
                                            updaterText::retryButton))
            startMainBoardUpdate (true);
        return;
    }

    updateButton->setEnabled (false);
    auto awake = gui.keepAwake ("the firmware update");
    logToConsole (updaterText::updating);

    auto* updater = new updateMB();
    updater->awake = std::move (awake);
    updater->imageLine = updaterText::imageLine (image, imageFileName);
    updater->image = &image;
    updater->gui = &gui;
    updater->link = &link;
    updater->page = this;

    // Detection stays off until threadComplete, so nothing probes the bus
    // while the transfer has the bootloader open.
    updater->savedTimerInterval = gui.pauseDetection();

    updater->launchThread();
}
