/*
 * Shows the patch archive in a side window with pages for patches, duplicates and bank sets. A
 * list's selection goes to its ArchiveEntryPanel, which sends the chosen entries and a command
 * text to ArchiveView::entryAction; that changes the archive or the library and then reads the
 * lists again. Bank sets have their own model and buttons. One 50 ms timer serves both the delayed
 * search and the progress of an import, which runs on a second thread with its own archive
 * connection. The archive can be absent, so the methods that use it ask archived() first.
 */
#include "gui/patch/ArchiveWindow.h"

#include "gui/AccessibleProgress.h"
#include "gui/GUI.h"
#include "gui/Palette.h"
#include "gui/patch/PatchLibraryWindow.h"
#include "patch/PatchLibrary.h"

namespace
{
// The most entries a search lists: more is for a narrower search.
constexpr int kListed = 1000;

// A time of 0 stands for no time and gives an empty text, not the start of the epoch. Other values
// are shown in local time, to the minute.
juce::String timeText (juce::int64 ms)
{
    return ms == 0 ? juce::String() : juce::Time (ms).formatted ("%Y-%m-%d %H:%M");
}

// Place numbers start at 0; a negative lastPlace means the patch was never at a place and shows as
// "--".
juce::String placeOf (const archive::Entry& e)
{
    return e.lastPlace >= 0 ? kelto::Place::textOf (e.lastPlace) : juce::String ("--");
}

// Title and description are what assistive technology reads for a component, so controls without a
// visible text of their own need them most.
void describe (juce::Component& c, const juce::String& title, const juce::String& description)
{
    c.setTitle (title);
    c.setDescription (description);
}

void colourBox (juce::TextEditor& box)
{
    box.setColour (juce::TextEditor::textColourId, palette::base3);
    box.setColour (juce::TextEditor::backgroundColourId, palette::base02);
    box.setColour (juce::TextEditor::outlineColourId, palette::base01);
    box.setColour (juce::TextEditor::focusedOutlineColourId, palette::cyan);
}

// Trimming comes before the duplicate check, which ignores case and keeps the first spelling:
// "bass, , Lead, BASS" gives "bass" and "Lead". A comma inside double quotes does not split a tag.
// entryAction() parses the joined tags with this function again, so its result must survive a
// second pass.
juce::StringArray tagsFrom (const juce::String& text)
{
    juce::StringArray tags;
    tags.addTokens (text, ",", "\"");
    tags.trim();
    tags.removeEmptyStrings();
    tags.removeDuplicates (true);
    return tags;
}
} // namespace

//==============================================================================
// The table's rows read by their entries, not "Row 3".
class ArchiveEntryList::Table : public juce::TableListBox
{
public:
    // The list is both the table's model and the source of its row names. It owns the table, so
    // the reference stays valid for the table's whole life.
    Table (ArchiveEntryList& o) : juce::TableListBox ({}, &o), owner (o) {}
    juce::String getNameForRow (int row) override { return owner.describeRow (row); }

private:
    ArchiveEntryList& owner;
};

// The same list serves the Patches and the Duplicates page; withGroups adds the column that tells
// which group of duplicates a row belongs to.
ArchiveEntryList::ArchiveEntryList (const juce::String& title, const juce::String& description, bool withGroups)
{
    table = std::make_unique<Table> (*this);
    addAndMakeVisible (*table);
    auto& header = table->getHeader();
    const int flags = juce::TableHeaderComponent::visible | juce::TableHeaderComponent::resizable;
    if (withGroups)
        header.addColumn ("Duplicate", groupColumn, 170, 60, -1, flags);
    // Minimum, width and maximum are all 22, so this column keeps its size; the others pass -1,
    // which sets no maximum.
    header.addColumn ("*", favouriteColumn, 22, 22, 22, juce::TableHeaderComponent::visible);
    header.addColumn ("Name", nameColumn, 150, 60, -1, flags);
    header.addColumn ("Last at", placeColumn, 56, 40, -1, flags);
    header.addColumn ("Last seen", seenColumn, 130, 60, -1, flags);
    header.addColumn ("Seen", countColumn, 44, 30, -1, flags);
    header.addColumn ("Tags", tagsColumn, 140, 40, -1, flags);
    header.addColumn ("Note", noteColumn, 200, 40, -1, flags);
    table->setMultipleSelectionEnabled (true);
    table->setRowHeight (20);
    table->setColour (juce::ListBox::backgroundColourId, palette::base03);
    table->setColour (juce::ListBox::outlineColourId, palette::base01);
    table->setOutlineThickness (1);
    header.setColour (juce::TableHeaderComponent::backgroundColourId, palette::base02);
    header.setColour (juce::TableHeaderComponent::textColourId, palette::base1);
    header.setColour (juce::TableHeaderComponent::outlineColourId, palette::base01);
    describe (*table, title, description);
    table->setWantsKeyboardFocus (true);
}

void ArchiveEntryList::resized() { table->setBounds (getLocalBounds()); }

// Replaces all rows at once. A group text belongs to the entry at the same index, so newGroups is
// either empty or as long as newEntries.
void ArchiveEntryList::setEntries (std::vector<archive::Entry> newEntries, juce::StringArray newGroups)
{
    // The same entries stay selected where they still are.
    std::set<juce::int64> selectedIds;
    // Must happen before the entries are replaced: the selected rows are indexes into the old
    // vector and would name other patches in the new one.
    for (const auto& e : selectedEntries())
        selectedIds.insert (e.id);
    entries = std::move (newEntries);
    groups = std::move (newGroups);
    table->updateContent();
    juce::SparseSet<int> rows;
    for (int row = 0; row < (int) entries.size(); ++row)
        if (selectedIds.count (entries[(size_t) row].id) != 0)
            rows.addRange ({ row, row + 1 });
    // The table is told not to notify, and the callback runs once below instead. It has to run
    // even when the same rows stay selected, because the entries behind them may have new tags,
    // notes or favourite marks.
    table->setSelectedRows (rows, juce::dontSendNotification);
    table->repaint();
    if (onSelectionChanged)
        onSelectionChanged();
}

// Returns copies in row order, so a caller can go on using them after setEntries() has replaced
// the list. Rows past the end of the entries are passed over.
std::vector<archive::Entry> ArchiveEntryList::selectedEntries() const
{
    std::vector<archive::Entry> chosen;
    const auto rows = table->getSelectedRows();
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i] >= 0 && rows[i] < (int) entries.size())
            chosen.push_back (entries[(size_t) rows[i]]);
    return chosen;
}

void ArchiveEntryList::selectRow (int row)
{
    table->selectRow (row);
}

// The text a cell paints. A row out of range gives an empty text, and so does the group column
// when no groups were set, since a StringArray answers an index it does not hold with an empty
// string.
juce::String ArchiveEntryList::cellText (int row, int column) const
{
    if (row < 0 || row >= (int) entries.size())
        return {};
    const auto& e = entries[(size_t) row];
    switch (column)
    {
        case favouriteColumn: return e.favourite ? "*" : "";
        case nameColumn: return e.name;
        case placeColumn: return placeOf (e);
        case seenColumn: return timeText (e.lastSeenMs);
        case countColumn: return juce::String (e.sightings);
        case tagsColumn: return e.tags.joinIntoString (", ");
        case noteColumn: return e.note;
        case groupColumn: return groups[row];
        default: return {};
    }
}

