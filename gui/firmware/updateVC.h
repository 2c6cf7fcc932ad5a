#pragma once

#include "firmware/FirmwareImage.h"
#include "firmware/VoiceCardStream.h"
#include "link/Jobs.h"

#include "platform/SleepInhibitor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <vector>

class GUI;

// Sends voice-card firmware to the running Kelto as System Exclusive: a begin
// message, one data message per block, an end message, 500 ms apart. The
// stream is one-way; the Kelto never answers. Created by the firmware page,
// which starts its job on the link, pauses detection and fills in the fields
// before launchThread(); deletes itself in threadComplete, where the job ends.
class updateVC : public juce::ThreadWithProgressWindow
{
public:
    // The stream itself (messages, pacing) is VoiceCardStream, shared with keltoutil.
    static constexpr uint8_t kBeginKind = VoiceCardStream::kBeginKind;
    static constexpr uint8_t kDataKind = VoiceCardStream::kDataKind;
    static constexpr uint8_t kEndKind = VoiceCardStream::kEndKind;
    static constexpr double kMessageGapMs = VoiceCardStream::kMessageGapMs;

    updateVC();
    ~updateVC() override;

    void run() override;
    void threadComplete (bool userPressedCancel) override;
    // What the progress window says, to be read there and by assistive technology.
    void say (const juce::String& text);

private:
    juce::Component::SafePointer<juce::AlertWindow> alertWindow;

public:

    static std::vector<uint8_t> makeBeginPayload() { return VoiceCardStream::makeBeginPayload(); }
    static std::vector<uint8_t> makeDataPayload (const uint8_t* data, uint32_t dataEnd, uint32_t offset, uint32_t blockSize)
    {
        return VoiceCardStream::makeDataPayload (data, dataEnd, offset, blockSize);
    }
    static std::vector<uint8_t> makeEndPayload() { return VoiceCardStream::makeEndPayload(); }
    static juce::MidiMessage frame (const std::vector<uint8_t>& payload) { return VoiceCardStream::frame (payload); }

    // The stream, started on the GUI's link, which holds the Kelto's output for it.
    std::unique_ptr<kelto::VoiceCardJob> job;
    const FirmwareImage* image = nullptr;
    GUI* gui = nullptr;
    int savedTimerInterval = 0;
    // The computer stays awake until the updater is gone, however it ended.
    std::unique_ptr<kelto::SleepInhibitor::Hold> awake;
    juce::String imageLine; // what the journal says was flashed

    // How the stream ended, for threadComplete.
    VoiceCardStream::Ending ending = VoiceCardStream::Ending::completed;
    uint32_t blocksSent = 0;

private:
    // The stream's waits and progress, on this thread and its window.
    class StreamHost : public VoiceCardStream::Host
    {
    public:
        explicit StreamHost (updateVC& u) : owner (u) {}
        void blockStarting (uint32_t index, uint32_t count) override;
        void waitMs (int ms) override { owner.wait (ms); }

    private:
        updateVC& owner;
    };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (updateVC)
};
