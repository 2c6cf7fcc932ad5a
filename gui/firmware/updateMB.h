#pragma once

#include "firmware/BootloaderLink.h"
#include "firmware/FirmwareImage.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

class GUI;

// Sends a main-board image through the already connected bootloader link on a
// thread of its own, under a modal progress window without buttons. Created by
// firmwarePage::startMainBoardUpdate, owned by nobody: it deletes itself in
// threadComplete, after reporting the outcome and resuming device detection.
class updateMB : public juce::ThreadWithProgressWindow
{
public:
    updateMB();
    ~updateMB() override;

    void run() override;
    void threadComplete (bool userPressedCancel) override;

    BootloaderLink* link = nullptr;
    const FirmwareImage* image = nullptr;
    GUI* gui = nullptr;
    int savedTimerInterval = 0;

private:
    std::atomic<LinkStatus> result { LinkStatus::failed };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (updateMB)
};