// Puts a whole row into one sentence for a screen reader and leaves out what is empty. A favourite
// named Pad with one tag reads "Pad", then its group if it has one, its last place, "seen 3 times"
// with the last time, "tags warm" and "favourite".
juce::String ArchiveEntryList::describeRow (int row) const
{
    if (row < 0 || row >= (int) entries.size())
        return {};
    const auto& e = entries[(size_t) row];
    juce::String text = e.name.isEmpty() ? juce::String ("(no name)") : e.name;
    if (groups[row].isNotEmpty())
        text << ", " << groups[row];
    text << (e.lastPlace >= 0 ? ", last at " + kelto::Place::textOf (e.lastPlace) : juce::String (", never at a place"));
    text << ", seen " << e.sightings << (e.sightings == 1 ? " time" : " times") << ", last " << timeText (e.lastSeenMs);
    if (! e.tags.isEmpty())
        text << ", tags " << e.tags.joinIntoString (", ");
    if (e.favourite)
        text << ", favourite";
    if (e.note.isNotEmpty())
        text << ", note " << e.note;
    return text;
}

void ArchiveEntryList::paintRowBackground (juce::Graphics& g, int, int, int, bool selected)
{
    g.fillAll (selected ? palette::base01 : palette::base03);
}

void ArchiveEntryList::paintCell (juce::Graphics& g, int row, int column, int width, int height, bool)
{
    g.setColour (column == favouriteColumn ? palette::cyan : palette::base3);
    g.setFont (13.0f);
    // The text starts 4 in and is width - 6 wide, so it ends 2 short of the column's right edge:
    // in a column of 150 it runs from 4 to 148. What does not fit is cut with an ellipsis.
    g.drawText (cellText (row, column), 4, 0, width - 6, height, juce::Justification::centredLeft, true);
}

// Called by the table when the user or selectRow() changes the selection; setEntries() silences
// this path and calls the callback itself.
void ArchiveEntryList::selectedRowsChanged (int)
{
    if (onSelectionChanged)
        onSelectionChanged();
}

//==============================================================================
ArchiveEntryPanel::ArchiveEntryPanel (ArchiveEntryList& l, std::function<void (const std::vector<archive::Entry>&, const juce::String&)> a)
    : list (l), action (std::move (a))
{
    for (auto* label : { &tagsLabel, &noteLabel })
    {
        label->setColour (juce::Label::textColourId, palette::base1);
        label->setAccessible (false); // the boxes carry the titles
        addAndMakeVisible (*label);
    }
    for (auto* box : { &tagsBox, &noteBox })
    {
        colourBox (*box);
        addAndMakeVisible (*box);
    }
    // Return and leaving the box both keep the text. The second of the two normally finds nothing
    // left to do, since the list has been read again by then and the texts are equal.
    tagsBox.onReturnKey = [this] { applyTags(); };
    tagsBox.onFocusLost = [this] { applyTags(); };
    noteBox.onReturnKey = [this] { applyNote(); };
    noteBox.onFocusLost = [this] { applyNote(); };
    favouriteButton.setColour (juce::ToggleButton::textColourId, palette::base3);
    favouriteButton.setColour (juce::ToggleButton::tickColourId, palette::cyan);
    addAndMakeVisible (favouriteButton);
    for (auto* b : { &takeButton, &exportButton, &deleteButton })
    {
        addAndMakeVisible (*b);
        b->addListener (this);
    }
    favouriteButton.addListener (this);
    describe (tagsBox, "Tags", "The selected patch's tags, separated by commas; they stay with its sound when it is moved or renamed (Return keeps them)");
    describe (noteBox, "Note", "A note on the selected patch's sound (Return keeps it)");
    describe (favouriteButton, "Favourite", "Marks the selected patch's sound as a favourite");
    describe (takeButton, "Take into Library",
              "Puts the selected patch at the library's selected place, or each selected patch at the place it was last at, as changes not yet sent");
    describe (exportButton, "Export", "Writes the selected patches as a bank file (.syx) or as a folder of dumps");
    describe (deleteButton, "Delete", "Deletes the selected patches and their history from the archive, after asking");
    // Brings the controls into their state for an empty selection, so nothing is enabled before a
    // patch is chosen.
    selectionChanged();
}

// The rows add up to 24 + 4 + 24 + 6 + 26 = 84, which fits the height of 86 that the pages give
// this panel. A further row needs more height there too.
void ArchiveEntryPanel::resized()
{
    auto area = getLocalBounds();
    auto first = area.removeFromTop (24);
    tagsLabel.setBounds (first.removeFromLeft (40));
    favouriteButton.setBounds (first.removeFromRight (100));
    tagsBox.setBounds (first.reduced (0, 1));
    area.removeFromTop (4);
    auto second = area.removeFromTop (24);
    noteLabel.setBounds (second.removeFromLeft (40));
    noteBox.setBounds (second.reduced (0, 1));
    area.removeFromTop (6);
    auto buttons = area.removeFromTop (26);
    for (auto* b : { &takeButton, &exportButton, &deleteButton })
        b->setBounds (buttons.removeFromLeft (b == &takeButton ? 140 : 96).reduced (2, 0));
}

// Fills the panel from the list's selection. Tags, note and favourite belong to one patch, so they
// are enabled for exactly one selected entry; the buttons take one or more.
void ArchiveEntryPanel::selectionChanged()
{

    const auto chosen = list.selectedEntries();
    const bool one = chosen.size() == 1;
    // The same entry shown again (the list read afresh after a change): what
    // is being typed into a box stays.
    const bool same = one && chosen.front().id == shownId;
    // Remembers whose tags and note the boxes show, with 0 for none or several. applyTags() and
    // applyNote() compare it with the selection before they store anything.
    shownId = one ? chosen.front().id : 0;
    // The text is replaced unless the same entry is shown and the box has the focus. Saving a
    // note, for example, reads the list again, and without this test that would wipe out tags half
    // typed.
    if (! same || ! tagsBox.hasKeyboardFocus (false))
        tagsBox.setText (one ? chosen.front().tags.joinIntoString (", ") : juce::String(), false);
    if (! same || ! noteBox.hasKeyboardFocus (false))
        noteBox.setText (one ? chosen.front().note : juce::String(), false);
    // Without the notification setting, merely showing a favourite would act as a click and send a
    // command to the archive.
    favouriteButton.setToggleState (one && chosen.front().favourite, juce::dontSendNotification);
    for (juce::Component* c : { (juce::Component*) &tagsBox, (juce::Component*) &noteBox, (juce::Component*) &favouriteButton })
        c->setEnabled (one);
    for (auto* b : { &takeButton, &exportButton, &deleteButton })
        b->setEnabled (! chosen.empty());
}

// Stores the typed tags for the entry they were typed for. If the selection has moved on since the
// box was filled, shownId differs and the text is dropped instead of landing on another patch.
void ArchiveEntryPanel::applyTags()
{
    const auto chosen = list.selectedEntries();
    if (shownId == 0 || chosen.size() != 1 || chosen.front().id != shownId)
        return;
    // Compares the parsed tags, not the raw text, so extra spaces or a trailing comma cause no
    // write.
    if (tagsFrom (tagsBox.getText()) != chosen.front().tags)
        action (chosen, "tags:" + tagsFrom (tagsBox.getText()).joinIntoString (","));
}

void ArchiveEntryPanel::applyNote()
{

    const auto chosen = list.selectedEntries();
    if (shownId == 0 || chosen.size() != 1 || chosen.front().id != shownId)
        return;
    // The trimmed text is both compared and sent, so adding blanks at either end changes nothing.
    if (noteBox.getText().trim() != chosen.front().note)
        action (chosen, "note:" + noteBox.getText().trim());
}

