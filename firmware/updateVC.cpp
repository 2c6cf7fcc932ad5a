#include "firmware/updateVC.h"

#include "firmware/UpdaterTexts.h"
#include "firmware/firmwarePage.h"
#include "gui/GUI.h"

//==============================================================================
void firmwarePage::startVoiceCardUpdate()
{
    if (! gui.midiConnected || gui.midiOutput == nullptr)
    {
        logToConsole (updaterText::midiOutputError);
        return;
    }

    // readHex refuses a header with a block size of 0, so a loaded image always has one.
    jassert (image.getBlockSize() > 0);

    updateButton->setEnabled (false);
    logToConsole (updaterText::updating);

    auto* updater = new updateVC();
    updater->gui = &gui;

    // Detection stops before the output is taken: a detection tick would replace it.
    updater->savedTimerInterval = gui.pauseDetection();
    updater->midiOutput = gui.midiOutput.get();
    updater->image = &image;

    updater->launchThread();
}

//==============================================================================
updateVC::updateVC()
    : juce::ThreadWithProgressWindow (updaterText::updating, true, false, 10000, {}, nullptr)
{
}

updateVC::~updateVC() = default;

//==============================================================================
void updateVC::run()
{
    StreamHost host (*this);
    VoiceCardStream (*midiOutput, *image).run (host);
    setProgress (1.0);
}

void updateVC::StreamHost::blockStarting (uint32_t index, uint32_t count)
{
    owner.setProgress ((double) index / (double) count);
}

void updateVC::threadComplete (bool)
{
    gui->logToConsole (updaterText::complete);
    gui->resumeDetection (savedTimerInterval);
    delete this;
}
