/*
 * Shows a growing log in a monospaced font, with scrolling, selection, a menu and spoken
 * announcements. Text is kept as lines without their line ends, beside two tables with one entry
 * per line: lineStartIndex gives a line's first character index, lineFirstRow its first wrapped
 * row. appendText extends the lines and rewrapFrom then updates the rows; paint and indexAt wrap
 * again only the lines they need. An index counts one for each line end, and the selection,
 * getTextInRange and the accessibility interface all use it. There must be at least one line, even
 * when the log is empty.
 */
#include "gui/ConsoleView.h"

#include <algorithm>
#include <cmath>

ConsoleView::ConsoleView (const juce::String& componentName) : juce::Component (componentName),
                                                                 font (juce::Font::getDefaultMonospacedFontName(), 15.0f, juce::Font::plain)
{
    setWantsKeyboardFocus (true);
    setMouseCursor (juce::MouseCursor::IBeamCursor);
    // Held as a function so that it can be replaced; finishEntry also accepts a null one, which
    // silences the console.
    announce = [] (const juce::String& text, juce::AccessibilityHandler::AnnouncementPriority priority)
    {
        juce::AccessibilityHandler::postAnnouncement (text, priority);
    };
    scrollBar.setAutoHide (true);
    scrollBar.addListener (this);
    // Added without being made visible: with auto-hide on, the bar shows itself once there are
    // more rows than fit.
    addChildComponent (scrollBar);
}

ConsoleView::~ConsoleView()
{
    scrollBar.removeListener (this);
}

//==============================================================================
void ConsoleView::append (const juce::String& text)
{
    appendText (text, true);
}

void ConsoleView::appendQuietly (const juce::String& text)
{
    appendText (text, false);
}

void ConsoleView::appendText (const juce::String& text, bool announceResult)
{
    if (text.isEmpty())
        return;

    // The last line is still open and takes the first piece of the new text, so wrapping restarts
    // there and not at the first new line. Appending "c\nd" to the single line "ab" gives "abc"
    // and "d", with start indices 0 and 4.
    const auto firstChanged = lines.size() - 1;
    auto p = text.getCharPointer();
    for (;;)
    {
        const auto start = p;
        while (! p.isEmpty() && *p != '\n')
            ++p;
        lines.back() += juce::String (start, p);
        if (p.isEmpty())
            break;
        ++p; // the line end
        // Must run before emplace_back, while lines.back() is still the line just finished. The 1
        // stands for its line end, which is not stored.
        lineStartIndex.push_back (lineStartIndex.back() + lines.back().length() + 1);
        lines.emplace_back();
    }

    rewrapFrom (firstChanged);

    // Follow the end, as a log does; not while the user is dragging out a selection.
    if (! dragging)
        firstRow = std::max (0, totalRows - getNumVisibleRows());
    updateScrollBar();
    repaint();

    // There may be no handler, for instance while the console is not in a window.
    if (auto* handler = getAccessibilityHandler())
        handler->notifyAccessibilityEvent (juce::AccessibilityEvent::textChanged);

    // An entry ends where a line end is followed by an empty line.
    const int total = getTotalNumChars();
    // At least two characters must belong to the open entry, so the line end that closed the
    // previous one can't help close this one. The test is made once per call, at the end of the
    // text: several entries appended together are spoken as one.
    if (total - entryStart >= 2 && getTextInRange ({ total - 2, total }) == "\n\n")
        finishEntry (announceResult);
}

// Closes an entry that has no empty line after it, and announces all text since the last entry
// ended.
void ConsoleView::endEntry()
{
    finishEntry (true);
}

void ConsoleView::finishEntry (bool announceIt)
{
    const int total = getTotalNumChars();
    const auto entry = getTextInRange ({ entryStart, total });
    // Moved on for quiet entries too; otherwise their text would be spoken with the next announced
    // one.
    entryStart = total;
    bool urgent = false;
    if (const auto said = spoken (entry, urgent); announceIt && said.isNotEmpty() && announce != nullptr)
        announce (said, urgent ? juce::AccessibilityHandler::AnnouncementPriority::high
                               : juce::AccessibilityHandler::AnnouncementPriority::medium);
}

