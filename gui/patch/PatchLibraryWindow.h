#pragma once

#include "link/Jobs.h"
#include "patch/LibraryExchange.h"
#include "patch/PatchBackup.h"
#include "patch/PatchLibrary.h"

#include "gui/RunningWrite.h"
#include "gui/SideWindow.h"
#include "platform/SleepInhibitor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <optional>
#include <set>

class GUI;
class ArchiveWindow;

// The 384 places as a grid of names, bank by bank: what was read from the
// Kelto, the edits waiting to be sent, and a backup opened beside them.
class PatchLibraryGrid : public juce::Component
{
public:
    static constexpr int kCellWidth = 150;
    static constexpr int kCellHeight = 18;

    explicit PatchLibraryGrid (PatchLibrary& library);
    ~PatchLibraryGrid() override;

    void paint (juce::Graphics& g) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void mouseDoubleClick (const juce::MouseEvent& e) override;
    bool keyPressed (const juce::KeyPress& key) override;

    // The place under a point, or -1.
    int placeAt (juce::Point<int> p) const;
    juce::Rectangle<int> cellBounds (int place) const;

    juce::String filter;                 // places whose name does not contain it are dimmed
    std::set<int> marked;                // differ from the backup opened beside
    std::set<int> selected;
    int dragSource = -1, dragOver = -1;
    int clipboard = -1;                  // place copied or cut with the keyboard or menu
    bool clipboardIsCut = false;

    // Called for every edit the grid makes (move, copy, rename) and for
    // requests the grid cannot serve itself.
    std::function<void (const juce::String& why)> onRefused;
    std::function<void()> onEdited;
    std::function<void (int place)> onRenameRequested;
    std::function<void (int place)> onHistoryRequested;

    void dropOnto (int from, int to, bool copy);
    void showMenu (int place);
    void paste (int target);

    // The place the keyboard acts on (the first selected), or -1.
    int current() const { return selected.empty() ? -1 : *selected.begin(); }
    // Selects one place and shows it, as the arrow keys do.
    void select (int place);
    // The selected place to the clipboard, to paste a copy or (cut) to move it.
    void takeSelected (bool cut);
    // Drops the selected place's edit that was not sent.
    void discardSelected();

    // How a screen reader reads a place: "A07 Pluck 1, changed, not sent".
    juce::String describePlace (int place) const;
    // The grid as a table of 64 rows (slots) by 6 columns (banks); each cell has
    // a handler of its own, so that assistive technology can read and select it.
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;
    juce::Component& getCell (int place);

private:
    class Cell;
    std::vector<std::unique_ptr<Cell>> cells;
    void selectionChanged();
    PatchLibrary& library;
    int anchor = -1;
    const juce::Font font { juce::Font::getDefaultMonospacedFontName(), 13.0f, juce::Font::plain };
    // Each cell's text laid out once for as long as it stays the same. The
    // renderer keeps the 128 texts it drew last, fewer than the grid's 384, so
    // through it every paint would lay out every cell again.
    struct LaidOutText
    {
        juce::String text;
        juce::GlyphArrangement glyphs;
    };
    std::vector<LaidOutText> laidOut;
};

class PatchLibraryView : public juce::Component, private juce::Button::Listener, private juce::TextEditor::Listener
{
public:
    explicit PatchLibraryView (GUI& owner);
    ~PatchLibraryView() override;

    void resized() override;
    void paint (juce::Graphics& g) override;

    // A System Exclusive message no job took: a late answer to a read or send
    // of the library's that has ended is taken here (it is what the Kelto
    // holds there); true when it was.
    bool handleSysex (const juce::MemoryBlock& block, double arrivedMs);

    void readAll();
    // Shows the confirmation (nothing happens before it is answered).
    void sendChanges();
    void undoLastSend();
    void compareWithBackup();
    void takeSelected();
    void saveLibrary();

    // The buttons, the status line and the grid after the library changed.
    // The buttons and the status line; the grid too unless only those changed.
    void refresh (bool gridChanged = true);
    // A store on the Kelto made elsewhere (the patch page's Send to Synth or
    // Restore All): what came back as sent is what the Kelto holds; what did
    // not is no longer known. Also refreshes the undo button.
    void keltoStored (const PatchRestore* stored);
    // A request from elsewhere (Load from Synth) now waits for its answer:
    // no late answer of the library's is expected any more.
    void forgetLateAnswers() { lateUntil.clear(); }
    // Opens the backups folder in the system's file manager.
    void showBackups();
    // Answers the confirmation open now, as its buttons do.
    void answerConfirmation (bool send);
    void beginRename (int place);
    // The place's versions in the patch archive, newest first (date, name, how
    // it came, the one the Kelto holds now marked), to take one as a change
    // not yet sent: it goes out with Send Changes, asked, backed up and read
    // back as every change is.
    void showHistory (int place);
    // Answers the history open now, as its buttons do: the version chosen in
    // its list, or none.
    void answerHistory (bool take);
    juce::AlertWindow* getHistoryWindow() { return historyWindow.get(); }
    juce::ComboBox* getHistoryList() { return historyWindow != nullptr ? historyWindow->getComboBoxComponent ("versions") : nullptr; }