void ArchiveEntryPanel::buttonClicked (juce::Button* b)
{
    const auto chosen = list.selectedEntries();
    if (chosen.empty())
        return;
    // The toggle has already switched when the click arrives, so its state is the one the user
    // wants now.
    if (b == &favouriteButton)
        action (chosen, favouriteButton.getToggleState() ? "favourite" : "unfavourite");
    else if (b == &takeButton)
        action (chosen, "take");
    else if (b == &exportButton)
        action (chosen, "export");
    else if (b == &deleteButton)
        action (chosen, "delete");
}

//==============================================================================
class ArchiveView::SetListModel : public juce::ListBoxModel
{
public:
    // Filled directly by ArchiveView::refreshSets(), which must call updateContent() on the list
    // box after changing it.
    std::vector<archive::BankSetInfo> sets;
    std::function<void()> onSelectionChanged;

    int getNumRows() override { return (int) sets.size(); }
    // The row as a screen reader reads it: name, number of places and when the set was kept.
    juce::String getNameForRow (int row) override
    {
        if (row < 0 || row >= (int) sets.size())
            return {};
        const auto& s = sets[(size_t) row];
        return s.name + ", " + juce::String (s.places) + (s.places == 1 ? " place" : " places") + ", kept " + timeText (s.createdMs);
    }
    void paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected) override
    {
        g.fillAll (selected ? palette::base01 : palette::base03);
        if (row < 0 || row >= (int) sets.size())
            return;
        const auto& s = sets[(size_t) row];
        g.setColour (palette::base3);
        g.setFont (13.0f);
        g.drawText (s.name, 6, 0, width / 2, height, juce::Justification::centredLeft, true);
        g.setColour (palette::base1);
        g.drawText (juce::String (s.places) + (s.places == 1 ? " place" : " places") + "   " + timeText (s.createdMs), width / 2, 0,
                    width / 2 - 6, height, juce::Justification::centredRight, true);
    }
    void selectedRowsChanged (int) override
    {
        if (onSelectionChanged)
            onSelectionChanged();
    }
};

// An import on a connection of its own, off the message thread: the window
// stays usable, and the progress window's Cancel stops it between two files.
class ArchiveView::ImportJob : public juce::Thread
{
public:
    // Takes over the connection, so the importing thread shares no archive object with the message
    // thread. Nothing runs until startThread().
    ImportJob (std::unique_ptr<archive::Archive> connection, juce::Array<juce::File> paths)
        : juce::Thread ("Archive import"), archive (std::move (connection)), what (std::move (paths))
    {
    }
    // The thread must have stopped before the members go, because run() uses archive, what and
    // result. The wait ends after ten seconds at the latest.
    ~ImportJob() override
    {
        // Cancel is looked at after each file: this is a moment, not a wait.
        signalThreadShouldExit();
        stopThread (10000);
    }
    void run() override
    {
        // The import calls the first function to learn whether to stop and the second with files
        // done and the total. Both run on this thread, so they touch nothing but the thread's exit
        // flag and the atomics.
        result = archive->importPaths (what, archive::How::imported, [this] { return threadShouldExit(); },
                                       [this] (int d, int t)
                                       {
                                           // total is stored before done, while timerCallback()
                                           // reads done before total. A done above 0 is therefore
                                           // never paired with the initial total of 0.
                                           total = t;
                                           done = d;
                                       });
        // Set last, after result is complete: once the message thread sees it, importEnded() can
        // stop the thread and read result.
        finished = true;
    }

    std::unique_ptr<archive::Archive> archive;
    juce::Array<juce::File> what;
    archive::Archive::Imported result;
    std::atomic<int> done { 0 }, total { 0 };
    std::atomic<bool> finished { false };
};