// Makes one sentence run of an entry: "Done\n  3 sent\n\n" becomes "Done 3 sent".
juce::String ConsoleView::spoken (const juce::String& entry, bool& urgent)
{
    auto lines = juce::StringArray::fromLines (entry);
    lines.trim();
    lines.removeEmptyStrings();
    const auto said = lines.joinIntoString (" ");
    urgent = false;
    // The match is case-sensitive and finds the word anywhere in the text, hence both "Failed" and
    // "failed". A new failure message needs one of these words to be announced with high priority.
    static const char* const failures[] = { "Error", "Failed", "failed", "Not sent", "No answer", "No device", "stopped" };
    for (auto* f : failures)
        urgent = urgent || said.contains (f);
    return said;
}

void ConsoleView::setText (const juce::String& text)
{
    // A text set whole (the banner) is no result of anything.
    clear();
    appendText (text, false);
}

void ConsoleView::clear()
{
    // One empty line rather than none, because the code calls back() on all three vectors.
    // wrappedFor can stay, as an empty line takes one row at any width.
    lines.assign (1, juce::String());
    lineStartIndex.assign (1, 0);
    lineFirstRow.assign (1, 0);
    totalRows = 1;
    entryStart = 0;
    firstRow = anchor = caret = 0;
    updateScrollBar();
    repaint();
}

int ConsoleView::getTotalNumChars() const
{
    return lineStartIndex.back() + lines.back().length();
}

juce::String ConsoleView::getText() const
{
    return getTextInRange ({ 0, getTotalNumChars() });
}

juce::String ConsoleView::getTextInRange (juce::Range<int> range) const
{
    // Callers may pass any range; what lies outside the text is cut off here.
    range = range.getIntersectionWith ({ 0, getTotalNumChars() });
    if (range.isEmpty())
        return {};

    const auto first = (size_t) lineOfIndex (range.getStart());
    // An end that falls on the start of a line belongs to that line, which then adds nothing but
    // the line end before it. In "ab\ncd", the range 0 to 3 covers both lines and gives "ab\n".
    const auto last = (size_t) lineOfIndex (range.getEnd());
    juce::String out;
    out.preallocateBytes ((size_t) range.getLength() * 2 + 1);
    for (auto l = first; l <= last; ++l)
    {
        const int from = l == first ? range.getStart() - lineStartIndex[l] : 0;
        const int to = l == last ? range.getEnd() - lineStartIndex[l] : lines[l].length();
        out += from == 0 && to >= lines[l].length() ? lines[l] : lines[l].substring (from, to);
        if (l < last)
            out += "\n";
    }
    return out;
}

juce::Range<int> ConsoleView::getSelection() const
{
    // The anchor stays where the selection began and the caret moves, so a backward drag puts the
    // caret first; between() sorts the two.
    return juce::Range<int>::between (anchor, caret);
}

void ConsoleView::setSelection (juce::Range<int> range)
{
    range = range.getIntersectionWith ({ 0, getTotalNumChars() });
    anchor = range.getStart();
    caret = range.getEnd();
    repaint();
}

void ConsoleView::selectAll()
{
    setSelection ({ 0, getTotalNumChars() });
}

void ConsoleView::copy() const
{
    const auto selected = getSelectedText();
    // With nothing selected the clipboard keeps its content.
    if (selected.isNotEmpty())
        juce::SystemClipboard::copyTextToClipboard (selected);
}

void ConsoleView::setFont (const juce::Font& newFont)
{
    font = newFont;
    // Needed even at the same window size, as a new character width changes how many fit in a row.
    // The view then goes to the end, wherever it was.
    rewrapAll();
    firstRow = std::max (0, totalRows - getNumVisibleRows());
    updateScrollBar();
    repaint();
}

