#pragma once

#include "archive/PatchArchive.h"
#include "gui/SideWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class GUI;
class PatchLibraryView;

// Archive entries as a table, one row an entry: favourite, name, last place,
// last seen, how often, tags and note (and, for duplicates, which group).
class ArchiveEntryList : public juce::Component, private juce::TableListBoxModel
{
public:
    enum Column
    {
        favouriteColumn = 1,
        nameColumn,
        placeColumn,
        seenColumn,
        countColumn,
        tagsColumn,
        noteColumn,
        groupColumn
    };

    // The title a screen reader gives the table.
    ArchiveEntryList (const juce::String& title, const juce::String& description, bool withGroups);

    // The rows, with the group each is in when the list shows groups.
    void setEntries (std::vector<archive::Entry> entries, juce::StringArray groups = {});
    const std::vector<archive::Entry>& getEntries() const { return entries; }
    std::vector<archive::Entry> selectedEntries() const;
    void selectRow (int row);
    juce::TableListBox& getTable() { return *table; }

    // How a screen reader reads a row: "Bass 1, last at A07, seen 3 times,
    // last 2026-12-18 14:05, tags keeper, favourite, note ...".
    juce::String describeRow (int row) const;

    std::function<void()> onSelectionChanged;

    void resized() override;

private:
    class Table;
    int getNumRows() override { return (int) entries.size(); }
    void paintRowBackground (juce::Graphics&, int row, int width, int height, bool selected) override;
    void paintCell (juce::Graphics&, int row, int column, int width, int height, bool selected) override;
    void selectedRowsChanged (int) override;
    juce::String cellText (int row, int column) const;

    std::unique_ptr<juce::TableListBox> table;
    std::vector<archive::Entry> entries;
    juce::StringArray groups;
};

// What the selected entries of a list can have done to them: their sound's
// tags, note and favourite (kept on the sound, so they follow the patch when
// it is moved or renamed), taken into the library as changes not yet sent,
// exported, or deleted after a question.
class ArchiveEntryPanel : public juce::Component, private juce::Button::Listener
{
public:
    ArchiveEntryPanel (ArchiveEntryList& list, std::function<void (const std::vector<archive::Entry>&, const juce::String&)> action);

    // Shows the selected entry's tags, note and favourite.
    void selectionChanged();
    void resized() override;

    juce::TextEditor& getTagsBox() { return tagsBox; }
    juce::TextEditor& getNoteBox() { return noteBox; }
    juce::ToggleButton& getFavouriteButton() { return favouriteButton; }
    juce::TextButton& getTakeButton() { return takeButton; }
    juce::TextButton& getExportButton() { return exportButton; }
    juce::TextButton& getDeleteButton() { return deleteButton; }

    // Keeps what the boxes say on the selected entry's sound (Return in a box
    // does it too; leaving the box as well).
    void applyTags();
    void applyNote();

private:
    void buttonClicked (juce::Button*) override;
    ArchiveEntryList& list;
    std::function<void (const std::vector<archive::Entry>&, const juce::String&)> action;
    juce::Label tagsLabel { {}, "Tags" }, noteLabel { {}, "Note" };
    juce::TextEditor tagsBox, noteBox;
    juce::ToggleButton favouriteButton { "Favourite" };
    juce::TextButton takeButton { "Take into Library" }, exportButton { "Export..." }, deleteButton { "Delete..." };
    juce::int64 shownId = 0;
};

// The patch archive in a window of its own, opened from the Patch Library:
// every patch the program has seen, searchable by name, tag and note; the
// duplicates; whole banks kept as named sets, compared with what the library
// has read of the Kelto and taken into it as changes not yet sent, which
// Send Changes sends (asked, backed up, read back). Imports run on a thread
// of their own with progress and Cancel; exports are written safely.
class ArchiveView : public juce::Component, private juce::Timer, private juce::Button::Listener, private juce::TextEditor::Listener
{
public:
    ArchiveView (GUI& gui, PatchLibraryView& library);
    ~ArchiveView() override;

    void resized() override;
    void paint (juce::Graphics& g) override;

    // The lists again from the archive (after it changed elsewhere).
    void refresh();
    // Searches now, as typing in the box does a moment later.
    void search();
    // The text the list was last searched for.
    const juce::String& getLastSearch() const { return lastSearch; }
    void findDuplicates();

    // Asks for files or a folder and imports them on a thread of its own.
    void importFiles();
    void importPaths (const juce::Array<juce::File>& paths);
    bool isImporting() const { return importJob != nullptr; }
    // As the progress window's Cancel does.
    void cancelImport();

    // The selected bank set, or the one named.
    void keepLibraryAsSet();
    void keepFileAsSet();
    void compareSetWithKelto();
    void sendSetAsChanges();
    void exportSet();
    void deleteSet();
    juce::String selectedSetName() const;
    void selectSet (const juce::String& name);