    // The patch archive's window (gui/patch/ArchiveWindow), made when first
    // asked for, and shown.
    ArchiveWindow& openArchive();
    ArchiveWindow* getArchiveWindow() { return archiveWindow.get(); }
    juce::TextButton& getArchiveButton() { return archiveButton; }
    // Dumps from elsewhere (a bank set of the archive) beside the Kelto's
    // memory, as Compare... opens a backup: the places that differ are marked
    // and Take Selected takes them. Says how many differ; returns that.
    int compareWith (std::map<int, juce::MemoryBlock> other, const juce::String& what);
    // Writes to the console.
    void say (const juce::String& text) { log (text); }

    PatchLibrary& getLibrary() { return library; }
    PatchLibraryGrid& getGrid() { return grid; }
    juce::Viewport& getViewport() { return viewport; }
    juce::AlertWindow* getConfirmation() { return confirmation.get(); }
    juce::AlertWindow* getProgressWindow() { return progressWindow.get(); }
    juce::TextEditor& getFilterBox() { return filterBox; }
    juce::TextEditor* getRenameBox() { return renameBox.get(); }
    juce::TextButton& getReadAllButton() { return readAllButton; }
    juce::TextButton& getSendButton() { return sendButton; }
    juce::TextButton& getUndoButton() { return undoButton; }
    juce::TextButton& getBackupsButton() { return backupsButton; }
    juce::TextButton& getSaveButton() { return saveButton; }
    bool isBusy() const { return reader != nullptr || sender != nullptr || recheck != nullptr; }
    // Send Changes or Undo Last Send while it writes to the Kelto: closing the
    // window asks before it stops it (GUI::requestClose).
    std::optional<RunningWrite> runningWrite();
    // The last Send Changes or Undo, kept after it ended.
    const PatchSend* getLastSend() const { return lastSend != nullptr ? &lastSend->sender : nullptr; }
    // The backup folder of what Undo Last Send puts back, if anything.
    juce::File getUndoFolder() const;
    // The backup opened beside the Kelto's memory.
    const std::map<int, juce::MemoryBlock>& getBackup() const { return backup; }

    // Where backups go, and the undo record: the GUI's backup folder unless set.
    juce::File backupRoot;
    PatchRestore::Options sendOptions;

private:
    void buttonClicked (juce::Button*) override;
    void textEditorTextChanged (juce::TextEditor&) override;
    void startSend (std::map<int, juce::MemoryBlock> dumps, bool isUndo);
    void confirmAfterReading();
    // Places whose answers may still come after the job that asked ended.
    void expectLateAnswers (const std::vector<int>& places);
    // What came back as sent is the Kelto's now; what did not is unknown.
    void takeOutcomes (const PatchRestore& r);
    void showProgress (const juce::String& title, std::function<void()> onCancel);
    void closeProgress();
    void log (const juce::String& text);

    GUI& gui;
    PatchLibrary library;
    PatchLibraryGrid grid { library };
    juce::Viewport viewport;
    juce::TextButton readAllButton { "Read All" }, sendButton { "Send Changes" }, undoButton { "Undo Last Send" },
        compareButton { "Compare..." }, takeButton { "Take Selected" }, saveButton { "Save..." }, backupsButton { "Backups..." };
    juce::Label filterLabel { {}, "Filter" };
    juce::TextEditor filterBox;
    juce::Label statusLabel;
    std::unique_ptr<juce::TextEditor> renameBox;
    int renaming = -1;

    std::unique_ptr<kelto::ReadJob> reader;
    std::unique_ptr<kelto::ReadJob> recheck; // Send Changes reading the places again before it asks
    std::unique_ptr<kelto::SendJob> sender, lastSend;
    std::unique_ptr<kelto::SleepInhibitor::Hold> sendAwake; // while sender runs
    bool sendIsUndo = false;
    std::vector<int> sendPlaces;     // the places of the send under way
    std::map<int, double> lateUntil; // place -> until when (ms counter) a late answer is expected
    std::map<int, juce::MemoryBlock> backup;
    double progress = 0.0;
    // The progress window's bar, which also shows the count while Read All runs:
    // it repaints itself alone, where a new message would lay the whole window
    // out again. It outlives the window that shows it.
    std::unique_ptr<juce::ProgressBar> progressBar;
    std::unique_ptr<juce::AlertWindow> confirmation, progressWindow, historyWindow;
    int historyPlace = -1;
    std::vector<juce::int64> historyEntries; // the list's entries, in its order
    bool progressHasMessage = false;
    juce::Component::SafePointer<juce::Component> focusBeforeProgress;
    juce::TextButton archiveButton { "Patch Archive..." };
    // Last: it refers to the library, and goes first.
    std::unique_ptr<ArchiveWindow> archiveWindow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchLibraryView)
};

class PatchLibraryWindow : public SideWindow
{
public:
    explicit PatchLibraryWindow (GUI& owner);
    PatchLibraryView& getView() { return *view; }

private:
    PatchLibraryView* view;
};