//==============================================================================
// Layout. The console's font is monospaced, so a row holds a fixed number of
// characters and wrapping a line needs no glyph measurement.
int ConsoleView::textWidth() const
{
    // The bar's width is taken off even while the bar is hidden; otherwise its appearance would
    // change the wrapping, and with it the number of rows.
    return std::max (0, getWidth() - 2 * kBorder - kLeftIndent - getLookAndFeel().getDefaultScrollbarWidth());
}

float ConsoleView::rowHeight() const
{
    // At least 1, since getNumVisibleRows and indexAt divide by it.
    return std::max (1.0f, font.getHeight());
}

int ConsoleView::charsPerRow() const
{
    const auto charWidth = std::max (1.0f, font.getStringWidthFloat ("0"));
    // At least one character, or wrapLine would never move forward on a narrow console.
    return std::max (1, (int) std::floor ((float) textWidth() / charWidth));
}

void ConsoleView::wrapLine (const juce::String& line, int perRow, std::vector<int>& starts) const
{
    // starts holds the index of each row's first character, so it is never empty and begins with
    // 0.
    starts.assign (1, 0);
    const int n = line.length();
    if (n <= perRow)
        return;

    // A String is stored as UTF-8, where reaching character i means walking from the beginning;
    // the copy makes the backward search below cheap.
    std::vector<juce::juce_wchar> c;
    c.reserve ((size_t) n);
    for (auto p = line.getCharPointer(); ! p.isEmpty();)
        c.push_back (p.getAndAdvance());

    // Break after the last space that fits; a word longer than a row is cut.
    int start = 0;
    // With perRow 5, "hello world" gives starts 0 and 6, "ab cdefg" gives 0 and 3, and "abcdefgh",
    // having no space, is cut at 5. The condition keeps start + perRow a valid index, and i stays
    // above start, so each pass advances.
    while (n - start > perRow)
    {
        int next = start + perRow;
        for (int i = start + perRow; i > start; --i)
            if (c[(size_t) i] == ' ' || c[(size_t) i - 1] == ' ')
            {
                next = i;
                break;
            }
        // Spaces at the break stay with the row they follow, which may therefore be longer than
        // perRow; the next row begins with a word.
        while (next < n && c[(size_t) next] == ' ')
            ++next;
        // Only spaces were left, and they get no row of their own.
        if (next >= n)
            break;
        starts.push_back (next);
        start = next;
    }
}

int ConsoleView::countRows (const juce::String& line, int perRow) const
{
    if (line.length() <= perRow)
        return 1;
    std::vector<int> starts;
    wrapLine (line, perRow, starts);
    return (int) starts.size();
}

void ConsoleView::rewrapAll()
{
    // No width equals -1, so rewrapFrom takes the present one and starts at the first line.
    wrappedFor = -1;
    rewrapFrom (0);
}

void ConsoleView::rewrapFrom (size_t line)
{
    const int perRow = charsPerRow();
    // Another width changes the rows of earlier lines as well, so the caller's starting line no
    // longer holds.
    if (perRow != wrappedFor)
    {
        line = 0;
        wrappedFor = perRow;
    }

    lineFirstRow.resize (lines.size());
    lineFirstRow[0] = 0;
    // Each entry builds on the line before, so the ones ahead of the changed line can stay. Lines
    // of 1, 3 and 2 rows give lineFirstRow 0, 1, 4 and totalRows 6.
    for (auto l = std::max<size_t> (line, 1); l < lines.size(); ++l)
        lineFirstRow[l] = lineFirstRow[l - 1] + countRows (lines[l - 1], perRow);
    totalRows = lineFirstRow.back() + countRows (lines.back(), perRow);
}

int ConsoleView::lineOfRow (int row) const
{
    const auto it = std::upper_bound (lineFirstRow.begin(), lineFirstRow.end(), row);
    return std::max (0, (int) (it - lineFirstRow.begin()) - 1);
}