    juce::TabbedComponent& getTabs() { return tabs; }
    // Brings a page to the front (wrapping round) with the keyboard in its first control.
    void showPage (int index);
    juce::TextEditor& getSearchBox() { return searchBox; }
    juce::ComboBox& getTagFilter() { return tagFilter; }
    juce::ToggleButton& getFavouritesOnly() { return favouritesOnly; }
    juce::TextButton& getImportButton() { return importButton; }
    ArchiveEntryList& getEntryList() { return entryList; }
    ArchiveEntryPanel& getEntryPanel() { return entryPanel; }
    ArchiveEntryList& getDuplicateList() { return duplicateList; }
    ArchiveEntryPanel& getDuplicatePanel() { return duplicatePanel; }
    juce::TextButton& getFindDuplicatesButton() { return findDuplicatesButton; }
    juce::ListBox& getSetList() { return setList; }
    juce::TextEditor& getSetNameBox() { return setNameBox; }
    juce::TextButton& getKeepLibraryButton() { return keepLibraryButton; }
    juce::TextButton& getKeepFileButton() { return keepFileButton; }
    juce::TextButton& getCompareSetButton() { return compareSetButton; }
    juce::TextButton& getSendSetButton() { return sendSetButton; }
    juce::TextButton& getExportSetButton() { return exportSetButton; }
    juce::TextButton& getDeleteSetButton() { return deleteSetButton; }
    juce::Label& getStatusLabel() { return statusLabel; }
    juce::AlertWindow* getProgressWindow() { return progressWindow.get(); }

    // Does what a panel's button asks on the entries: "take", "export", "delete",
    // or keeps tags, note or favourite ("tags", "note", "favourite").
    void entryAction (const std::vector<archive::Entry>& entries, const juce::String& what);

private:
    class SetListModel;
    class ImportJob;

    void timerCallback() override;
    void buttonClicked (juce::Button*) override;
    void textEditorTextChanged (juce::TextEditor&) override;
    // The status line: what the search found, then the archive's counts and size.
    void showStatus();
    void updateStats();
    void refreshTags();
    void refreshSets();
    void importEnded();
    std::optional<archive::BankSet> selectedSet();
    // Keeps the dumps as the set `name`, after asking when that name is in use
    // (`what` names what would replace it); said in the console either way.
    bool keepSet (const juce::String& name, const std::map<int, juce::MemoryBlock>& dumps, const juce::File& from, const juce::String& what);
    void log (const juce::String& text);
    archive::Archive* archived();
    // The Patch Library's window brought forward (compared or changed there).
    void showLibrary();
    void takeIntoLibrary (const std::vector<archive::Entry>& entries);

    // A tab's page, laid out by its owner whenever the tab gives it a size.
    struct Page : juce::Component
    {
        std::function<void (juce::Rectangle<int>)> layout;
        void resized() override
        {
            if (layout)
                layout (getLocalBounds().reduced (8));
        }
    };

    GUI& gui;
    PatchLibraryView& library;
    // Before the tabs, which refer to them until they go.
    Page patchesPage, duplicatesPage, setsPage;
    juce::TabbedComponent tabs { juce::TabbedButtonBar::TabsAtTop };

    juce::Label searchLabel { {}, "Search" };
    juce::TextEditor searchBox;
    juce::ComboBox tagFilter;
    juce::ToggleButton favouritesOnly { "Favourites only" };
    juce::TextButton importButton { "Import..." };
    ArchiveEntryList entryList;
    ArchiveEntryPanel entryPanel;
    juce::String foundText, statsText, lastSearch;

    juce::TextButton findDuplicatesButton { "Find Duplicates" };
    juce::Label duplicatesLabel;
    ArchiveEntryList duplicateList;
    ArchiveEntryPanel duplicatePanel;

    std::unique_ptr<SetListModel> setModel;
    juce::ListBox setList;
    juce::Label setNameLabel { {}, "Name" };
    juce::TextEditor setNameBox;
    juce::TextButton keepLibraryButton { "Keep Library as Set" }, keepFileButton { "Keep File as Set..." },
        compareSetButton { "Compare with Kelto" }, sendSetButton { "Send as Changes" }, exportSetButton { "Export..." },
        deleteSetButton { "Delete..." };

    juce::Label statusLabel;

    std::unique_ptr<ImportJob> importJob;
    double progress = 0.0;
    std::unique_ptr<juce::ProgressBar> progressBar;
    std::unique_ptr<juce::AlertWindow> progressWindow;
    double searchDueMs = 0; // when the text typed is searched for; 0: nothing waits

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ArchiveView)
};

class ArchiveWindow : public SideWindow
{
public:
    ArchiveWindow (GUI& gui, PatchLibraryView& library);
    ArchiveView& getView() { return *view; }

private:
    ArchiveView* view;
};
