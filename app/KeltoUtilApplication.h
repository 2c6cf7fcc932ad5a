#pragma once

#include "platform/Seams.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kelto { struct RealPlatform; class RepaintFallback; class QueuedXEvents; }

class KeltoUtilApplication : public juce::JUCEApplication
{
public:
    KeltoUtilApplication();
    ~KeltoUtilApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    class MainWindow : public juce::DocumentWindow
    {
    public:
        // Stands where it stood when last closed, if that place is still on a screen.
        MainWindow (const juce::String& name, kelto::Seams seams);
        ~MainWindow() override;
        void closeButtonPressed() override;

        juce::TooltipWindow& getTooltipWindow() { return tooltips; }

    private:
        // Shows the tooltip of whatever the mouse rests on, in every window of the program.
        juce::TooltipWindow tooltips { nullptr, 700 };

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

    MainWindow* getMainWindow() const { return mainWindow.get(); }

protected:
    // The outside world the window talks to. The product uses the real MIDI
    // ports, HID bus and file dialogs; the emulated edition overrides this.
    virtual kelto::Seams createSeams();
    virtual void releaseSeams();
    // The patch archive this program records into.
    virtual juce::File archiveFile();

private:
    std::unique_ptr<kelto::RealPlatform> platform;
    std::unique_ptr<kelto::RepaintFallback> repaintFallback;
    std::unique_ptr<kelto::QueuedXEvents> queuedXEvents;
    std::unique_ptr<MainWindow> mainWindow;
};