int ConsoleView::lineOfIndex (int index) const
{
    const auto it = std::upper_bound (lineStartIndex.begin(), lineStartIndex.end(), index);
    return std::max (0, (int) (it - lineStartIndex.begin()) - 1);
}

int ConsoleView::getNumRows() const
{
    return totalRows;
}

int ConsoleView::getNumVisibleRows() const
{
    // Counts whole rows only, and at least one, so that paging and scroll limits also work before
    // the console has a size.
    return std::max (1, (int) std::floor ((float) (getHeight() - 2 * kBorder - kTopIndent) / rowHeight()));
}

void ConsoleView::scrollToRow (int row)
{
    // Callers rely on this limit and pass rows outside the text, such as -1 or totalRows.
    firstRow = juce::jlimit (0, std::max (0, totalRows - getNumVisibleRows()), row);
    updateScrollBar();
    repaint();
}

void ConsoleView::updateScrollBar()
{
    // No notification, because firstRow is already set and the bar would only report it back
    // through scrollBarMoved.
    scrollBar.setRangeLimits (0.0, (double) totalRows, juce::dontSendNotification);
    scrollBar.setCurrentRange ((double) firstRow, (double) getNumVisibleRows(), juce::dontSendNotification);
}

void ConsoleView::scrollBarMoved (juce::ScrollBar*, double newRangeStart)
{
    // The bar can stand between rows while it is dragged; the text moves by whole rows.
    const int row = juce::roundToInt (newRangeStart);
    if (row != firstRow)
    {
        firstRow = juce::jlimit (0, std::max (0, totalRows - getNumVisibleRows()), row);
        repaint();
    }
}

void ConsoleView::resized()
{
    const int barWidth = getLookAndFeel().getDefaultScrollbarWidth();
    scrollBar.setBounds (getWidth() - kBorder - barWidth, kBorder, barWidth, std::max (0, getHeight() - 2 * kBorder));

    // Must be read before rewrapAll changes totalRows, since firstRow still counts rows of the old
    // wrapping.
    const bool atEnd = firstRow >= totalRows - getNumVisibleRows();
    if (charsPerRow() != wrappedFor)
        rewrapAll();
    firstRow = atEnd ? std::max (0, totalRows - getNumVisibleRows())
                     : juce::jlimit (0, std::max (0, totalRows - getNumVisibleRows()), firstRow);
    updateScrollBar();
}

//==============================================================================
void ConsoleView::paint (juce::Graphics& g)
{
    g.fillAll (findColour (juce::TextEditor::backgroundColourId));

    // The width that lineFirstRow was built with; any other would give rows that disagree with the
    // table.
    const int perRow = wrappedFor > 0 ? wrappedFor : charsPerRow();
    const float x0 = (float) (kBorder + kLeftIndent), y0 = (float) (kBorder + kTopIndent);
    const float rh = rowHeight();
    const float charWidth = std::max (1.0f, font.getStringWidthFloat ("0"));
    const auto selection = getSelection();
    const auto textColour = findColour (juce::TextEditor::textColourId);
    const auto highlight = findColour (juce::TextEditor::highlightColourId);

    // Keeps a partly visible last row, and spaces hanging past the row's end, out of the border
    // and the scroll bar's strip.
    g.reduceClipRegion (kBorder, kBorder, kLeftIndent + textWidth(), getHeight() - 2 * kBorder);
    g.setFont (font);

    // Only the rows in view are laid out.
    const int endRow = std::min (totalRows, firstRow + getNumVisibleRows() + 1);
    std::vector<int> starts;
    int row = firstRow;
    for (auto line = (size_t) lineOfRow (row); row < endRow && line < lines.size(); ++line)
    {
        const auto& text = lines[line];
        wrapLine (text, perRow, starts);
        const int length = text.length();
        for (auto r = (size_t) (row - lineFirstRow[line]); r < starts.size() && row < endRow; ++r, ++row)
        {
            const int from = starts[r];
            const int to = r + 1 < starts.size() ? starts[r + 1] : length;
            const float y = y0 + (float) (row - firstRow) * rh;

            // The selection, with one character's width for a selected line end.
            const int rowStart = lineStartIndex[line] + from;
            // Only the last row of a line can hold a line end, and the last line has none. Where a
            // line merely wraps, the next row starts at this row's end, so no character is
            // highlighted twice.
            const int rowEnd = lineStartIndex[line] + to + (r + 1 == starts.size() && line + 1 < lines.size() ? 1 : 0);
            const auto selected = selection.getIntersectionWith ({ rowStart, rowEnd });
            if (! selected.isEmpty())
            {
                g.setColour (highlight);
                g.fillRect (x0 + (float) (selected.getStart() - rowStart) * charWidth, y,
                            (float) selected.getLength() * charWidth, rh);
            }

            g.setColour (textColour);
            // A line that fits in one row is passed as it is, without a copy. The y coordinate is
            // the baseline, hence the added ascent.
            g.drawSingleLineText (from == 0 && to == length ? text : text.substring (from, to),
                                  (int) x0, juce::roundToInt (y + font.getAscent()));
        }
    }
}

