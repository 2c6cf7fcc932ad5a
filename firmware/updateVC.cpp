#include "firmware/updateVC.h"

#include "firmware/UpdaterTexts.h"
#include "firmware/firmwarePage.h"
#include "firmware/updateMB.h"
#include "gui/GUI.h"
#include "patch/PatchRestore.h"

#include <cmath>

namespace
{
// Every message of ours starts with these, then its kind byte and a fixed 0x00.
constexpr uint8_t kPrefix[] = { 0x7D, 0x00, 0x7F };
} // namespace

//==============================================================================
void firmwarePage::startVoiceCardUpdate()
{
    if (! gui.midiConnected || gui.midiOutput == nullptr)
    {
        logToConsole ("\nMIDI Output Error\n");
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

std::vector<uint8_t> updateVC::makeBeginPayload()
{
    return { kPrefix[0], kPrefix[1], kPrefix[2], kBeginKind, 0x00 };
}

std::vector<uint8_t> updateVC::makeDataPayload (const uint8_t* data, uint32_t dataEnd, uint32_t offset, uint32_t blockSize)
{
    std::vector<uint8_t> payload { kPrefix[0], kPrefix[1], kPrefix[2], kDataKind, 0x00 };
    payload.reserve (payload.size() + 2 * (size_t) blockSize + 2);

    uint8_t sum = 0;
    for (uint32_t i = 0; i < blockSize; ++i)
    {
        if ((uint64_t) offset + i < dataEnd)
        {
            const uint8_t v = data[offset + i];
            sum = (uint8_t) (sum + v);
            payload.push_back ((uint8_t) (v >> 4));
            payload.push_back ((uint8_t) (v & 0x0F));
        }
        else
        {
            payload.push_back (0x00);
            payload.push_back (0x00);
        }
    }

    payload.push_back ((uint8_t) ((sum >> 4) & 0x0F));
    payload.push_back ((uint8_t) (sum & 0x0F));
    return payload;
}

std::vector<uint8_t> updateVC::makeEndPayload()
{
    return { kPrefix[0], kPrefix[1], kPrefix[2], kEndKind, 0x00, 0xF7 };
}

juce::MidiMessage updateVC::frame (const std::vector<uint8_t>& payload)
{
    return juce::MidiMessage::createSysExMessage (payload.data(), (int) payload.size());
}

//==============================================================================
void updateVC::run()
{
    const uint32_t blockSize = image->getBlockSize();
    const uint32_t dataEnd = image->dataEnd;

    send (makeBeginPayload());
    pauseAfterSend();

    // A block size of 0 never gets here (see startVoiceCardUpdate); the test only keeps the loop finite.
    if (blockSize > 0)
    {
        const uint32_t blocks = (dataEnd + blockSize - 1) / blockSize;
        for (uint32_t offset = 0; offset < dataEnd; offset += blockSize)
        {
            setProgress ((double) offset / (double) dataEnd);
            showBlock (offset / blockSize + 1, blocks);
            send (makeDataPayload (image->data, dataEnd, offset, blockSize));
            pauseAfterSend();
        }
    }

    send (makeEndPayload());
    setProgress (1.0);
}

// The pace is fixed by the gap after each message, so the time left is known:
// this block, the ones after it and the end message, one gap each.
void updateVC::showBlock (uint32_t n, uint32_t blocks)
{
    const double secondsLeft = (double) (blocks - n + 1) * kMessageGapMs / 1000.0;
    setStatusMessage ("Block " + juce::String (n) + " of " + juce::String (blocks) + ", about "
                      + PatchRestore::durationText (secondsLeft) + " left");
}

void updateVC::send (const std::vector<uint8_t>& payload)
{
    const auto message = frame (payload);
    midiOutput->sendMessageNow (message);
    lastSendDoneMs = juce::Time::getMillisecondCounterHiRes();
}

// Counted from when sendMessageNow returned, that is once the driver has sent the whole
// message, so the Kelto gets the full pause after each message however long it took to
// send. wait() can return early (notify, spurious wake-ups): the clock decides, not wait().
void updateVC::pauseAfterSend()
{
    for (;;)
    {
        const double left = kMessageGapMs - (juce::Time::getMillisecondCounterHiRes() - lastSendDoneMs);
        if (left <= 0.0)
            return;
        wait ((int) std::ceil (left));
    }
}

void updateVC::threadComplete (bool)
{
    gui->logToConsole (updaterText::complete);
    gui->resumeDetection (savedTimerInterval);
    repaintBehind (*getAlertWindow());
    delete this;
}