//==============================================================================
ArchiveView::ArchiveView (GUI& g, PatchLibraryView& l)
    : gui (g),
      library (l),
      entryList ("Archived patches", "Every patch found by the search, newest first; select one to tag it, note it, take it into the library", false),
      entryPanel (entryList, [this] (const std::vector<archive::Entry>& e, const juce::String& what) { entryAction (e, what); }),
      duplicateList ("Duplicates", "Patches that may be one patch twice: the same sound under other names, or one name for other sounds", true),
      duplicatePanel (duplicateList, [this] (const std::vector<archive::Entry>& e, const juce::String& what) { entryAction (e, what); })
{
    setModel = std::make_unique<SetListModel>();
    setList.setModel (setModel.get());
    // Runs for each change of the selected set, including those made by refreshSets() itself.
    setModel->onSelectionChanged = [this]
    {
        const auto name = selectedSetName();
        // Selecting a set offers its name for keeping again. With nothing selected the box is left
        // alone, so a name being typed survives.
        if (name.isNotEmpty())
            setNameBox.setText (name, false);
        // Called for the buttons, which are enabled only while a set is selected.
        refreshSets();
    };

    // The Patches page: the search, the list, what the selection can have done.
    searchLabel.setColour (juce::Label::textColourId, palette::base1);
    searchLabel.setAccessible (false);
    patchesPage.addAndMakeVisible (searchLabel);
    colourBox (searchBox);
    searchBox.setTextToShowWhenEmpty ("name, tag or note", palette::base01);
    searchBox.addListener (this);
    // Searches at once; search() also clears the pending delayed one, so the same text is not
    // looked up twice.
    searchBox.onReturnKey = [this] { search(); };
    patchesPage.addAndMakeVisible (searchBox);
    tagFilter.setTextWhenNothingSelected ("Any tag");
    tagFilter.onChange = [this] { search(); };
    patchesPage.addAndMakeVisible (tagFilter);
    favouritesOnly.setColour (juce::ToggleButton::textColourId, palette::base3);
    favouritesOnly.setColour (juce::ToggleButton::tickColourId, palette::cyan);
    favouritesOnly.onClick = [this] { search(); };
    patchesPage.addAndMakeVisible (favouritesOnly);
    importButton.addListener (this);
    patchesPage.addAndMakeVisible (importButton);
    patchesPage.addAndMakeVisible (entryList);
    patchesPage.addAndMakeVisible (entryPanel);
    // The panel asks the list for its selection itself, so the callback needs to carry no data.
    entryList.onSelectionChanged = [this] { entryPanel.selectionChanged(); };

    // The Duplicates page.
    findDuplicatesButton.addListener (this);
    duplicatesPage.addAndMakeVisible (findDuplicatesButton);
    duplicatesLabel.setColour (juce::Label::textColourId, palette::base1);
    duplicatesPage.addAndMakeVisible (duplicatesLabel);
    duplicatesPage.addAndMakeVisible (duplicateList);
    duplicatesPage.addAndMakeVisible (duplicatePanel);
    duplicateList.onSelectionChanged = [this] { duplicatePanel.selectionChanged(); };

    // The Bank Sets page.
    setList.setRowHeight (22);
    setList.setColour (juce::ListBox::backgroundColourId, palette::base03);
    setList.setColour (juce::ListBox::outlineColourId, palette::base01);
    setList.setOutlineThickness (1);
    setsPage.addAndMakeVisible (setList);
    setNameLabel.setColour (juce::Label::textColourId, palette::base1);
    setNameLabel.setAccessible (false);
    setsPage.addAndMakeVisible (setNameLabel);
    colourBox (setNameBox);
    setNameBox.setTextToShowWhenEmpty ("a name for the set", palette::base01);
    setNameBox.addListener (this);
    setNameBox.onReturnKey = [this] { keepLibraryAsSet(); };
    setsPage.addAndMakeVisible (setNameBox);
    for (auto* b : { &keepLibraryButton, &keepFileButton, &compareSetButton, &sendSetButton, &exportSetButton, &deleteSetButton })
    {
        b->addListener (this);
        setsPage.addAndMakeVisible (*b);
    }

    const auto tabColour = palette::base02;
    // The false leaves the pages with their owner, this view, instead of the tab component. The
    // order matters: showPage() and showStatus() go by these indexes, 0 to 2.
    tabs.addTab ("Patches", tabColour, &patchesPage, false);
    tabs.addTab ("Duplicates", tabColour, &duplicatesPage, false);
    tabs.addTab ("Bank Sets", tabColour, &setsPage, false);
    tabs.setOutline (0);
    tabs.getTabbedButtonBar().getTabButton (0)->setDescription ("Shows every archived patch: search, tags, notes, favourites, import");
    tabs.getTabbedButtonBar().getTabButton (1)->setDescription ("Shows the same sound under other names, and one name for other sounds");
    tabs.getTabbedButtonBar().getTabButton (2)->setDescription ("Shows the whole banks kept under a name, compared with the Kelto and sent as changes");
    addAndMakeVisible (tabs);
    statusLabel.setColour (juce::Label::textColourId, palette::base1);
    addAndMakeVisible (statusLabel);

    describe (searchBox, "Search", "Lists the patches whose name, tags or note hold this text, newest first (Ctrl+F)");
    describe (tagFilter, "Tag", "Lists only the patches with this tag");
    describe (favouritesOnly, "Favourites only", "Lists only favourites");
    describe (importButton, "Import", "Takes .syx files, bank files and folders of them into the archive, each patch once");
    describe (findDuplicatesButton, "Find Duplicates", "Lists the same sound under other names, and one name for other sounds");
    describe (duplicatesLabel, "Duplicates found", "How many groups of duplicates were found");
    describe (setList, "Bank sets", "Whole banks kept under a name");
    describe (setNameBox, "Set name", "The name a set is kept under");
    describe (keepLibraryButton, "Keep Library as Set", "Keeps what the library shows (read from the Kelto, with its changes) as a bank set under the name given");
    describe (keepFileButton, "Keep File as Set", "Keeps a bank file or a folder of dumps as a bank set under the name given");
    describe (compareSetButton, "Compare with Kelto", "Marks in the library the places where the Kelto, as the library has read it, holds something else than the selected set");
    describe (sendSetButton, "Send as Changes", "Takes the selected set into the library as changes not yet sent: Send Changes sends them, after asking");
    describe (exportSetButton, "Export set", "Writes the selected set as a bank file (.syx) or as a folder of dumps");
    describe (deleteSetButton, "Delete set", "Deletes the selected set after asking; its patches stay in the archive");
    describe (statusLabel, "Archive status", "How many patches the archive holds and how much disk it takes");

    // Counted up before use, so the order starts at 1; JUCE treats 0 as no explicit order. Each
    // page starts again at 1, and a new control has to be put into its page's list at the place
    // where Tab should reach it.
    int order = 0;
    for (juce::Component* c : std::initializer_list<juce::Component*> { &searchBox, &tagFilter, &favouritesOnly, &importButton, &entryList.getTable(),
                                                                         &entryPanel.getTagsBox(), &entryPanel.getFavouriteButton(),
                                                                         &entryPanel.getNoteBox(), &entryPanel.getTakeButton(),
                                                                         &entryPanel.getExportButton(), &entryPanel.getDeleteButton() })
        c->setExplicitFocusOrder (++order);
    order = 0;
    for (juce::Component* c : std::initializer_list<juce::Component*> { &findDuplicatesButton, &duplicateList.getTable(), &duplicatePanel.getTagsBox(),
                                                                         &duplicatePanel.getFavouriteButton(), &duplicatePanel.getNoteBox(),
                                                                         &duplicatePanel.getTakeButton(), &duplicatePanel.getExportButton(),
                                                                         &duplicatePanel.getDeleteButton() })
        c->setExplicitFocusOrder (++order);
    order = 0;
    for (juce::Component* c : std::initializer_list<juce::Component*> { &setList, &setNameBox, &keepLibraryButton, &keepFileButton,
                                                                         &compareSetButton, &sendSetButton, &exportSetButton, &deleteSetButton })
        c->setExplicitFocusOrder (++order);
    // The tabs in the window's one Tab order, each shown by Enter, as the main window's.
    auto& bar = tabs.getTabbedButtonBar();
    // As a focus container the bar would keep its buttons out of the surrounding Tab order.
    bar.setFocusContainerType (juce::Component::FocusContainerType::none);
    for (int i = 0; i < bar.getNumTabs(); ++i)
    {
        bar.getTabButton (i)->setWantsKeyboardFocus (true);
        bar.getTabButton (i)->setTitle (bar.getTabNames()[i]);
    }
    tabs.setTitle ("Archive pages");
    tabs.setDescription ("Patches, Duplicates and Bank Sets; Ctrl+Tab changes pages");
    // Passes key presses in this view to the program's command mappings, which is how its
    // shortcuts also work in this window.
    addKeyListener (gui.getCommandManager().getKeyMappings());

    // Each layout cuts strips off the edges and gives the rest to the list, so the order of the
    // cuts sets the positions. In a row 900 wide, 50 + 100 + 130 + 150 = 430 go to the fixed parts
    // and the search box gets 470.
    patchesPage.layout = [this] (juce::Rectangle<int> a)
    {
        auto row = a.removeFromTop (26);
        searchLabel.setBounds (row.removeFromLeft (50));
        importButton.setBounds (row.removeFromRight (100).reduced (2, 0));
        favouritesOnly.setBounds (row.removeFromRight (130));
        tagFilter.setBounds (row.removeFromRight (150).reduced (4, 1));
        searchBox.setBounds (row.reduced (0, 1));
        a.removeFromTop (6);
        entryPanel.setBounds (a.removeFromBottom (86));
        a.removeFromBottom (6);
        entryList.setBounds (a);
    };
    duplicatesPage.layout = [this] (juce::Rectangle<int> a)
    {
        auto row = a.removeFromTop (26);
        findDuplicatesButton.setBounds (row.removeFromLeft (140).reduced (2, 0));
        duplicatesLabel.setBounds (row.withTrimmedLeft (8));
        a.removeFromTop (6);
        duplicatePanel.setBounds (a.removeFromBottom (86));
        a.removeFromBottom (6);
        duplicateList.setBounds (a);
    };
    // Works from the bottom up: the set buttons first, then the row with the name, then the list
    // in what remains.
    setsPage.layout = [this] (juce::Rectangle<int> a)
    {
        auto buttons = a.removeFromBottom (26);
        for (auto* b : { &compareSetButton, &sendSetButton, &exportSetButton, &deleteSetButton })
            b->setBounds (buttons.removeFromLeft (b == &compareSetButton ? 150 : 130).reduced (2, 0));
        a.removeFromBottom (6);
        auto nameRow = a.removeFromBottom (26);
        setNameLabel.setBounds (nameRow.removeFromLeft (50));
        keepFileButton.setBounds (nameRow.removeFromRight (150).reduced (2, 0));
        keepLibraryButton.setBounds (nameRow.removeFromRight (160).reduced (2, 0));
        setNameBox.setBounds (nameRow.reduced (0, 1));
        a.removeFromBottom (6);
        setList.setBounds (a);
    };

    // Comes after the three layouts are assigned, so that the first sizing already finds them.
    setSize (940, 620);
    // Last, since it fills and enables controls that all have to be set up by now.
    refresh();
}