void ConsoleView::paintOverChildren (juce::Graphics& g)
{
    // The framework's editor draws its outline through the look and feel; a
    // read-only one always gets the thin line, so this draws that line.
    if (isEnabled())
    {
        g.setColour (findColour (juce::TextEditor::outlineColourId));
        g.drawLine (0.0f, (float) getHeight(), (float) getWidth(), (float) getHeight(), 1.0f);
    }
}

//==============================================================================
int ConsoleView::indexAt (juce::Point<int> position) const
{
    // floor and not a plain cast, which would turn -0.5 into 0 and put a point just above the text
    // into the first visible row.
    const int row = firstRow + (int) std::floor (((float) position.y - (float) (kBorder + kTopIndent)) / rowHeight());
    if (row < 0)
        return 0;
    if (row >= totalRows)
        return getTotalNumChars();

    const auto line = (size_t) lineOfRow (row);
    std::vector<int> starts;
    wrapLine (lines[line], wrappedFor > 0 ? wrappedFor : charsPerRow(), starts);
    const auto r = (size_t) std::min<int> (row - lineFirstRow[line], (int) starts.size() - 1);
    const int from = starts[r];
    const int to = r + 1 < starts.size() ? starts[r + 1] : lines[line].length();
    const float charWidth = std::max (1.0f, font.getStringWidthFloat ("0"));
    // Rounds to the nearest gap between characters, so the right half of a character counts as
    // after it: 21 pixels in at a width of 8 is column 3.
    const int column = from + juce::roundToInt (((float) position.x - (float) (kBorder + kLeftIndent)) / charWidth);
    // A point beyond either end of the row gives that end.
    return lineStartIndex[line] + juce::jlimit (from, to, column);
}

void ConsoleView::mouseDown (const juce::MouseEvent& e)
{
    if (e.mods.isPopupMenu())
    {
        showMenu();
        return;
    }
    // While this is set, appendText leaves firstRow alone, so new text does not move the rows
    // under the pointer.
    dragging = true;
    caret = indexAt (e.getPosition());
    // With Shift the old anchor stays, and the click extends the selection.
    if (! e.mods.isShiftDown())
        anchor = caret;
    repaint();
}

void ConsoleView::mouseDrag (const juce::MouseEvent& e)
{
    if (e.mods.isPopupMenu())
        return;
    // Outside the console each drag event scrolls one row. This comes before indexAt, which reads
    // the new firstRow.
    if (e.y < 0)
        scrollToRow (firstRow - 1);
    else if (e.y > getHeight())
        scrollToRow (firstRow + 1);
    caret = indexAt (e.getPosition());
    repaint();
}

