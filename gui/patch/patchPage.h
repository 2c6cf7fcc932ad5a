#pragma once

#include "link/Jobs.h"
#include "patch/LibraryExchange.h"
#include "patch/PatchBackup.h"
#include "patch/PatchDumpAll.h"
#include "patch/PatchRestore.h"
#include "patch/patchData.h"

#include "gui/RunningWrite.h"
#include "platform/SleepInhibitor.h"

class PatchLibraryWindow;

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <optional>
#include <utility>

class GUI;

// The "Patch Manager" tab: fetch, edit, send, load and save patches.
class patchPage : public juce::Component,
                  public juce::TextEditor::Listener,
                  public juce::Button::Listener
{
public:
    explicit patchPage (GUI& owner);
    ~patchPage() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    void textEditorTextChanged (juce::TextEditor& editor) override;
    // Enter in Bank or Slot loads that patch from the Kelto.
    void textEditorReturnKeyPressed (juce::TextEditor& editor) override;
    void textEditorEscapeKeyPressed (juce::TextEditor&) override {}
    void textEditorFocusLost (juce::TextEditor&) override {}

    void buttonClicked (juce::Button* button) override;
    void buttonStateChanged (juce::Button*) override {}

    // One complete incoming System Exclusive message, F0 through F7, that no
    // job running on the link took, and when it came in
    // (Time::getMillisecondCounterHiRes); without that, now. A late answer to
    // a read or send that has ended is its own and is not shown; any other
    // dump, such as one the Kelto's front panel sent, is shown and named,
    // ready to be saved, and never written into a folder on its own.
    void handleSysex (juce::MemoryBlock block, double arrivedMs);
    void handleSysex (juce::MemoryBlock block)
    {
        handleSysex (std::move (block), juce::Time::getMillisecondCounterHiRes());
    }

    void logToConsole (juce::String text);

    // What incoming dumps are for.
    enum RequestMode
    {
        singleRequest = 0, // show the patch
        allRequest = 1     // write each patch to a file: only while Dump All runs
    };

    int getRequestMode() const { return dumpAllRun != nullptr && dumpAllRun->dump.isRunning() ? allRequest : singleRequest; }
    const patchData& getPatch() const { return patch; }

    juce::TextButton& getLoadFileButton() { return *loadFileButton; }
    juce::TextButton& getLoadFromSynthButton() { return *loadFromSynthButton; }
    juce::TextButton& getSendToSynthButton() { return *sendToSynthButton; }
    juce::TextButton& getSaveFileButton() { return *saveFileButton; }
    juce::TextButton& getDumpAllButton() { return *getAllButton; }
    juce::TextButton& getRestoreAllButton() { return *restoreAllButton; }
    juce::TextButton& getLibraryButton() { return *libraryButton; }
    // The Patch Library window, made and shown the first time it is asked for.
    PatchLibraryWindow& openLibrary();
    PatchLibraryWindow* getLibraryWindow() { return libraryWindow.get(); }
    // The restore under way or last run, if any.
    const PatchRestore* getRestore() const { return restore != nullptr ? &restore->restore : nullptr; }
    // The restore's progress window while it is open.
    juce::AlertWindow* getRestoreWindow() { return restoreWindow.get(); }
    // What the next "Restore All" runs with.
    PatchRestore::Options& getRestoreOptions() { return restoreOptions; }
    // Whether Restore All reads, asks and backs up before it sends (the
    // command line's --no-backup is false). Tests of the send alone turn it off.
    bool restoreBacksUp = true;
    // "Send to Synth" is under way: reading the place's patch, asking, backing
    // it up or sending.
    bool isSending() const { return sending != nullptr; }
    // The Dump All under way or last run, if any, and what the next one runs with.
    const PatchDumpAll* getDumpAll() const { return dumpAllRun != nullptr ? &dumpAllRun->dump : nullptr; }
    PatchDumpAll::Options& getDumpAllOptions() { return dumpAllOptions; }

    // A restore is under way.
    bool isRestoring() const;
    // The write to the Kelto this page runs now (Restore All, Send to Synth),
    // if any: closing the window asks before it stops it (GUI::requestClose).
    std::optional<RunningWrite> runningWrite();

    // What the progress window says now.
    const juce::String& getRestoreMessage() const { return restoreMessage; }
    // Dumps written to files since "Dump All" was last pressed.
    int getDumpsWritten() const { return dumpsWritten; }
    juce::TextEditor& getBankBox() { return *patchBankBox; }
    juce::TextEditor& getSlotBox() { return *patchSlotBox; }
    juce::TextEditor& getNameBox() { return *patchNameBox; }

    // Load File with the file already chosen (a dropped one).
    void loadFile (const juce::File& file);
    // Restore All from a folder or bank file already chosen (a dropped one, or
    // from the dialog): what the places hold is read first, the question says
    // how many places it overwrites and how many of them differ, and what they
    // held is backed up before anything is sent.
    void restoreFrom (const juce::File& folder, bool askFirst = true);
    // Restore All is reading the places or writing their backup.
    bool isPreparingRestore() const { return restoreReader != nullptr || restoreBackup != nullptr; }
    juce::AlertWindow* getPrepareWindow() { return prepareWindow.get(); }
    // Every store the program made on the Kelto, from any page, reaches the
    // library's view (when it has been opened), and so does the undo record.
    void tellLibrary (const PatchRestore* stored);

private:
    void loadFile();
    void loadFromSynth();
    void fetchEnded();
    void sendToSynth();
    void sendFinished();
    void saveFile();
    void dumpAll();
    void restoreAll();
    void restoreReadDone();
    void restoreBackedUp (const patchBackup::Made& made);
    void startRestore();
    void showPrepareWindow (const juce::String& title, const juce::String& text);
    void closePrepareWindow();
    void recordUndo (const juce::File& backupFolder, std::map<int, juce::MemoryBlock> overwritten);
    void showRestoreProgress (int index);
    void restoreFinished();

    void showPatch();
    void setSendAndSaveEnabled (bool enabled);
    // The bank index and slot the boxes name, or nothing (said in the console)
    // when they do not name a place the Kelto has.
    std::optional<std::pair<int, int>> placeInBoxes();
    void reportNameAsStored();

    GUI& gui;
    patchData patch;

    std::unique_ptr<juce::TextButton> loadFileButton;
    std::unique_ptr<juce::TextButton> loadFromSynthButton;
    std::unique_ptr<juce::TextButton> sendToSynthButton;
    std::unique_ptr<juce::TextButton> saveFileButton;
    std::unique_ptr<juce::Label> bankLabel;
    std::unique_ptr<juce::Label> slotLabel;
    std::unique_ptr<juce::Label> nameLabel;
    std::unique_ptr<juce::TextEditor> patchNameBox;
    std::unique_ptr<juce::TextEditor> patchBankBox;
    std::unique_ptr<juce::TextEditor> patchSlotBox;
    std::unique_ptr<juce::TextButton> getAllButton;
    std::unique_ptr<juce::TextButton> restoreAllButton;
    std::unique_ptr<juce::TextButton> libraryButton;
    std::unique_ptr<PatchLibraryWindow> libraryWindow;

    int dumpsWritten = 0;
    // "Load from Synth", while it waits for its answer and after.
    std::unique_ptr<kelto::FetchJob> fetching;
    PatchRestore::Options restoreOptions;
    std::unique_ptr<kelto::RestoreJob> restore;
    std::unique_ptr<juce::AlertWindow> restoreWindow;
    // Restore All before it sends: the plan, the places read, their backup.
    std::unique_ptr<PatchRestore::Plan> restorePlan;
    juce::File restoreSource;
    std::unique_ptr<kelto::ReadJob> restoreReader;
    std::unique_ptr<patchBackup::BackgroundSave> restoreBackup;
    std::map<int, juce::MemoryBlock> restoreOld;
    juce::File restoreBackupFolder;
    bool restoreCancelled = false;
    // Places whose answers to a read that ended may still come, and until
    // when (ms counter): they are the Kelto's patches, nobody's to show.
    std::map<int, double> lateUntil;
    std::unique_ptr<juce::AlertWindow> prepareWindow;
    double prepareProgress = 0.0;
    std::unique_ptr<kelto::SendJob> sending; // Send to Synth, while it runs
    bool sendingLineOpen = false;       // "Sending..." ends the console's last line
    juce::String sendingWhat;           // "A07 Pluck 1": what it sends, for the journal
    PatchDumpAll::Options dumpAllOptions;
    std::unique_ptr<kelto::DumpAllJob> dumpAllRun;
    // The computer is kept awake while a restore or a Dump All runs.
    std::unique_ptr<kelto::SleepInhibitor::Hold> restoreAwake, dumpAllAwake;
    double restoreProgress = 0.0; // read by the window's progress bar
    juce::String restoreMessage;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (patchPage)
};