// The timer stops first so that it cannot look at an import being taken down. Dropping the job
// waits for its thread, and the list box lets go of its model before the model is destroyed.
ArchiveView::~ArchiveView()
{
    stopTimer();
    importJob = nullptr;
    setList.setModel (nullptr);
}

void ArchiveView::paint (juce::Graphics& g) { g.fillAll (palette::base03); }

void ArchiveView::resized()
{
    auto area = getLocalBounds().reduced (8);
    statusLabel.setBounds (area.removeFromBottom (22));
    area.removeFromBottom (4);
    tabs.setBounds (area);
}

// Asked for anew at each use and not stored, because the answer can be null and may differ from
// one call to the next.
archive::Archive* ArchiveView::archived() { return archive::recorder::current(); }

// Takes any index and wraps it round: with three pages, 3 gives page 0 and -1 gives ((-1 % 3) + 3)
// % 3 = 2. Callers can therefore pass the current index plus or minus one.
void ArchiveView::showPage (int index)
{
    const int count = tabs.getNumTabs();
    tabs.setCurrentTabIndex (((index % count) + count) % count);
    // In the order of the tabs: the control that gets the focus on each page. A new page needs an
    // entry here, or the index runs past the end.
    juce::Component* first[] = { &searchBox, &findDuplicatesButton, &setList };
    if (auto* c = first[tabs.getCurrentTabIndex()]; c->isShowing() && c->isEnabled())
        c->grabKeyboardFocus();
}

void ArchiveView::log (const juce::String& text) { gui.logToConsole (text); }

// Brings the whole view in line with the archive, open or not. Without one, the patch list is
// emptied and the controls are disabled; a later call with an open archive enables them again.
void ArchiveView::refresh()
{
    const bool open = archived() != nullptr;
    for (juce::Component* c : std::initializer_list<juce::Component*> { &tabs, &searchBox, &tagFilter, &favouritesOnly, &importButton })
        c->setEnabled (open);
    if (! open)
    {
        entryList.setEntries ({});
        statusLabel.setText ("The patch archive is not open (the console says why): patches are not archived; backups are still written as files.",
                             juce::dontSendNotification);
        return;
    }
    // Before search(), which reads the tag filter that this call rebuilds.
    refreshTags();
    search();
    refreshSets();
    updateStats();
}

// Rebuilds the tag choices and keeps the chosen one by its text, as the ids are handed out anew
// each time. Id 1 is "Any tag" and real tags start at 2, so an id above 1 means that a tag is
// chosen. No step notifies, because a notification would start a search.
void ArchiveView::refreshTags()
{
    auto* a = archived();
    if (a == nullptr)
        return;
    const auto chosen = tagFilter.getSelectedId() > 1 ? tagFilter.getText() : juce::String();
    tagFilter.clear (juce::dontSendNotification);
    tagFilter.addItem ("Any tag", 1);
    int id = 2;
    for (const auto& t : a->allTags())
        tagFilter.addItem (t, id++);
    for (int i = 0; i < tagFilter.getNumItems(); ++i)
        if (chosen.isNotEmpty() && tagFilter.getItemText (i).equalsIgnoreCase (chosen))
            tagFilter.setSelectedItemIndex (i, juce::dontSendNotification);
    // No item is selected if the filter had no tag before or its tag no longer exists; both end at
    // "Any tag".
    if (tagFilter.getSelectedId() == 0)
        tagFilter.setSelectedId (1, juce::dontSendNotification);
}

// Lists what fits the text, tag and favourite filter. It also cancels a delayed search still
// pending, since this one already uses the current text.
void ArchiveView::search()
{
    searchDueMs = 0;
    auto* a = archived();
    if (a == nullptr)
        return;
    archive::Query q;
    q.text = lastSearch = searchBox.getText();
    q.tag = tagFilter.getSelectedId() > 1 ? tagFilter.getText() : juce::String();
    q.favouritesOnly = favouritesOnly.getToggleState();
    // Asks for one more than is listed to learn whether there are more without counting them. If
    // 1001 come back, 1000 are listed and the status says so; if exactly 1000 come back, that is
    // all of them.
    q.limit = kListed + 1;
    auto found = a->find (q);
    const bool more = (int) found.size() > kListed;
    if (more)
        found.resize ((size_t) kListed);
    // Taken before the entries are moved into the list, after which found can no longer be relied
    // on for its size.
    const auto count = (int) found.size();
    entryList.setEntries (std::move (found));
    foundText = more ? "the newest " + juce::String (kListed) + " found are listed (a longer text finds fewer)"
                     : juce::String (count) + (count == 1 ? " found" : " found");
    showStatus();
}

void ArchiveView::updateStats()
{
    auto* a = archived();
    if (a == nullptr)
        return;
    // Counted when the archive may have changed, not at every search: a count
    // reads a whole index.
    const auto s = a->stats();
    statsText = juce::String (s.patches) + (s.patches == 1 ? " patch, " : " patches, ") + juce::String (s.sightings) + " sightings, "
                + juce::String (s.bankSets) + (s.bankSets == 1 ? " bank set; " : " bank sets; ") + juce::File::descriptionOfSizeInBytes (s.fileBytes)
                + " on disk";
    // The free part is mentioned only when there is some.
    if (s.freeBytes > 0)
        statsText << " (" << juce::File::descriptionOfSizeInBytes (s.freeBytes) << " of it free for new patches)";
    statsText << " in " << a->getFile().getFileName();
    statusLabel.setTooltip (a->getFile().getFullPathName());
    showStatus();
}

// The number found belongs to the search, so it is put before the totals only on the Patches page.
// Both texts are kept in fields, so either can change without working out the other again.
void ArchiveView::showStatus()
{
    if (archived() == nullptr)
        return;
    statusLabel.setText (foundText.isNotEmpty() && tabs.getCurrentTabIndex() == 0 ? foundText + ". " + statsText : statsText,
                         juce::dontSendNotification);
}

// Runs a delayed search when it is due and follows a running import. Without an import the timer
// stops itself as soon as no search is pending; textEditorTextChanged() and importPaths() start it
// again.
void ArchiveView::timerCallback()
{
    if (searchDueMs > 0 && juce::Time::getMillisecondCounterHiRes() >= searchDueMs)
        search();
    if (importJob == nullptr)
    {
        if (searchDueMs == 0)
            stopTimer();
        return;
    }
    const int done = importJob->done, total = importJob->total;
    // The progress bar reads this field by reference, so assigning it is enough. Until the number
    // of files is known the share stays at 0, which also avoids dividing by zero.
    progress = total > 0 ? (double) done / total : 0.0;
    const auto text = juce::String (done) + " of " + juce::String (total) + " files";
    if (progressBar != nullptr)
        progressBar->setTextToDisplay (text);
    if (progressWindow != nullptr)
        accessibleProgress::describe (*progressWindow, text);
    // Last, because it destroys the job and the progress window used above.
    if (importJob->finished)
        importEnded();
}

void ArchiveView::textEditorTextChanged (juce::TextEditor& e)
{
    // The set name box reports here too, but its changes start nothing.
    if (&e == &searchBox)
    {
        // A moment after the last key, not at every key.
        searchDueMs = juce::Time::getMillisecondCounterHiRes() + 150;
        // Each key moves the time on: keys at 0 and 100 ms give one search due at 250 ms, run at
        // the next tick. During an import the timer already runs at the same interval and is
        // shared.
        if (! isTimerRunning())
            startTimer (50);
    }
}