void ConsoleView::mouseUp (const juce::MouseEvent&)
{
    dragging = false;
}

void ConsoleView::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (e.mods.isPopupMenu())
        return;
    // The word under the pointer.
    const int index = indexAt (e.getPosition());
    const auto line = (size_t) lineOfIndex (index);
    const auto& text = lines[line];
    int from = index - lineStartIndex[line], to = from;
    // A word is whatever stands between whitespace, punctuation included: in "Block 12", index 7
    // widens to 6 and 8, which selects "12".
    auto isWordChar = [&text] (int i) { return ! juce::CharacterFunctions::isWhitespace (text[i]); };
    while (from > 0 && isWordChar (from - 1))
        --from;
    while (to < text.length() && isWordChar (to))
        ++to;
    anchor = lineStartIndex[line] + from;
    caret = lineStartIndex[line] + to;
    repaint();
}

void ConsoleView::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    // Sideways movement is ignored.
    const float delta = std::abs (wheel.deltaY) > 0.0f ? wheel.deltaY : 0.0f;
    if (delta == 0.0f)
        return;
    // A delta of 0.3 moves three rows; the smallest movement still moves one. A positive delta
    // scrolls towards the start.
    const int rows = std::max (1, juce::roundToInt (std::abs (delta) * 10.0f));
    scrollToRow (firstRow + (delta > 0.0f ? -rows : rows));
}

bool ConsoleView::keyPressed (const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    // Both cases are tested, as the key code may be either letter. Ctrl+Insert copies too.
    if (mods.isCommandDown() && (key.getKeyCode() == 'C' || key.getKeyCode() == 'c'
                                 || key.getKeyCode() == juce::KeyPress::insertKey))
    {
        copy();
        return true;
    }
    if (mods.isCommandDown() && (key.getKeyCode() == 'A' || key.getKeyCode() == 'a'))
    {
        selectAll();
        return true;
    }

    if (key.isKeyCode (juce::KeyPress::F10Key) && mods.isShiftDown())
    {
        showMenu();
        return true;
    }

    // With Ctrl or Alt these keys are the window's (Ctrl+PgDn changes pages).
    if (mods.isCommandDown() || mods.isAltDown())
        return false;
    // One row of the old page stays in view when paging, unless only one row fits.
    const int page = std::max (1, getNumVisibleRows() - 1);
    if (key.isKeyCode (juce::KeyPress::pageUpKey))         scrollToRow (firstRow - page);
    else if (key.isKeyCode (juce::KeyPress::pageDownKey))  scrollToRow (firstRow + page);
    else if (key.isKeyCode (juce::KeyPress::upKey))        scrollToRow (firstRow - 1);
    else if (key.isKeyCode (juce::KeyPress::downKey))      scrollToRow (firstRow + 1);
    else if (key.isKeyCode (juce::KeyPress::homeKey))      scrollToRow (0);
    else if (key.isKeyCode (juce::KeyPress::endKey))       scrollToRow (totalRows);
    else
        return false;
    return true;
}

juce::PopupMenu ConsoleView::makeMenu()
{
    juce::PopupMenu menu;
    menu.setLookAndFeel (&getLookAndFeel());
    // Each item with its key.
    auto add = [&menu] (int id, const juce::String& text, bool enabled, const juce::String& key)
    {
        juce::PopupMenu::Item item (text);
        item.itemID = id;
        item.isEnabled = enabled;
        item.shortcutKeyDescription = key;
        menu.addItem (std::move (item));
    };
    const auto ctrl = juce::ModifierKeys::commandModifier;
    // The KeyPress only provides the text shown beside the item; keyPressed handles the key
    // itself.
    add (copyItem, TRANS ("Copy"), ! getSelection().isEmpty(), juce::KeyPress ('c', ctrl, 0).getTextDescriptionWithIcons());
    menu.addSeparator();
    add (selectAllItem, TRANS ("Select All"), getTotalNumChars() > 0, juce::KeyPress ('a', ctrl, 0).getTextDescriptionWithIcons());
    // The items for saving the log and for the shortcuts appear only when their callbacks are set.
    if (onSaveLog != nullptr)
    {
        menu.addSeparator();
        add (saveLogItem, TRANS ("Save Log") + juce::String::fromUTF8 ("\xe2\x80\xa6"), getTotalNumChars() > 0, saveLogKey);
    }
    if (onShowShortcuts != nullptr)
    {
        menu.addSeparator();
        add (shortcutsItem, TRANS ("Keyboard Shortcuts") + juce::String::fromUTF8 ("\xe2\x80\xa6"), true, shortcutsKey);
    }
    if (addWindowItems != nullptr)
        addWindowItems (menu);
    return menu;
}

