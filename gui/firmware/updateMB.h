#pragma once

#include "firmware/BootloaderLink.h"
#include "firmware/FirmwareImage.h"

#include "platform/SleepInhibitor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

class GUI;
class firmwarePage;

// Sends a main-board image through the already connected bootloader link on a
// thread of its own, under a modal progress window without buttons that shows block N of M and
// the time left. Created by
// firmwarePage::startMainBoardUpdate, owned by nobody: it deletes itself in
// threadComplete, after reporting the outcome and resuming device detection.
class updateMB : public juce::ThreadWithProgressWindow
{
public:
    updateMB();
    ~updateMB() override;

    void run() override;
    void threadComplete (bool userPressedCancel) override;
    // What the progress window says, to be read there and by assistive technology.
    void say (const juce::String& text);

private:
    juce::Component::SafePointer<juce::AlertWindow> alertWindow;

public:

    BootloaderLink* link = nullptr;
    const FirmwareImage* image = nullptr;
    GUI* gui = nullptr;
    firmwarePage* page = nullptr; // offers Retry after a failure that trying again can cure
    int savedTimerInterval = 0;
    // The computer stays awake until the updater is gone, however it ended.
    std::unique_ptr<kelto::SleepInhibitor::Hold> awake;
    juce::String imageLine; // what the journal says was flashed

private:
    // Block N of M and the time left, from the pace of the blocks so far.
    class Progress : public BootloaderLink::TransferObserver
    {
    public:
        explicit Progress (updateMB& u) : owner (u) {}
        void blocksDone (uint32_t done, uint32_t count) override;

    private:
        updateMB& owner;
        double startMs = 0.0;
    };

    std::atomic<LinkStatus> result { LinkStatus::failed };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (updateMB)
};
