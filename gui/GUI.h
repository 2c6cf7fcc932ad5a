#pragma once

#include "gui/Appearance.h"
#include "gui/Settings.h"
#include "gui/ConsoleView.h"
#include "gui/SquareLookAndFeel.h"
#include "link/KeltoLink.h"
#include "link/KeltoIdentity.h"
#include "platform/Seams.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>

class firmwarePage;
class patchPage;

// The main window's content: the two pages in tabs, the console and the status
// line. It looks for the Kelto once a second through the link (link/KeltoLink),
// which the pages start their jobs on, and hands the System Exclusive nobody
// asked for to the patch page.
class GUI : public juce::Component,
            public juce::Timer,
            public juce::FileDragAndDropTarget,
            public juce::ApplicationCommandTarget
{
public:
    static constexpr int kDetectionIntervalMs = 1000;

    explicit GUI (kelto::Seams seams);
    ~GUI() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    // Ctrl +, Ctrl - and Ctrl 0 zoom every window of the program.
    bool keyPressed (const juce::KeyPress& key) override;

    // The window's items in the console's menu: zoom, palette, the journal's folder.
    void addWindowMenuItems (juce::PopupMenu& menu);
    // "Open Journal Folder": the folder of the journal of every write, flash and
    // backup, in the system's file manager.
    void openJournalFolder();
    // Keeps the palette for the windows made from the next start on, and says so.
    void choosePalette (appearance::PaletteChoice choice);

    // Device detection: one look through the link, which keeps the Kelto's
    // ports; the status line follows it.
    void timerCallback() override;
    void detectMidiPorts();
    bool probeBootloader();

    // The one connection to the Kelto, which every job of the window starts on.
    kelto::KeltoLink& getLink() { return *link; }
    // Starts the job on the link; when the link refuses it (another job runs,
    // the Kelto is not connected), the console says why and false comes back.
    bool startJob (kelto::LinkJob& job);
    // While a job runs, another named so is refused: the console says so,
    // naming the one running, and true comes back.
    bool refuseWhileBusy (const juce::String& jobName);
    // Why nothing can go to the Kelto now: none is connected, or several are
    // and none is chosen.
    juce::String noKeltoText() const;
    // With several Keltos: the one the window uses, shown in the status bar
    // only then and remembered in the settings by its name.
    juce::ComboBox& getKeltoChoice() { return *keltoChoice; }
    void chooseKelto (const juce::String& name);

    // Shown after the device status in the status line, e.g. how far a long
    // job has got; empty for nothing.
    void setActivityText (const juce::String& text);

    // Appends text at the end of the console, whatever the user has selected
    // there. Message thread only.
    void logToConsole (const juce::String& text);
    // The same for each item of a long job's stream: written, not announced.
    void logQuietly (const juce::String& text) { console->appendQuietly (text); }

    // Firmware updates stop detection while they run, so the status and the
    // MIDI output stay as they are. pauseDetection returns the interval to
    // hand back to resumeDetection when the update has finished.
    int pauseDetection();
    void resumeDetection (int savedInterval);


    // Asks the system not to suspend while `job` runs ("Firmware update",
    // "Restore All", ...); the computer may sleep again once the returned hold
    // is gone. When the system could not be asked, the console says so and
    // the job goes on.
    std::unique_ptr<kelto::SleepInhibitor::Hold> keepAwake (const juce::String& job);

    // Said when the window is asked to close while a firmware update runs.
    void explainWhyItCannotClose();

    // The one rule for closing the window and quitting. A firmware update
    // cannot be stopped safely: said, and the window stays. A write to the
    // Kelto under way (Restore All, Send to Synth, the library's Send Changes
    // or Undo Last Send) asks whether to stop it; stopping ends that job as its
    // Cancel does, with its summary in the console, and the window stays so
    // that it can be read. Edits in the Patch Library not yet sent ask whether
    // to drop them. Otherwise, and when the user chooses to drop the edits,
    // close() is called.
    void requestClose (std::function<void()> close);
    // The question requestClose is asking, while it is open.
    juce::AlertWindow* getCloseQuestion() { return closeQuestion.get(); }
    // A write to the Kelto has ended: a question whether to stop it has no
    // more point and goes.
    void writeEnded();

    // A MIDI output to the Kelto is open: the ports were found and the output opened.
    bool hasMidiOutput() const { return link->hasOutput(); }

    // The file dialogs of each action, starting where that action's dialog last
    // ended (kept in the settings, so across runs too).
    std::optional<juce::File> chooseFileToOpen (const juce::String& action, const juce::String& title, const juce::String& patterns);
    std::optional<juce::File> chooseFileToSave (const juce::String& action, const juce::String& title,
                                                const juce::File& proposedFile, const juce::String& patterns);
    std::optional<juce::File> chooseDirectory (const juce::String& action, const juce::String& title, const juce::String& patterns);
    std::optional<juce::File> chooseFileOrDirectory (const juce::String& action, const juce::String& title,
                                                     const juce::String& patterns);
    std::optional<juce::File> chooseFileOrDirectory (const juce::String& action, const juce::String& title,
                                                     const juce::String& patterns, const juce::String& okText);
    std::optional<juce::File> chooseFolderToWriteInto (const juce::String& action, const juce::String& title,
                                                       const juce::String& okText);

    // "Save Log…" from the console's menu: the whole console text, as UTF-8, to a
    // file chosen in a save dialog, written safely; the console says where, or why not.
    void saveLog();

    // Files dropped on the window go to the page that takes them: a .hex to the
    // firmware page's Open File, a .syx to Load File, a folder to Restore All
    // (which asks first). One at a time.
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    // The keyboard: every command of the window (gui/KeyCommands) with its keys,
    // heard in this window and in the Patch Library's.
    juce::ApplicationCommandManager& getCommandManager() { return commandManager; }
    juce::ApplicationCommandTarget* getNextCommandTarget() override { return nullptr; }
    void getAllCommands (juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo (juce::CommandID commandID, juce::ApplicationCommandInfo& result) override;
    bool perform (const InvocationInfo& info) override;

    // Brings a page to the front with the keyboard in its first control.
    void showTab (int index);
    // "Keyboard Shortcuts…": every command and its keys, in a window of its own
    // that Escape or Close closes.
    void showShortcuts();
    juce::AlertWindow* getShortcutsWindow() { return shortcutsWindow.get(); }
    // Closes (hides) the Patch Library window. The shortcuts list and the
    // questions close with Escape, as their buttons say.
    void closeLibraryWindow();

    kelto::Seams& getSeams() { return seams; }
    // Where the patches overwritten on the Kelto are backed up (patch/PatchBackup).
    juce::File getBackupRoot() const;
    // Opens the patch archive every transfer records into (with the backups
    // made before it existed) and says in the console what went wrong with it;
    // a failure to record later is said there too, once.
    void startArchive (const juce::File& archiveFile);
    KeltoSettings& getSettings() { return settings; }
    ConsoleView& getConsole() { return *console; }
    juce::Label& getStatusLabel() { return *statusLabel; }
    juce::TabbedComponent& getTabs() { return *tabs; }
    firmwarePage& getFirmwarePage();
    patchPage& getPatchPage() { return *patchPageRef; }
    SquareLookAndFeel& getSquareLookAndFeel() { return lookAndFeel; }

    std::atomic<bool> updateInProgress { false };
    bool midiConnected = false;
    bool keltoInputInUse = false; // the Kelto is there, but the system refused its input to this program
    bool bootloaderPresent = false;

private:
    kelto::Seams seams;
    KeltoSettings settings { seams.settingsFile };
    SquareLookAndFeel lookAndFeel;
    juce::ApplicationCommandManager commandManager;
    std::unique_ptr<juce::TextEditor> shortcutsList; // shown by the window below, which does not own it
    std::unique_ptr<juce::AlertWindow> shortcutsWindow;
    void describeControls();

    std::optional<juce::File> remembered (const juce::String& action, std::optional<juce::File> chosen);
    juce::String deviceStatus, activityText;
    void showStatus();
    void showKeltoChoice();
    patchPage* patchPageRef = nullptr;
    std::unique_ptr<kelto::KeltoLink> link;
    std::unique_ptr<juce::ComboBox> keltoChoice;

    std::unique_ptr<juce::TabbedComponent> tabs;
    std::unique_ptr<juce::Label> statusLabel;
    std::unique_ptr<ConsoleView> console;
    std::unique_ptr<juce::Label> consoleLabel;
    juce::Path separatorPath;
    juce::Rectangle<int> statusBounds;
    std::unique_ptr<juce::AlertWindow> closeQuestion;
    bool closeQuestionStopsAWrite = false;
    void askBeforeClosing (const juce::String& title, const juce::String& question, const juce::String& yes,
                           const juce::String& no, bool stopsAWrite, std::function<void()> onYes);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GUI)
};