void ArchiveView::buttonClicked (juce::Button* b)
{
    if (b == &importButton)
        importFiles();
    else if (b == &findDuplicatesButton)
        findDuplicates();
    else if (b == &keepLibraryButton)
        keepLibraryAsSet();
    else if (b == &keepFileButton)
        keepFileAsSet();
    else if (b == &compareSetButton)
        compareSetWithKelto();
    else if (b == &sendSetButton)
        sendSetAsChanges();
    else if (b == &exportSetButton)
        exportSet();
    else if (b == &deleteSetButton)
        deleteSet();
}

// Flattens the groups into rows, with one label per row so that the two lists stay in step.
void ArchiveView::findDuplicates()
{
    auto* a = archived();
    if (a == nullptr)
        return;
    std::vector<archive::Entry> rows;
    juce::StringArray groups;
    int sameSound = 0, sameName = 0;
    for (const auto& g : a->duplicates (kListed))
    {
        const bool sound = g.kind == archive::DuplicateGroup::Kind::sameSound;
        // Counted before the label is made, so numbering starts at 1 within each kind. The second
        // group of one sound with three entries is labelled "same sound, 3 names (2)", which keeps
        // neighbouring groups of equal size apart.
        ++(sound ? sameSound : sameName);
        const auto label = sound ? "same sound, " + juce::String ((int) g.entries.size()) + " names (" + juce::String (sameSound) + ")"
                                 : "same name, " + juce::String ((int) g.entries.size()) + " sounds (" + juce::String (sameName) + ")";
        for (const auto& e : g.entries)
        {
            rows.push_back (e);
            groups.add (label);
        }
    }
    duplicateList.setEntries (std::move (rows), groups);
    duplicatesLabel.setText (sameSound + sameName == 0 ? juce::String ("No duplicates: no sound under two names, no name for two sounds.")
                                                       : juce::String (sameSound) + " sounds under other names, " + juce::String (sameName)
                                                             + " names for other sounds.",
                             juce::dontSendNotification);
}

// Carries out a command from either panel. Tags, note and favourite apply to the first entry, as
// the panel allows them for a single selection; the other commands take all entries. The entries
// must be the caller's own copies, because the lists are replaced before this returns.
void ArchiveView::entryAction (const std::vector<archive::Entry>& entries, const juce::String& what)
{
    auto* a = archived();
    if (a == nullptr || entries.empty())
        return;
    const auto& first = entries.front();
    juce::Result r = juce::Result::ok();
    if (what.startsWith ("tags:"))
        r = a->setTags (first.id, tagsFrom (what.fromFirstOccurrenceOf (":", false, false)));
    else if (what.startsWith ("note:"))
        r = a->setNote (first.id, what.fromFirstOccurrenceOf (":", false, false));
    else if (what == "favourite" || what == "unfavourite")
        r = a->setFavourite (first.id, what == "favourite");
    else if (what == "take")
    {
        // Taking and exporting leave the archive as it is, so both return without reading the
        // lists again.
        takeIntoLibrary (entries);
        return;
    }
    else if (what == "export")
    {
        const auto chosen = gui.getSeams().dialogs.chooseFileToSave ("Export as a bank file (.syx) or a folder of dumps (no extension)...",
                                                                     juce::File::getCurrentWorkingDirectory().getChildFile ("Archive export.syx"),
                                                                     "*.syx");
        if (! chosen.has_value())
            return;
        // The entries carry their dumps, so the export works from them and needs nothing more from
        // the archive.
        const auto done = archive::exportEntries (entries, *chosen);
        log (done.result.failed() ? "Error: " + done.result.getErrorMessage() + ".\n\n" : done.text + "\n\n");
        return;
    }
    else if (what == "delete")
    {
        // All entries are checked before anything is asked or deleted. One patch held by a bank
        // set stops the whole deletion, so a set cannot lose a patch and a selection is not
        // deleted by halves.
        for (const auto& e : entries)
            if (const auto sets = a->setsHolding (e.id); ! sets.isEmpty())
            {
                log ("Not deleted: " + e.name + " is kept in the bank set" + (sets.size() == 1 ? " \"" : "s \"") + sets.joinIntoString ("\", \"")
                     + "\". Delete " + (sets.size() == 1 ? "that set" : "those sets") + " first.\n\n");
                return;
            }
        juce::String list;
        int sightings = 0;
        for (const auto& e : entries)
        {
            list << "\n" << placeOf (e) << "  " << e.name << "  (seen " << e.sightings << (e.sightings == 1 ? " time)" : " times)");
            sightings += e.sightings;
        }
        const auto count = (int) entries.size();
        const auto question = "Delete " + juce::String (count) + (count == 1 ? " patch" : " patches") + " and " + juce::String (sightings)
                              + " sightings of " + (count == 1 ? "it" : "them")
                              + " from the patch archive? This cannot be undone; files and the Kelto are not touched." + list;
        if (! gui.getSeams().dialogs.confirm ("Delete from the Patch Archive", question, "Delete"))
        {
            log ("Nothing was deleted from the patch archive.\n\n");
            return;
        }
        std::vector<juce::int64> ids;
        for (const auto& e : entries)
            ids.push_back (e.id);
        // The ids go in one call, so there is a single result for the whole selection.
        r = a->remove (ids);
        if (r.wasOk())
            log ("Deleted " + juce::String (count) + (count == 1 ? " patch" : " patches") + " and their history from the patch archive.\n\n");
    }
    // After a failure the lists are still read again, which puts back what the archive really
    // holds.
    if (r.failed())
        log ("The patch archive could not keep it: " + r.getErrorMessage() + ".\n\n");
    // The lists show what the archive holds now.
    refreshTags();
    search();
    // Repeated only when duplicates are listed already; otherwise saving a tag would start a
    // search nobody asked for.
    if (! duplicateList.getEntries().empty())
        findDuplicates();
    refreshSets();
    if (what == "delete")
        updateStats();
}

// Collects the patches by place and hands them to the library as unsent changes. Each check comes
// before the library is touched, so a refusal leaves it as it was.
void ArchiveView::takeIntoLibrary (const std::vector<archive::Entry>& entries)
{
    if (library.isBusy())
    {
        log ("The library is busy reading or sending: nothing was taken.\n\n");
        return;
    }
    // One patch goes to the place selected in the library; several go each to
    // the place it was last at.
    std::map<int, juce::MemoryBlock> dumps;
    // With one patch and place 12 selected, the dump is readdressed and goes to 12, wherever it
    // was last. A negative value means no place is selected, and then even a single patch goes to
    // its last place.
    const int target = library.getGrid().current();
    if (entries.size() == 1 && target >= 0)
        dumps[target] = PatchLibrary::readdressed (entries.front().dump, target);
    else
        for (const auto& e : entries)
        {
            if (e.lastPlace < 0)
            {
                log (e.name + " has never been at a place of the Kelto: select a place in the library and take it alone.\n\n");
                return;
            }
            // The map holds one dump per place, so without this test the second patch would
            // silently replace the first.
            if (dumps.count (e.lastPlace) != 0)
            {
                log ("Two of these patches were last at " + kelto::Place::textOf (e.lastPlace) + ": take them one at a time, each onto a place selected in the library.\n\n");
                return;
            }
            dumps[e.lastPlace] = e.dump;
        }
    std::vector<int> places;
    juce::StringArray names;
    // A map is walked in ascending order of its keys, so places and names come out sorted by
    // place, not in the order of the selection.
    for (const auto& [place, dump] : dumps)
    {
        places.push_back (place);
        names.add (kelto::Place::textOf (place) + " " + PatchLibrary::nameOf (dump));
    }
    // The grid shows the new dumps only after the refresh that follows.
    library.getLibrary().take (dumps, places);
    library.refresh();
    library.say ("Took " + juce::String ((int) dumps.size()) + ((int) dumps.size() == 1 ? " patch" : " patches")
                 + " from the archive as changes not yet sent: " + names.joinIntoString (", ")
                 + ". Send Changes sends them (it asks first).\n\n");
    showLibrary();
}

