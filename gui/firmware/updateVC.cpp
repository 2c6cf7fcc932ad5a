#include "gui/firmware/updateVC.h"

#include "common/DurationText.h"
#include "firmware/UpdaterTexts.h"
#include "gui/firmware/firmwarePage.h"
#include "gui/AccessibleProgress.h"
#include "gui/GUI.h"
#include "gui/RepaintFallback.h"
#include "journal/Journal.h"

//==============================================================================
void firmwarePage::startVoiceCardUpdate (bool confirmed)
{
    if (! gui.hasMidiOutput())
    {
        logToConsole (updaterText::midiOutputError);
        gui.getConsole().endEntry(); // a result, though its text ends with one line end
        return;
    }

    if (! confirmed && ! confirmUpdate())
        return;

    // The question ran a modal loop: the Kelto may have gone meanwhile.
    if (! gui.hasMidiOutput())
    {
        logToConsole (updaterText::midiOutputError);
        gui.getConsole().endEntry(); // a result, though its text ends with one line end
        return;
    }

    // readHex refuses a header with a block size of 0, so a loaded image always has one.
    jassert (image.getBlockSize() > 0);

    auto job = std::make_unique<kelto::VoiceCardJob> (image);
    if (! gui.startJob (*job))
        return;

    updateButton->setEnabled (false);
    auto awake = gui.keepAwake ("the firmware update");
    logToConsole (updaterText::updating);

    auto* updater = new updateVC();
    updater->awake = std::move (awake);
    updater->imageLine = updaterText::imageLine (image, imageFileName);
    updater->gui = &gui;
    updater->job = std::move (job);

    // The status line stays as it is while the update runs.
    updater->savedTimerInterval = gui.pauseDetection();
    updater->image = &image;

    updater->launchThread();
}

//==============================================================================
updateVC::updateVC()
    : juce::ThreadWithProgressWindow (updaterText::updating, true, false, 10000, {}, nullptr)
{
    if (auto* window = getAlertWindow())
        accessibleProgress::describe (*window, {});
    alertWindow = getAlertWindow();
}

updateVC::~updateVC() = default;

//==============================================================================
void updateVC::run()
{
    StreamHost host (*this);
    job->run (host);
    ending = job->getStream().getEnding();
    blocksSent = job->getStream().getBlocksSent();
    setProgress (1.0);
}

// The share of the image's bytes sent so far: offset / dataEnd.
void updateVC::StreamHost::blockStarting (uint32_t index, uint32_t count)
{
    const uint64_t offset = (uint64_t) index * owner.image->getBlockSize();
    owner.setProgress ((double) offset / (double) owner.image->dataEnd);

    // The pace is fixed by each message's time on the wire and the gap after it,
    // so the time left is known: this block, the ones after it and the end message.
    const double secondsLeft = VoiceCardStream::secondsLeft (index, count, owner.image->getBlockSize());
    owner.say (updaterText::blockProgress (index, count, durationText (secondsLeft)));
}

void updateVC::say (const juce::String& text)
{
    setStatusMessage (text);
    accessibleProgress::describeLater (alertWindow, text);
}

void updateVC::threadComplete (bool)
{
    job->finish();
    kelto::Journal::get().record (kelto::journalText::voiceCardFlash, imageLine, ending == VoiceCardStream::Ending::completed ? kelto::journalText::complete : kelto::journalText::failed (updaterText::voiceCardFailed (ending, blocksSent, VoiceCardStream::blockCount (*image))));
    // "Complete." only when the end message went out; otherwise how far it got.
    if (ending == VoiceCardStream::Ending::completed)
        gui->logToConsole (updaterText::complete);
    else
        gui->logToConsole (updaterText::voiceCardFailed (ending, blocksSent, VoiceCardStream::blockCount (*image)));
    gui->resumeDetection (savedTimerInterval);
    gui->getFirmwarePage().showLastFlashed();
    kelto::repaintBehind (*getAlertWindow());
    delete this;
}