// Any other id, such as the 0 of a dismissed menu, does nothing. The callbacks are tested again
// because the menu runs asynchronously and they may have changed since it was built.
void ConsoleView::menuItemChosen (int result)
{
    if (result == copyItem)
        copy();
    else if (result == selectAllItem)
        selectAll();
    else if (result == saveLogItem && onSaveLog != nullptr)
        onSaveLog();
    else if (result == shortcutsItem && onShowShortcuts != nullptr)
        onShowShortcuts();
}

void ConsoleView::showMenu()
{
    // The menu's answer comes later, when the console may already have been deleted; the pointer
    // is then null.
    juce::Component::SafePointer<ConsoleView> self (this);
    // From the keyboard the menu opens at the console's top left, else at the pointer.
    const bool fromMouse = juce::Desktop::getInstance().getMainMouseSource().isDragging()
                           || getScreenBounds().contains (juce::Desktop::getMousePosition());
    auto options = juce::PopupMenu::Options().withTargetComponent (this);
    if (fromMouse)
        options = options.withMousePosition();
    makeMenu().showMenuAsync (options,
                              [self] (int result)
                              {
                                  if (self != nullptr)
                                      self->menuItemChosen (result);
                              });
}

//==============================================================================
namespace
{
// Passes a screen reader's requests to the console and keeps no text of its own, so its offsets
// are the console's indices, line ends included.
class ConsoleText : public juce::AccessibilityTextInterface
{
public:
    explicit ConsoleText (ConsoleView& c) : console (c) {}

    bool isDisplayingProtectedText() const override { return false; }
    bool isReadOnly() const override { return true; }
    int getTotalNumCharacters() const override { return console.getTotalNumChars(); }
    juce::Range<int> getSelection() const override { return console.getSelection(); }
    void setSelection (juce::Range<int> r) override { console.setSelection (r); }
    // The end of the sorted selection, which after a backward drag is the anchor and not the
    // caret.
    int getTextInsertionOffset() const override { return console.getSelection().getEnd(); }
    juce::String getText (juce::Range<int> r) const override { return console.getTextInRange (r); }
    void setText (const juce::String&) override {} // the log takes no typed text

    juce::RectangleList<int> getTextBounds (juce::Range<int>) const override
    {
        // The rows are laid out only as they are painted; the console's area stands for them.
        return juce::RectangleList<int> (console.getScreenBounds());
    }

    // The point comes in screen coordinates; a null source component makes getLocalPoint convert
    // from those.
    int getOffsetAtPoint (juce::Point<int> p) const override { return console.indexAt (console.getLocalPoint (nullptr, p)); }

private:
    ConsoleView& console;
};
} // namespace

std::unique_ptr<juce::AccessibilityHandler> ConsoleView::createAccessibilityHandler()
{
    // As the framework's read-only text editor: static text with a text interface.
    return std::make_unique<juce::AccessibilityHandler> (*this, juce::AccessibilityRole::staticText, juce::AccessibilityActions(),
                                                         juce::AccessibilityHandler::Interfaces { std::make_unique<ConsoleText> (*this) });
}