void ArchiveView::showLibrary()
{
    // Does nothing when the library view is not inside such a window. The false brings the window
    // forward without giving it the keyboard focus.
    if (auto* w = library.findParentComponentOfClass<PatchLibraryWindow>())
        w->toFront (false);
}

//==============================================================================
void ArchiveView::importFiles()
{
    if (importJob != nullptr || archived() == nullptr)
        return;
    const auto chosen = gui.chooseFileOrDirectory ("archiveImport", "Import into the patch archive (.syx files, bank files, or a folder of them)...",
                                                   "*.syx", "Import");
    if (chosen.has_value())
        importPaths ({ *chosen });
}

// Starts one import at a time: a running one makes this return without a word. The job, the
// progress window and the timer set up here are all taken down in importEnded().
void ArchiveView::importPaths (const juce::Array<juce::File>& paths)
{
    auto* a = archived();
    if (importJob != nullptr || a == nullptr)
        return;
    // A second connection lets the import write on its own thread while this view keeps using the
    // first one.
    auto connection = a->another();
    if (connection == nullptr)
    {
        log ("The patch archive cannot be opened a second time for the import: nothing was imported.\n\n");
        return;
    }
    juce::StringArray names;
    for (const auto& p : paths)
        names.add (p.getFullPathName());
    log ("Importing " + names.joinIntoString (", ") + " into the patch archive...\n");
    importJob = std::make_unique<ImportJob> (std::move (connection), paths);

    // Set back before the bar is made, because the bar keeps a reference to this field and would
    // otherwise begin at the end of the previous import.
    progress = 0.0;
    progressWindow = std::make_unique<juce::AlertWindow> ("Import", "Importing into the patch archive...", juce::MessageBoxIconType::NoIcon);
    progressBar = std::make_unique<juce::ProgressBar> (progress);
    progressBar->setSize (300, 22);
    progressWindow->addCustomComponent (progressBar.get());
    // Escape does the same as the button. Its 0 is the value the callback below takes for a
    // cancel, so importEnded() closes the window with 1.
    progressWindow->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    accessibleProgress::describe (*progressWindow, "Importing into the patch archive...");
    // The callback can come after the view has gone; the safe pointer is null by then.
    juce::Component::SafePointer<ArchiveView> self (this);
    progressWindow->enterModalState (true, juce::ModalCallbackFunction::create ([self] (int result)
    {
        if (self != nullptr && result == 0)
            self->cancelImport();
    }));
    importButton.setEnabled (false);
    // The window and the progress field are ready before the thread starts, and the timer that
    // watches it follows.
    importJob->startThread();
    startTimer (50);
}

// Only asks the thread to stop. The job stays until the timer sees it finished, so a cancelled
// import reports what it had taken in the same way as a complete one.
void ArchiveView::cancelImport()
{
    if (importJob != nullptr)
        importJob->signalThreadShouldExit();
}

// Takes down the import and reports it, on the message thread. The job is moved into a local, so
// importJob is null at once and a new import may start, while the result stays readable to the end
// of this function.
void ArchiveView::importEnded()
{
    if (importJob == nullptr)
        return;
    // The finished flag is the last thing run() sets, so this wait is for the thread's final
    // moment.
    importJob->stopThread (1000);
    const auto done = std::move (importJob);
    if (progressWindow != nullptr)
    {
        // After a cancel the window has already left its modal state. Otherwise 1 ends it, which
        // the callback does not take for a cancel.
        if (progressWindow->isCurrentlyModal())
            progressWindow->exitModalState (1);
        progressWindow->setVisible (false);
        progressWindow = nullptr;
    }
    // After the window, which shows the bar as a custom component without owning it.
    progressBar = nullptr;
    importButton.setEnabled (true);
    juce::String text = done->result.summary() + "\n";
    for (const auto& refused : done->result.refused)
        text << "Not imported: " << refused << "\n";
    if (done->result.result.failed())
        text << "The patch archive could not take them: " << done->result.result.getErrorMessage()
             << ". What came before that is kept.\n";
    log (text + "\n");
    // An import can bring new patches into the list and change the totals, so both are read again.
    refreshTags();
    search();
    updateStats();
}

//==============================================================================
juce::String ArchiveView::selectedSetName() const
{
    // The row is -1 when nothing is selected, which gives an empty name; the callers take that as
    // no set.
    const int row = setList.getSelectedRow();
    return row >= 0 && row < (int) setModel->sets.size() ? setModel->sets[(size_t) row].name : juce::String();
}

// Ignores case, and leaves the selection alone when no name matches. It looks at the rows on show,
// so a new set needs refreshSets() first.
void ArchiveView::selectSet (const juce::String& name)
{
    for (int row = 0; row < (int) setModel->sets.size(); ++row)
        if (setModel->sets[(size_t) row].name.equalsIgnoreCase (name))
            setList.selectRow (row);
}

// Reads the sets and sets the buttons to match. It also runs from the list's selection callback,
// so it has to be able to call itself through the selection changes it makes.
void ArchiveView::refreshSets()
{
    auto* a = archived();
    // Kept before the rows are replaced, as the selected row number may mean another set
    // afterwards.
    const auto selected = selectedSetName();
    if (a != nullptr)
    {
        auto sets = a->bankSets();
        // The sizes are compared first, because std::equal with three iterators would read past
        // the end of a shorter second list. An unchanged list is not touched, which is also what
        // ends the nested calls: the model already holds the new sets when the selection below
        // calls back here.
        const bool changed = sets.size() != setModel->sets.size()
                             || ! std::equal (sets.begin(), sets.end(), setModel->sets.begin(),
                                              [] (const auto& x, const auto& y) { return x.id == y.id && x.places == y.places; });
        if (changed)
        {
            setModel->sets = std::move (sets);
            setList.updateContent();
            setList.deselectAllRows();
            for (int row = 0; row < (int) setModel->sets.size(); ++row)
                if (setModel->sets[(size_t) row].name == selected)
                    setList.selectRow (row);
            setList.repaint();
        }
    }
    // Asked again, since the set selected before may no longer exist.
    const bool one = selectedSetName().isNotEmpty();
    for (auto* b : { &compareSetButton, &sendSetButton, &exportSetButton, &deleteSetButton })
        b->setEnabled (one && a != nullptr);
    keepLibraryButton.setEnabled (a != nullptr);
    keepFileButton.setEnabled (a != nullptr);
    showStatus();
}

