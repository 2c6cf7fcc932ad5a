#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <deque>
#include <functional>
#include <vector>

// The console: a read-only log that only ever grows at its end. It keeps the
// text as lines and lays out and paints only the rows that are in view, so
// adding a line costs the same however long the log already is (a TextEditor
// lays out its whole text again on each insert). Text wraps at word bounds to
// the width; the user can select with the mouse, copy (Ctrl+C or the pop-up
// menu) and scroll; new text scrolls the view to the end.
//
// Colours come from the TextEditor colour ids (text, background, highlight,
// outline), set on this component or on the look and feel.
class ConsoleView : public juce::Component,
                    private juce::ScrollBar::Listener
{
public:
    explicit ConsoleView (const juce::String& componentName = {});
    ~ConsoleView() override;

    // Adds text at the end, whatever is selected or where the view stands.
    void append (const juce::String& text);
    void setText (const juce::String& text);
    void clear();

    juce::String getText() const;
    int getTotalNumChars() const;
    juce::String getTextInRange (juce::Range<int> range) const;

    // Character indices into getText(); start <= end.
    juce::Range<int> getSelection() const;
    void setSelection (juce::Range<int> range);
    juce::String getSelectedText() const { return getTextInRange (getSelection()); }
    void selectAll();
    void copy() const; // the selection to the system clipboard

    // The console never takes typed text.
    bool isReadOnly() const noexcept { return true; }

    void setFont (const juce::Font& newFont);
    const juce::Font& getFont() const noexcept { return font; }

    // Rows after wrapping, the first one shown and how many fit.
    int getNumRows() const;
    int getFirstVisibleRow() const noexcept { return firstRow; }
    int getNumVisibleRows() const;
    void scrollToRow (int row);

    // The character under a point in this component's coordinates.
    int indexAt (juce::Point<int> position) const;

    void paint (juce::Graphics& g) override;
    void paintOverChildren (juce::Graphics& g) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void mouseDoubleClick (const juce::MouseEvent& e) override;
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    bool keyPressed (const juce::KeyPress& key) override;

    // The pop-up menu: Copy, Select All and, when onSaveLog is set, "Save Log…",
    // which calls it. makeMenu builds it as it stands; menuItemChosen does what
    // the chosen item says.
    enum MenuItem { copyItem = 1, selectAllItem, saveLogItem, shortcutsItem };
    std::function<void()> onSaveLog;
    // "Keyboard Shortcuts…" in the menu, when set.
    std::function<void()> onShowShortcuts;
    // The keys the menu shows beside "Save Log…" and "Keyboard Shortcuts…".
    juce::String saveLogKey, shortcutsKey;
    // The window's own items, added after the console's (zoom, palette, journal).
    std::function<void (juce::PopupMenu&)> addWindowItems;
    juce::PopupMenu makeMenu();
    void menuItemChosen (int result);

    // Assistive technology reads the whole log through a text interface (read
    // only, with the selection). Each result of an operation is announced when
    // its entry ends: every entry of the log ends with a blank line, each step
    // before it with one line end, so an entry is an operation's steps and its
    // outcome ("Updating...Complete.", an error and its reason, a summary). The
    // announcement goes through `announce`, by default the framework's
    // postAnnouncement.
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;
    std::function<void (const juce::String& text, juce::AccessibilityHandler::AnnouncementPriority)> announce;
    // An entry as it is announced: its lines as one; a failure is urgent.
    static juce::String spoken (const juce::String& entry, bool& urgent);
    // Adds text that is not announced: each item of a long job's stream (its
    // summary is), so that a Dump All is not 384 announcements.
    void appendQuietly (const juce::String& text);
    // Ends the entry written so far and announces it, for a result whose text
    // ends with one line end only.
    void endEntry();

    // Where the text starts inside the component, as in the framework's text editor.
    static constexpr int kBorder = 1, kLeftIndent = 4, kTopIndent = 4;

private:
    void appendText (const juce::String& text, bool announceResult);
    void finishEntry (bool announceIt);
    void scrollBarMoved (juce::ScrollBar*, double newRangeStart) override;

    int charsPerRow() const;
    int textWidth() const;
    float rowHeight() const;
    // Start offsets of the rows a line wraps into (at least one: 0).
    void wrapLine (const juce::String& line, int perRow, std::vector<int>& starts) const;
    int countRows (const juce::String& line, int perRow) const;
    void rewrapAll();
    void rewrapFrom (size_t line);
    int lineOfRow (int row) const;
    int lineOfIndex (int index) const;
    void updateScrollBar();
    void showMenu();

    juce::Font font;
    // Deques, not vectors: growing one never moves what it holds, so no append
    // pays for copying the whole log to a bigger block.
    std::deque<juce::String> lines { juce::String() }; // never empty; no '\n' in any
    std::deque<int> lineStartIndex { 0 };              // the character index where each line starts
    std::deque<int> lineFirstRow { 0 };                // the first row of each line
    int totalRows = 1;
    int wrappedFor = -1;                                // charsPerRow the rows were counted for

    int entryStart = 0;                                 // where the entry being written began
    int firstRow = 0;
    int anchor = 0, caret = 0;                          // the selection: from anchor to caret
    bool dragging = false;

    juce::ScrollBar scrollBar { true };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ConsoleView)
};