// Keeps the library's present contents under the name in the box. Selecting a set fills that box,
// so keeping under a selected set's name leads to the question in keepSet() whether to replace it.
void ArchiveView::keepLibraryAsSet()
{
    auto* a = archived();
    if (a == nullptr)
        return;
    const auto name = setNameBox.getText().trim();
    if (name.isEmpty())
    {
        log ("A bank set needs a name: type one into Name first.\n\n");
        setNameBox.grabKeyboardFocus();
        return;
    }
    auto& lib = library.getLibrary();
    // What the library shows: read from the Kelto, or changed and not sent yet.
    const auto dumps = lib.contents();
    if (dumps.empty())
    {
        log ("Nothing to keep: the library has read nothing from the Kelto yet (Read All).\n\n");
        return;
    }
    if (! keepSet (name, dumps, {}, "what the library shows now"))
        return;
    int unsent = 0;
    // Counts the dumps that differ from what was read, for the message alone; they are kept in the
    // set like the others. With 60 dumps and 3 of them changed, it says that 3 are not sent to the
    // Kelto.
    for (const auto& [place, dump] : dumps)
        unsent += lib.getState (place) == PatchLibrary::State::changed ? 1 : 0;
    log ("Kept " + juce::String ((int) dumps.size()) + " places as the bank set \"" + name + "\""
         + (unsent == 0 ? juce::String (".") : ", as the library shows them: " + juce::String (unsent) + " of them changes not sent to the Kelto.")
         + (dumps.size() < (size_t) PatchLibrary::kPlaces ? " The places not read are not in it." : "") + "\n\n");
}

void ArchiveView::keepFileAsSet()
{
    auto* a = archived();
    if (a == nullptr)
        return;
    const auto chosen = gui.chooseFileOrDirectory ("archiveSet", "Keep a bank file or a folder of dumps as a bank set...", "*.syx", "Keep as Set");
    if (! chosen.has_value())
        return;
    // The file is read and checked before the name matters, so an unreadable one leaves the sets
    // and the name box as they were.
    const auto read = bankFile::loadAny (*chosen);
    if (! read.ok())
    {
        log (read.error.trim() + " Nothing was kept.\n\n");
        return;
    }
    auto name = setNameBox.getText().trim();
    if (name.isEmpty())
        name = chosen->getFileNameWithoutExtension();
    if (keepSet (name, read.dumps, *chosen, chosen->getFileName()))
        log ("Kept " + juce::String ((int) read.dumps.size()) + " places of " + chosen->getFileName() + " as the bank set \"" + name + "\".\n\n");
}

// The common end of both ways to keep a set; true means that it was stored. The callers have made
// sure that the archive is open, and they write the success message, while refusals and failures
// are reported here.
bool ArchiveView::keepSet (const juce::String& name, const std::map<int, juce::MemoryBlock>& dumps, const juce::File& from, const juce::String& what)
{
    auto* a = archived();
    const bool exists = a->bankSet (name).has_value();
    if (exists && ! gui.getSeams().dialogs.confirm ("Replace the bank set?", "A bank set named \"" + name + "\" is kept already. Replace it with " + what + "?", "Replace"))
    {
        log ("The bank set \"" + name + "\" was kept as it was.\n\n");
        return false;
    }
    // exists is true at this point only if the user has agreed to the replacement.
    if (const auto r = a->saveBankSet (name, dumps, exists, from); r.failed())
    {
        log ("Not kept: " + r.getErrorMessage() + ".\n\n");
        return false;
    }
    setNameBox.setText (name, false);
    // The order counts: the list must hold the new set before selectSet() can find its row.
    refreshSets();
    selectSet (name);
    updateStats();
    return true;
}

// The list holds only names and counts, so the dumps are read from the archive here, by name.
// Empty when the archive is not open or no set is selected.
std::optional<archive::BankSet> ArchiveView::selectedSet()
{
    auto* a = archived();
    const auto name = selectedSetName();
    return a == nullptr || name.isEmpty() ? std::nullopt : a->bankSet (name);
}

void ArchiveView::compareSetWithKelto()
{
    const auto set = selectedSet();
    if (! set.has_value())
        return;
    // Changes nothing in the set or the archive; the library view marks the differences and is
    // then brought to the front.
    library.compareWith (set->dumps, "the bank set \"" + set->info.name + "\"");
    showLibrary();
}

// Puts the selected set into the library without sending it. All its places go in at once, and the
// library's own states then tell which of them differ.
void ArchiveView::sendSetAsChanges()
{
    const auto set = selectedSet();
    if (! set.has_value())
        return;
    if (library.isBusy())
    {
        log ("The library is busy reading or sending: nothing was taken.\n\n");
        return;
    }
    std::vector<int> places;
    for (const auto& [place, dump] : set->dumps)
        places.push_back (place);
    auto& lib = library.getLibrary();
    lib.take (set->dumps, places);
    // Places that already hold the set's patch are no change.
    int changes = 0;
    // Has to come after take(), which sets the states. If a set has 64 places and 60 already hold
    // the same patch, the message says 4 of 64.
    for (int place : places)
        changes += lib.getState (place) == PatchLibrary::State::changed ? 1 : 0;
    library.refresh();
    library.say ("Took the bank set \"" + set->info.name + "\" into the library: " + juce::String (changes) + " of its "
                 + juce::String ((int) places.size()) + " places are changes not yet sent. Send Changes sends them (it asks first, backs up what they "
                 "overwrite and reads each back).\n\n");
    showLibrary();
}

void ArchiveView::exportSet()
{
    const auto set = selectedSet();
    if (! set.has_value())
        return;
    // A set's name may hold characters that a file name cannot, such as a slash, so the suggested
    // name is made legal first: "A/B" is offered as "AB.syx".
    const auto chosen = gui.getSeams().dialogs.chooseFileToSave ("Export the bank set as a bank file (.syx) or a folder of dumps (no extension)...",
                                                                 juce::File::getCurrentWorkingDirectory().getChildFile (juce::File::createLegalFileName (set->info.name) + ".syx"),
                                                                 "*.syx");
    if (! chosen.has_value())
        return;
    // The set was read before the dialog opened, so what is written is what was selected when the
    // export began.
    const auto r = bankFile::saveAny (*chosen, set->dumps);
    log (r.failed() ? "Error: " + r.getErrorMessage() + ".\n\n"
                    : "Wrote the bank set \"" + set->info.name + "\", " + juce::String ((int) set->dumps.size()) + " patches, to " + chosen->getFullPathName() + "\n\n");
}

void ArchiveView::deleteSet()
{
    auto* a = archived();
    // A copy, so the messages can still name the set after its row has gone.
    const auto name = selectedSetName();
    if (a == nullptr || name.isEmpty())
        return;
    if (! gui.getSeams().dialogs.confirm ("Delete the bank set?", "Delete the bank set \"" + name + "\"? Its patches stay in the archive.", "Delete"))
    {
        log ("The bank set \"" + name + "\" was not deleted.\n\n");
        return;
    }
    if (const auto r = a->removeBankSet (name); r.failed())
        log ("Not deleted: " + r.getErrorMessage() + ".\n\n");
    else
        log ("Deleted the bank set \"" + name + "\"; its patches stay in the archive.\n\n");
    // The deleted set drops out of the list and the selection with it, which disables the set
    // buttons. After a failure the list stays as it is.
    refreshSets();
    updateStats();
}

//==============================================================================
ArchiveWindow::ArchiveWindow (GUI& owner, PatchLibraryView& library) : SideWindow ("Patch Archive", owner)
{
    view = new ArchiveView (owner, library);
    // The window takes ownership of the view, so view is only for access and must not be deleted.
    // The true makes the window take its size from the content, which the view has set to 940 by
    // 620.
    setContentOwned (view, true);
    setResizeLimits (600, 400, 4000, 4000);
}
