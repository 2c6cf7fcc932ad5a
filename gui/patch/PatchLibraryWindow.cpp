/*
 * Shows the patch places of a Kelto as a grid of names in a window, lets them be moved, copied,
 * renamed and discarded as local edits, and carries the reads, sends, undos, comparisons and saves
 * that link the grid with the device and with files. The grid changes the library and reports back
 * through callbacks, which the view answers by logging, renaming or refreshing its status line and
 * buttons. Long work runs as a job held in reader, recheck or sender: a non-null pointer marks it
 * as running, its end is posted to the message loop, and the pointer is cleared there before the
 * outcome is shown. A send goes through three stages in order: the pending places are read again,
 * the user is asked with what was found, then the send starts. Undo skips the first two and asks
 * from inside the send job. The accessibility classes lay a table of invisible cells over the
 * grid, which itself paints as one component.
 */
#include "gui/patch/PatchLibraryWindow.h"

#include "gui/AccessibleProgress.h"
#include "archive/PatchArchive.h"
#include "gui/patch/ArchiveWindow.h"
#include "gui/GUI.h"
#include "gui/KeyCommands.h"
#include "journal/Journal.h"
#include "gui/Palette.h"
#include "patch/PatchBackup.h"
#include "common/SafeFile.h"

#include <utility>

namespace
{
// The places a send went to, for the journal: "A01, A02, C17".
juce::String placesLine (const std::vector<int>& places)
{
    juce::StringArray texts;
    for (int place : places)
        texts.add (kelto::Place::textOf (place));
    return texts.joinIntoString (", ");
}

const juce::Colour kChanged { 0xFFB58900 }; // the palette's yellow
const juce::Colour kDiffers { 0xFFD33682 }; // magenta
const juce::Colour kDropTarget { 0xFF268BD2 }; // blue

// A state without a case of its own falls through to the muted colour after the switch, the same
// one an unread place gets.
juce::Colour stateColour (PatchLibrary::State s)
{
    switch (s)
    {
        case PatchLibrary::State::changed: return kChanged;
        case PatchLibrary::State::asOnKelto: return palette::base1;
        case PatchLibrary::State::notRead: break;
    }
    return palette::base01;
}
} // namespace

//==============================================================================
// One place of the grid for assistive technology: it paints nothing (the grid
// draws every cell) and leaves the mouse to the grid.
class PatchLibraryGrid::Cell : public juce::Component
{
public:
    // The cell takes its bounds once, from the fixed cell size; nothing here moves it afterwards.
    // Mouse clicks pass through to the grid, whose mouseDown works out the place itself. Since a
    // cell draws nothing, the unclipped flag spares the clip set up for each child whenever the
    // grid is repainted.
    Cell (PatchLibraryGrid& g, int p) : grid (g), place (p)
    {
        setInterceptsMouseClicks (false, false);
        setPaintingIsUnclipped (true);
        setBounds (grid.cellBounds (place));
    }

    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override
    {
        return std::make_unique<Handler> (*this);
    }

    PatchLibraryGrid& grid;
    // Fixed for the cell's life: a cell stands for a place, not for a patch, so moving a patch
    // changes what the cell says of itself and not which cell it is.
    const int place;

private:
    // Speaks for one cell. Title and state are worked out from the grid at each request, so an
    // edit, a new filter or another selection needs no update here.
    class Handler : public juce::AccessibilityHandler
    {
    public:
        explicit Handler (Cell& c)
            : juce::AccessibilityHandler (c, juce::AccessibilityRole::cell,
                                          juce::AccessibilityActions()
                                              .addAction (juce::AccessibilityActionType::press, [&c] { c.grid.select (c.place); })
                                              .addAction (juce::AccessibilityActionType::toggle, [&c] { c.grid.select (c.place); })
                                              .addAction (juce::AccessibilityActionType::showMenu, [&c]
                                                          {
                                                              // Selected first, as the menu's keyboard equivalents
                                                              // work on the current place and the two should
                                                              // agree.
                                                              c.grid.select (c.place);
                                                              c.grid.showMenu (c.place);
                                                          }),
                                          Interfaces { std::make_unique<Position> (c) }),
              cell (c)
        {
        }

        juce::String getTitle() const override { return cell.grid.describePlace (cell.place); }

        juce::AccessibleState getCurrentState() const override
        {
            // Focusable and selectable are added to the base state by hand, since the cell
            // component itself takes no keyboard focus; the selected flag comes from the grid's
            // set, so several cells can carry it at once.
            auto state = juce::AccessibilityHandler::getCurrentState().withFocusable().withSelectable();
            return cell.grid.selected.count (cell.place) != 0 ? state.withSelected() : state;
        }

    private:
        Cell& cell;
    };

    // Ties a cell to its table. The row and column are not given here: the table answers for them
    // in getRowSpan() and getColumnSpan().
    class Position : public juce::AccessibilityCellInterface
    {
    public:
        explicit Position (Cell& c) : cell (c) {}
        // The table is flat, with no rows nested in others, so each cell is at level 0.
        int getDisclosureLevel() const override { return 0; }
        const juce::AccessibilityHandler* getTableHandler() const override { return cell.grid.getAccessibilityHandler(); }

    private:
        Cell& cell;
    };
};

namespace
{
// The grid as a table: a row per slot, a column per bank.
class GridTable : public juce::AccessibilityTableInterface
{
public:
    // The cells are reached through a function returning plain components, so this class needs no
    // access to the grid's own cell type or container.
    GridTable (PatchLibraryGrid& g, std::function<juce::Component* (int)> c) : grid (g), cellAt (std::move (c)) {}

    int getNumRows() const override { return kelto::Place::kSlots; }
    int getNumColumns() const override { return kelto::Place::kBanks; }

    const juce::AccessibilityHandler* getCellHandler (int row, int column) const override
    {
        // The check comes before the lookup because cellAt indexes the cells without one; a client
        // asking for a row or column outside the table gets null.
        if (! juce::isPositiveAndBelow (row, getNumRows()) || ! juce::isPositiveAndBelow (column, getNumColumns()))
            return nullptr;
        // Place takes the bank first and the slot second, so the column goes in before the row.
        return cellAt (kelto::Place { column, row }.index())->getAccessibilityHandler();
    }

    // Rows and headers have no component of their own. A cell's title starts with its place, which
    // tells the listener where it is.
    const juce::AccessibilityHandler* getRowHandler (int) const override { return nullptr; }
    const juce::AccessibilityHandler* getHeaderHandler() const override { return nullptr; }

    juce::Optional<Span> getRowSpan (const juce::AccessibilityHandler& h) const override
    {
        // A handler that belongs to no cell gives -1 from placeOf() and so an empty span, not row
        // 0. A real cell covers exactly one row.
        const int place = placeOf (h);
        return place < 0 ? juce::Optional<Span>() : juce::Optional<Span> (Span { kelto::Place::at (place).slot, 1 });
    }

    juce::Optional<Span> getColumnSpan (const juce::AccessibilityHandler& h) const override
    {
        const int place = placeOf (h);
        return place < 0 ? juce::Optional<Span>() : juce::Optional<Span> (Span { kelto::Place::at (place).bank, 1 });
    }

    void showCell (const juce::AccessibilityHandler& h) const override
    {
        // Does nothing for a foreign handler or for a grid that is not inside a viewport.
        if (const int place = placeOf (h); place >= 0)
            if (auto* viewport = grid.findParentComponentOfClass<juce::Viewport>())
                showInViewport (*viewport, grid.cellBounds (place));
    }

    // Scrolls by the least amount that brings r fully into view, and not at all if it is there
    // already. The grid's select() uses it too, so the keyboard and assistive technology scroll
    // alike.
    static void showInViewport (juce::Viewport& viewport, juce::Rectangle<int> r)
    {
        auto view = viewport.getViewArea();
        if (view.contains (r))
            return;
        // The view's left edge may lie anywhere from the point where r touches the right side to
        // the point where r touches the left. With a view 300 wide at x 0 and r from 320 to 480,
        // the range is 180 to 320, so the view moves to 180 and r ends at its right edge. This
        // needs a view at least as large as r: otherwise the lower limit would be above the upper
        // one.
        auto x = juce::jlimit (r.getRight() - view.getWidth(), r.getX(), view.getX());
        auto y = juce::jlimit (r.getBottom() - view.getHeight(), r.getY(), view.getY());
        viewport.setViewPosition (x, y);
    }

private:
    // Finds the place by comparing component addresses, or gives -1. The parent check rules out
    // strangers quickly, but it is not enough alone: the rename box is also a child of the grid
    // and is turned away by the search.
    int placeOf (const juce::AccessibilityHandler& h) const
    {
        auto& c = h.getComponent();
        if (c.getParentComponent() != &grid)
            return -1;
        for (int place = 0; place < PatchLibrary::kPlaces; ++place)
            if (cellAt (place) == &c)
                return place;
        return -1;
    }

    PatchLibraryGrid& grid;
    std::function<juce::Component* (int)> cellAt;
};
} // namespace

PatchLibraryGrid::PatchLibraryGrid (PatchLibrary& l) : library (l), laidOut ((size_t) PatchLibrary::kPlaces)
{
    setWantsKeyboardFocus (true);
    // paint() covers every pixel, so nothing behind the grid is painted first.
    setOpaque (true);
    // The size is fixed by the table of places; the viewport around the grid does the scrolling
    // when the window is smaller.
    setSize (kelto::Place::kBanks * kCellWidth, kelto::Place::kSlots * kCellHeight);
    setTitle ("Patches");
    setDescription ("The 384 places, a column per bank: arrow keys select, Ctrl+X and Ctrl+V move, F2 renames, "
                    "Ctrl+Z drops an edit, Shift+F10 opens the menu");
    // Cells are added in place order, so that an index into the vector is the place number.
    // getCell(), the table and selectionChanged() rely on this.
    for (int place = 0; place < PatchLibrary::kPlaces; ++place)
    {
        cells.push_back (std::make_unique<Cell> (*this, place));
        addAndMakeVisible (*cells.back());
    }
}

// Defined here, where Cell is a complete type, because destroying the vector of cells needs its
// definition.
PatchLibraryGrid::~PatchLibraryGrid() = default;

// The place is not checked: it must be from 0 to kPlaces - 1.
juce::Component& PatchLibraryGrid::getCell (int place) { return *cells[(size_t) place]; }

std::unique_ptr<juce::AccessibilityHandler> PatchLibraryGrid::createAccessibilityHandler()
{
    // The table interface gets a lookup into the cells rather than the vector itself, so it sees
    // the cells as they are when asked.
    return std::make_unique<juce::AccessibilityHandler> (
        *this, juce::AccessibilityRole::table, juce::AccessibilityActions(),
        juce::AccessibilityHandler::Interfaces { std::make_unique<GridTable> (*this, [this] (int place) { return cells[(size_t) place].get(); }) });
}

// The sentence read out for a place, built from the same facts paint() shows by colour, star,
// strip and dimming. For example, a renamed place that also differs from an opened backup reads
// "A07 Bass 1, changed, not sent, differs from the backup". What paint() begins to show by colour
// alone should get its words here.
juce::String PatchLibraryGrid::describePlace (int place) const
{
    const auto state = library.getState (place);
    const auto name = library.shownName (place);
    auto text = kelto::Place::textOf (place);
    switch (state)
    {
        case PatchLibrary::State::notRead: text << ", not read"; break;
        case PatchLibrary::State::asOnKelto: text << " " << name << ", as on the Kelto"; break;
        case PatchLibrary::State::changed: text << " " << name << ", changed, not sent"; break;
    }
    // The marks hold the differing places of the last comparison, set by compareWith().
    if (marked.count (place) != 0)
        text << ", differs from the backup";
    if (filter.isNotEmpty() && ! name.containsIgnoreCase (filter))
        text << ", outside the filter";
    // The clipboard holds a place number, not a patch, with a negative number for empty, which
    // equals no place.
    if (clipboard == place)
        text << (clipboardIsCut ? ", cut" : ", copied");
    return text;
}

// To be called after each change of the selected set: it repaints, tells assistive technology, and
// moves its focus. The code that changes the set does not do these itself.
void PatchLibraryGrid::selectionChanged()
{
    repaint();
    if (auto* handler = getAccessibilityHandler())
        handler->notifyAccessibilityEvent (juce::AccessibilityEvent::rowSelectionChanged);
    // Assistive technology follows the place the keyboard is on.
    if (hasKeyboardFocus (false) && current() >= 0)
        if (auto* cell = cells[(size_t) current()]->getAccessibilityHandler())
            cell->grabFocus();
}

// Makes one place the whole selection and the start of a later Shift range. Numbers out of range
// are pulled to the nearest end, so keyPressed() can pass them unchecked: one below place 0 gives
// place 0 again.
void PatchLibraryGrid::select (int place)
{
    selected = { juce::jlimit (0, PatchLibrary::kPlaces - 1, place) };
    anchor = *selected.begin();
    if (auto* viewport = findParentComponentOfClass<juce::Viewport>())
        GridTable::showInViewport (*viewport, cellBounds (anchor));
    selectionChanged();
}

// Notes the place only; the patch stays where it is until paste(). What is pasted is therefore
// what the place holds at that time, not at the time of the copy.
void PatchLibraryGrid::takeSelected (bool cut)
{
    if (current() < 0)
        return;
    clipboard = current();
    clipboardIsCut = cut;
}

// Works on the current place alone, even when several are selected, and does nothing where there
// is no edit to drop. onEdited comes last, so the view counts the pending edits after this one has
// gone.
void PatchLibraryGrid::discardSelected()
{
    const int place = current();
    if (place < 0 || library.getState (place) != PatchLibrary::State::changed)
        return;
    library.discard (place);
    repaint();
    if (onEdited)
        onEdited();
}

// The inverse of placeAt(): banks run across, slots run down. Painting, hit testing, the cells'
// bounds, scrolling and the rename box all rest on this one layout.
juce::Rectangle<int> PatchLibraryGrid::cellBounds (int place) const
{
    const auto at = kelto::Place::at (place);
    return { at.bank * kCellWidth, at.slot * kCellHeight, kCellWidth, kCellHeight };
}

int PatchLibraryGrid::placeAt (juce::Point<int> p) const
{
    // Checked before dividing, because integer division rounds towards zero: an x of -5 would come
    // out as bank 0. A y past the last slot would likewise name a place in the next bank.
    if (p.x < 0 || p.y < 0 || p.x >= kelto::Place::kBanks * kCellWidth || p.y >= kelto::Place::kSlots * kCellHeight)
        return -1;
    return kelto::Place { p.x / kCellWidth, p.y / kCellHeight }.index();
}

void PatchLibraryGrid::paint (juce::Graphics& g)
{
    g.fillAll (palette::base03);
    // Skipping the cells outside the clip keeps a small repaint cheap, as does keeping each cell's
    // glyphs between calls.
    const auto clip = g.getClipBounds();
    g.setFont (font);
    for (int place = 0; place < PatchLibrary::kPlaces; ++place)
    {
        const auto r = cellBounds (place);
        if (! r.intersects (clip))
            continue;
        const auto state = library.getState (place);
        const auto name = library.shownName (place);
        const bool dim = filter.isNotEmpty() && ! name.containsIgnoreCase (filter);

        // The comma joins both calls under the one condition, here and in the two lines of this
        // kind below. The order matters: the selection is filled first, so the drop frame and the
        // difference strip stay visible on a selected cell.
        if (selected.count (place) != 0)
            g.setColour (palette::base02.brighter (0.3f)), g.fillRect (r);
        if (place == dragOver)
            g.setColour (kDropTarget), g.drawRect (r, 2);
        // The strip is 4 pixels wide and the text starts 6 pixels in, so the two do not overlap.
        if (marked.count (place) != 0)
            g.setColour (kDiffers), g.fillRect (r.withWidth (4));

        auto colour = stateColour (state);
        // The filter hides nothing: a place that does not match keeps its position and is drawn at
        // a quarter of its opacity.
        g.setColour (dim ? colour.withAlpha (0.25f) : colour);
        // The text doubles as the key of the glyph cache below, so it must hold everything that
        // changes the shapes drawn: place, star and name. A space stands in for the star where
        // there is no edit. Colour is left out, as it is set when drawing; selecting or filtering
        // thus needs no new layout.
        juce::String text = kelto::Place::textOf (place) + (state == PatchLibrary::State::changed ? "*" : " ")
                            + (state == PatchLibrary::State::notRead ? juce::String ("--") : name);
        // As Graphics::drawText lays it out, left in the cell and centred in its height.
        auto& cell = laidOut[(size_t) place];
        // Laying out text costs far more than comparing it, so it is done again only when the text
        // changed. The glyphs are stored at the cell's final position in the grid, and neither the
        // font nor the cell size is part of the comparison: if either could change while the grid
        // lives, the stored glyphs would have to be thrown away.
        if (cell.text != text)
        {
            const auto area = r.reduced (6, 0).toFloat();
            cell.text = text;
            cell.glyphs.clear();
            // Cut off at the cell's width without an ellipsis, then moved as a block to the left
            // edge and centred in the height.
            cell.glyphs.addCurtailedLineOfText (font, text, 0.0f, 0.0f, area.getWidth(), false);
            cell.glyphs.justifyGlyphs (0, cell.glyphs.getNumGlyphs(), area.getX(), area.getY(), area.getWidth(),
                                       area.getHeight(), juce::Justification::centredLeft);
        }
        cell.glyphs.draw (g);
    }
    g.setColour (palette::base02);
    // Five lines between six columns; the outer edges get none.
    for (int b = 1; b < 6; ++b)
        g.drawVerticalLine (b * kCellWidth, 0.0f, (float) getHeight());
}

// Sets the selection and, for a plain press, remembers where a drag would start. Nothing in the
// library changes until mouseUp().
void PatchLibraryGrid::mouseDown (const juce::MouseEvent& e)
{
    grabKeyboardFocus();
    const int place = placeAt (e.getPosition());
    if (place < 0)
        return;
    if (e.mods.isPopupMenu())
    {
        // A right click inside a selection of several keeps it; elsewhere it selects the place
        // under the mouse. The branch returns before dragSource is set, so a right press does not
        // begin a drag.
        if (selected.count (place) == 0)
            selected = { place };
        selectionChanged();
        showMenu (place);
        return;
    }
    // The range runs in place order, down a bank and on into the next, and not as a rectangle.
    // With the anchor at place 10 and a click on place 7, places 7 to 10 are selected. The anchor
    // stays, so another Shift click measures from the same start.
    if (e.mods.isShiftDown() && anchor >= 0)
    {
        selected.clear();
        for (int p = juce::jmin (anchor, place); p <= juce::jmax (anchor, place); ++p)
            selected.insert (p);
    }
    else if (e.mods.isCommandDown() && e.mods.isShiftDown())
    {
        selected.insert (place);
    }
    else
    {
        selected = { place };
        anchor = place;
    }
    dragSource = place;
    selectionChanged();
}

void PatchLibraryGrid::mouseDrag (const juce::MouseEvent& e)
{
    if (dragSource < 0 || e.mods.isPopupMenu())
        return;
    // Up to 4 pixels of movement still count as a click, so an unsteady hand does not move a
    // patch. A mouse outside the places gives -1 too, which clears the frame and means no drop
    // there.
    const int over = e.getDistanceFromDragStart() > 4 ? placeAt (e.getPosition()) : -1;
    if (over != dragOver)
    {
        dragOver = over;
        // Reached only when the target changed, not at each mouse movement.
        repaint();
    }
}

void PatchLibraryGrid::mouseUp (const juce::MouseEvent& e)
{
    // Both are taken and cleared before the drop, so the repaint no longer draws the frame and the
    // next press starts afresh. A plain click has no target, and a drag back to its own start has
    // equal ends; neither changes the library.
    const int from = dragSource, to = dragOver;
    dragSource = dragOver = -1;
    repaint();
    if (from >= 0 && to >= 0 && from != to)
        // Ctrl (Cmd on a Mac) or Alt copies; a plain drag moves, swapping with
        // what was there.
        dropOnto (from, to, e.mods.isCommandDown() || e.mods.isAltDown());
}

void PatchLibraryGrid::mouseDoubleClick (const juce::MouseEvent& e)
{
    const int place = placeAt (e.getPosition());
    if (place >= 0 && onRenameRequested)
        onRenameRequested (place);
}

// The one way by which drags and pastes reach the library. The library may refuse and says why;
// the reason goes to onRefused. The target is selected in either case, while onEdited follows only
// when something changed.
void PatchLibraryGrid::dropOnto (int from, int to, bool copy)
{
    juce::String why;
    const bool ok = copy ? library.copy (from, to, &why) : library.move (from, to, &why);
    if (! ok && onRefused)
        onRefused (why);
    selected = { to };
    anchor = to;
    selectionChanged();
    if (ok && onEdited)
        onEdited();
}

void PatchLibraryGrid::paste (int target)
{
    if (clipboard < 0 || target < 0)
        return;
    // Read before dropOnto(), whose callbacks run code outside the grid, so that the decision
    // below is the one the drop was made with.
    const bool cut = clipboardIsCut;
    dropOnto (clipboard, target, ! cut);
    // A copy can be pasted again; what was cut has moved and is gone from there.
    if (cut)
        clipboard = -1;
}

void PatchLibraryGrid::showMenu (int place)
{
    juce::PopupMenu menu;
    // Each item with the key that does the same from the keyboard.
    auto add = [&menu] (int id, const juce::String& text, bool enabled, juce::CommandID command)
    {
        juce::PopupMenu::Item item (text);
        item.itemID = id;
        item.isEnabled = enabled;
        item.shortcutKeyDescription = keyCommands::keyText (command);
        menu.addItem (std::move (item));
    };
    add (1, "Rename...", true, keyCommands::renamePlace);
    add (2, "Copy", true, keyCommands::copyPlace);
    add (3, "Cut (to move or swap)", true, keyCommands::cutPlace);
    // Needs something on the clipboard, and a target other than its own place. The wording follows
    // the cut flag, so the user sees whether the source will be emptied or kept.
    add (4, clipboardIsCut ? "Move Here" : "Paste Here", clipboard >= 0 && clipboard != place, keyCommands::pastePlace);
    add (5, "Discard Change", library.getState (place) == PatchLibrary::State::changed, keyCommands::discardChange);
    // There is history to show only while an archive is running. This item has no key, so it is
    // added without the helper.
    menu.addItem (6, "History...", archive::recorder::current() != nullptr);
    // The menu answers later, when the window may have been closed: the safe pointer turns to null
    // then, and the answer is dropped. Closing the menu without a choice gives 0, which matches no
    // branch.
    juce::Component::SafePointer<PatchLibraryGrid> self (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetScreenArea (localAreaToGlobal (cellBounds (place))),
                        [self, place] (int chosen)
                        {
                            if (self == nullptr)
                                return;
                            if (chosen == 1 && self->onRenameRequested)
                                self->onRenameRequested (place);
                            else if (chosen == 2 || chosen == 3)
                                self->clipboard = place, self->clipboardIsCut = chosen == 3;
                            else if (chosen == 4)
                                self->paste (place);
                            else if (chosen == 6 && self->onHistoryRequested)
                                self->onHistoryRequested (place);
                            else if (chosen == 5)
                            {
                                // The place the menu was opened on is used, not the current one,
                                // which may have changed while the menu was open.
                                self->library.discard (place);
                                self->repaint();
                                if (self->onEdited)
                                    self->onEdited();
                            }
                        });
}

// Returns true for the keys the grid has used. The rest go on to its parents, where the view's key
// mappings look for commands such as Send Changes.
bool PatchLibraryGrid::keyPressed (const juce::KeyPress& key)
{
    const int current = this->current();
    auto moveTo = [this] (int p)
    {
        select (p);
        return true;
    };
    const int code = key.getKeyCode();
    // The arrows come before the check for a current place, so they also work when nothing is
    // selected yet. select() limits the result.
    if (code == juce::KeyPress::downKey)
        return moveTo (current + 1);
    if (code == juce::KeyPress::upKey)
        return moveTo (current - 1);
    // Places are numbered bank by bank, so one column to the right is a whole bank of slots
    // further. With 384 places in six banks that is 64: from place 70 the key leads to 134. From
    // the last bank the sum passes the end, and select() stops at place 383.
    if (code == juce::KeyPress::rightKey)
        return moveTo (current + kelto::Place::kSlots);
    if (code == juce::KeyPress::leftKey)
        return moveTo (current - kelto::Place::kSlots);
    if (current < 0)
        return false;
    if (key == juce::KeyPress ('c', juce::ModifierKeys::commandModifier, 0) || key == juce::KeyPress ('x', juce::ModifierKeys::commandModifier, 0))
    {
        // KeyPress compares letters without regard to case, so either case may arrive here and
        // both are tested.
        takeSelected (key.getKeyCode() == 'x' || key.getKeyCode() == 'X');
        return true;
    }
    if (key == juce::KeyPress ('v', juce::ModifierKeys::commandModifier, 0))
    {
        paste (current);
        return true;
    }
    // Plain keys only: Ctrl+Return is Send Changes.
    if ((code == juce::KeyPress::F2Key || code == juce::KeyPress::returnKey) && ! key.getModifiers().isAnyModifierKeyDown())
    {
        if (onRenameRequested)
            onRenameRequested (current);
        return true;
    }
    if (code == juce::KeyPress::F10Key && key.getModifiers().isShiftDown())
    {
        showMenu (current);
        return true;
    }
    return false;
}

//==============================================================================
PatchLibraryView::PatchLibraryView (GUI& owner) : gui (owner)
{
    // Taken once; backups, the undo record and the Backups button all use this folder, so that
    // Undo finds what a send recorded.
    backupRoot = gui.getBackupRoot();
    for (auto* b : { &readAllButton, &sendButton, &undoButton, &compareButton, &takeButton, &saveButton, &backupsButton })
    {
        addAndMakeVisible (*b);
        b->addListener (this);
    }
    readAllButton.setName ("readAllButton");
    sendButton.setName ("sendChangesButton");
    undoButton.setName ("undoLastSendButton");
    filterLabel.setColour (juce::Label::textColourId, palette::base1);
    statusLabel.setColour (juce::Label::textColourId, palette::base1);
    addAndMakeVisible (filterLabel);
    addAndMakeVisible (filterBox);
    filterBox.setName ("filterBox");
    filterBox.addListener (this);
    addAndMakeVisible (statusLabel);
    // The viewport does not own the grid, which is a member of the view; passing true would have
    // it deleted twice.
    viewport.setViewedComponent (&grid, false);
    viewport.setScrollBarsShown (true, true);
    addAndMakeVisible (viewport);

    // Titles and descriptions for assistive technology; the focus follows the
    // layout: the buttons from left to right, the filter, then the grid.
    auto describe = [] (juce::Component& c, const juce::String& title, const juce::String& description)
    {
        c.setTitle (title);
        c.setDescription (description);
    };
    describe (readAllButton, "Read All", "Reads all 384 places from the Kelto (Ctrl+R)");
    describe (sendButton, "Send Changes", "Sends the edited places to the Kelto after asking; what they held is backed up first (Ctrl+Return)");
    describe (undoButton, "Undo Last Send", "Puts back what the last send overwrote (Ctrl+Shift+Z)");
    describe (compareButton, "Compare", "Opens a backup beside the Kelto's memory and marks the places that differ");
    describe (takeButton, "Take Selected", "Takes the selected places from the backup opened beside, as edits");
    describe (saveButton, "Save", "Saves the library to a bank file or a folder");
    describe (backupsButton, "Backups", "Opens the folder of backups in the file manager");
    describe (filterBox, "Filter", "Dims the places whose name does not hold this text (Ctrl+F)");
    describe (statusLabel, "Library status", "How many places are read and how many edits wait to be sent");
    describe (viewport, "Patches", "The grid of all places");
    describe (archiveButton, "Patch Archive", "Opens every patch the program has seen: search, tags, notes, duplicates, bank sets (Ctrl+Shift+A)");
    filterLabel.setAccessible (false); // the box carries the title
    // Counted from 1, because 0 means that a component has no explicit order.
    int order = 0;
    for (juce::Component* c : std::initializer_list<juce::Component*> { &readAllButton, &sendButton, &undoButton, &compareButton,
                                                                         &takeButton, &saveButton, &backupsButton, &filterBox, &viewport,
                                                                         &archiveButton })
        c->setExplicitFocusOrder (++order);
    addAndMakeVisible (archiveButton);
    archiveButton.setName ("archiveButton");
    archiveButton.onClick = [this] { openArchive(); };
    // The window stands apart from the main one, so key presses here reach the program's commands
    // through this listener.
    addKeyListener (gui.getCommandManager().getKeyMappings());

    // The grid knows nothing of the console, the rename box or the archive; these callbacks are
    // its whole link to the view.
    grid.onEdited = [this] { refresh(); };
    grid.onRefused = [this] (const juce::String& why) { log (why + "\n\n"); };
    grid.onRenameRequested = [this] (int place) { beginRename (place); };
    grid.onHistoryRequested = [this] (int place) { showHistory (place); };
    // Of the 24 extra pixels, 16 are the margins resized() takes at the two sides.
    setSize (kelto::Place::kBanks * PatchLibraryGrid::kCellWidth + 24, 640);
    refresh();
}

// The archive's view holds a reference to this one, and the jobs' callbacks capture this and write
// to the library and the progress value. They are therefore taken down first, while everything
// they refer to still exists. Messages already posted hold safe pointers and fall away by
// themselves.
PatchLibraryView::~PatchLibraryView()
{
    archiveWindow = nullptr;
    reader = nullptr;
    recheck = nullptr;
    sender = nullptr;
}

void PatchLibraryView::paint (juce::Graphics& g) { g.fillAll (palette::base03); }

void PatchLibraryView::resized()
{
    auto area = getLocalBounds().reduced (8);
    // The buttons are cut from the left first: five of 96 and two of 112 pixels make 704. The
    // filter's 150 and its label's 44 come from what remains, so in a window that is too narrow
    // the filter shrinks before the buttons do.
    auto bar = area.removeFromTop (28);
    for (auto* b : { &readAllButton, &sendButton, &undoButton, &compareButton, &takeButton, &saveButton, &backupsButton })
        b->setBounds (bar.removeFromLeft (b == &undoButton || b == &sendButton ? 112 : 96).reduced (2, 0));
    filterBox.setBounds (bar.removeFromRight (150));
    filterLabel.setBounds (bar.removeFromRight (44));
    area.removeFromTop (4);
    auto statusRow = area.removeFromBottom (24);
    archiveButton.setBounds (statusRow.removeFromRight (130).reduced (2, 1));
    statusLabel.setBounds (statusRow);
    viewport.setBounds (area);
}

void PatchLibraryView::log (const juce::String& text) { gui.logToConsole (text); }

// Brings the status line and the enabled states in step with the library, the backup and the
// running jobs. To be called after any of them changed; after a job it must follow the clearing of
// its pointer, or the buttons stay disabled. With gridChanged false the grid is not repainted.
void PatchLibraryView::refresh (bool gridChanged)
{
    const int pending = (int) library.getPending().size();
    // With one edit and an opened backup this reads, for example, "120 of 384 read, 1 change not
    // sent, 3 differ from the backup". The last part is left out when no backup is open.
    statusLabel.setText (juce::String (library.countRead()) + " of 384 read, " + juce::String (pending) + " change"
                             + (pending == 1 ? "" : "s") + " not sent"
                             + (backup.empty() ? juce::String() : ", " + juce::String ((int) grid.marked.size()) + " differ from the backup"),
                         juce::dontSendNotification);
    sendButton.setEnabled (pending > 0 && ! isBusy());
    undoButton.setEnabled (patchBackup::hasUndo (backupRoot) && ! isBusy());
    readAllButton.setEnabled (! isBusy());
    takeButton.setEnabled (! backup.empty());
    if (gridChanged)
        grid.repaint();
}

void PatchLibraryView::buttonClicked (juce::Button* b)
{
    if (b == &readAllButton)
        readAll();
    else if (b == &sendButton)
        sendChanges();
    else if (b == &undoButton)
        undoLastSend();
    else if (b == &compareButton)
        compareWithBackup();
    else if (b == &takeButton)
        takeSelected();
    else if (b == &saveButton)
        saveLibrary();
    else if (b == &backupsButton)
        showBackups();
}

void PatchLibraryView::textEditorTextChanged (juce::TextEditor& e)
{
    if (&e == &filterBox)
    {
        grid.filter = filterBox.getText().trim();
        grid.repaint();
    }
}

// Returns true when the block belongs to this page, which tells the caller to leave it alone.
// arrivedMs must be on the clock of Time::getMillisecondCounterHiRes(), as the deadlines are.
bool PatchLibraryView::handleSysex (const juce::MemoryBlock& block, double arrivedMs)
{
    // Until a read or send has been wound up, what comes is its own, also
    // after a Cancel.
    if (reader != nullptr || recheck != nullptr || sender != nullptr)
        return true;

    // A late answer to a read or send that has ended (cancelled, or given up
    // on): it is what the Kelto holds there, and nobody's patch to show.
    if (const auto place = PatchLibrary::placeOfDump (block); place.has_value())
        if (const auto it = lateUntil.find (*place); it != lateUntil.end())
        {
            // Kept until it is over: a read and a read-back may both be late.
            if (arrivedMs <= it->second)
            {
                library.setFromKelto (block);
                refresh();
                return true;
            }
            // A dump arriving after the deadline is an ordinary one: the entry goes, and the
            // caller gets false to deal with the block itself.
            lateUntil.erase (it);
        }
    return false;
}

// Notes that dumps for these places may still come in though the job that asked has ended. The
// deadline is the answer timeout plus the grace from now: with 1000 and 2000 ms, a dump is taken
// as late for 3 seconds. A place noted twice gets the newer deadline.
void PatchLibraryView::expectLateAnswers (const std::vector<int>& places)
{
    const double until = juce::Time::getMillisecondCounterHiRes() + sendOptions.answerTimeoutMs + sendOptions.lateAnswerGraceMs;
    for (int p : places)
        lateUntil[p] = until;
}

// Opens the modal progress window for a run. onCancel should only ask the job to stop: the job's
// end then comes through its own onEnded, and closeProgress() is called there.
void PatchLibraryView::showProgress (const juce::String& title, std::function<void()> onCancel)
{
    progress = 0.0;
    // Noted before the modal window takes the keyboard, and only if the focus was inside this
    // view, so closeProgress() can give it back.
    if (auto* focused = juce::Component::getCurrentlyFocusedComponent(); focused != nullptr && isParentOf (focused))
        focusBeforeProgress = focused;
    // One window serves every run: making a window on the desktop and taking it
    // down again costs about as much as a whole read from a fast Kelto.
    if (progressWindow == nullptr)
    {
        progressWindow = std::make_unique<juce::AlertWindow> (title, juce::String(), juce::MessageBoxIconType::NoIcon);
        // The bar keeps a reference to the member and reads it by its own timer, so the jobs'
        // callbacks just assign a number. The alert window does not own the bar, hence the pointer
        // kept beside it.
        progressBar = std::make_unique<juce::ProgressBar> (progress);
        progressBar->setSize (300, 22);
        progressWindow->addCustomComponent (progressBar.get());
        // The button and Escape both end the modal state with 0, which is the result that runs
        // onCancel.
        progressWindow->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    }
    else
    {
        progressWindow->setName (title);
        // A message left by the run before would stay under the new title, so it is cleared, but
        // only if there was one. Whoever sets a message must also set the flag.
        if (std::exchange (progressHasMessage, false))
            progressWindow->setMessage ({});
        progressWindow->repaint();
    }
    progressBar->setPercentageDisplay (true);
    accessibleProgress::describe (*progressWindow, title);
    juce::Component::SafePointer<PatchLibraryView> self (this);
    progressWindow->enterModalState (true, juce::ModalCallbackFunction::create ([self, onCancel] (int result)
                                                                                {
                                                                                    if (self != nullptr && result == 0)
                                                                                        onCancel();
                                                                                }));
}

void PatchLibraryView::closeProgress()
{
    if (progressWindow != nullptr)
    {
        // Any result other than 0 will do: 0 would run the cancel callback on a job that has just
        // ended.
        progressWindow->exitModalState (1);
        progressWindow->setVisible (false);
    }
    // The keyboard goes back where it was (the grid, mostly), as it would to a
    // window that a dialog covered.
    if (auto* before = std::exchange (focusBeforeProgress, nullptr).getComponent(); before != nullptr && before->isShowing())
        before->grabKeyboardFocus();
}

// Starts reading every place into the library and returns at once. The dumps come in through
// onDump, and the report is written when the job ends. Edits not yet sent are not asked about,
// since it is the Kelto's side of the library that is being set.
void PatchLibraryView::readAll()
{
    if (isBusy() || gui.refuseWhileBusy ("Read All"))
        return;
    if (! gui.hasMidiOutput())
    {
        log (gui.noKeltoText());
        return;
    }
    // The list of places is left empty for a read of all of them.
    reader = std::make_unique<kelto::ReadJob> ("Read All", std::vector<int>{}, sendOptions.answerTimeoutMs);
    reader->reader.onDump = [this] (int, const juce::MemoryBlock& dump) { library.setFromKelto (dump); };
    reader->reader.onProgress = [this] (int done, int total)
    {
        progress = (double) done / total;
        // Shown by the bar's own timer, a few times a second at most.
        if (progressBar != nullptr)
            progressBar->setTextToDisplay (juce::String (done) + " of " + juce::String (total));
        if (progressWindow != nullptr)
            accessibleProgress::describe (*progressWindow, juce::String (done) + " of " + juce::String (total));
    };
    reader->onEnded = [this]
    {
        // Posted rather than done here, because the job is still inside its own callback and must
        // not be destroyed under it.
        juce::MessageManager::callAsync ([self = juce::Component::SafePointer<PatchLibraryView> (this)]
        {
            if (self == nullptr || self->reader == nullptr)
                return;
            // Moving the job out clears the member, so handleSysex() stops claiming incoming dumps
            // and refresh() sees the read as over. The local pointer keeps the results until the
            // report is written.
            const auto job = std::move (self->reader);
            const auto* done = &job->reader;
            self->closeProgress();
            juce::String text = "Read All: " + juce::String (done->getDone()) + " of " + juce::String (done->getTotal()) + " patches read";
            if (done->wasCancelled())
                text << " (cancelled)";
            else if (done->lostDevice())
                text << " (the Kelto was disconnected)";
            text << ".\n";
            // After a Cancel the missing places are not listed, as there may be hundreds of them
            // and the user knows why.
            if (const auto miss = done->missing(); ! miss.empty() && ! done->wasCancelled())
            {
                juce::StringArray names;
                for (int p : miss)
                    names.add (kelto::Place::textOf (p));
                text << "Not read: " << names.joinIntoString (", ") << "\n";
            }
            self->log (text + "\n");
            self->refresh();
        });
    };
    log ("Reading all patches from the Kelto...\n");
    showProgress ("Read All", [this] { if (reader != nullptr) reader->cancel(); });
    // Nothing in the grid changes until the patches are in; painting all of it
    // again now would cost as much as the read itself on a fast connection.
    refresh (false);
    // The window and the callbacks are ready before the job starts, as it may report at once. If
    // it does not start, the steps are taken back in turn, and refresh() enables the buttons
    // again.
    if (! gui.startJob (*reader))
    {
        reader = nullptr;
        closeProgress();
        refresh();
    }
}

// The first stage of a send: it reads the places with pending edits, and sends nothing itself.
// confirmAfterReading() goes on from there.
void PatchLibraryView::sendChanges()
{
    if (isBusy() || ! library.hasPending() || gui.refuseWhileBusy ("Send Changes"))
        return;
    if (! gui.hasMidiOutput())
    {
        log (gui.noKeltoText());
        return;
    }
    // The places are read again before the question: another page, or the
    // Kelto's own panel, may have stored something there since the library
    // read them, and the question names what is really overwritten.
    std::vector<int> places;
    for (const auto& [place, dump] : library.getPending())
        places.push_back (place);
    // For many places one read of the whole memory can be quicker than single requests; the count
    // of pending places decides which is asked for.
    recheck = std::make_unique<kelto::ReadJob> ("Send Changes", places, sendOptions.answerTimeoutMs, PatchReader::wholeIsFaster (places.size()));
    // The total is raised to at least 1, so no division by zero can reach the bar.
    recheck->reader.onProgress = [this] (int done, int total) { progress = (double) done / juce::jmax (1, total); };
    recheck->onEnded = [this]
    {
        juce::MessageManager::callAsync ([self = juce::Component::SafePointer<PatchLibraryView> (this)]
        {
            if (self != nullptr && self->recheck != nullptr)
                self->confirmAfterReading();
        });
    };
    showProgress ("Send Changes", [this] { if (recheck != nullptr) recheck->cancel(); });
    // Set after showProgress(), which clears the message of a reused window. The flag makes the
    // next run clear this one.
    progressWindow->setMessage ("Reading the places to be overwritten...");
    accessibleProgress::describe (*progressWindow, "Reading the places to be overwritten...");
    progressHasMessage = true;
    refresh (false);
    if (! gui.startJob (*recheck))
    {
        recheck = nullptr;
        closeProgress();
        refresh();
    }
}

// The second stage: takes the fresh dumps into the library, then asks with what they showed. It
// ends early, with nothing sent, when the read was cancelled, the device went away, or no edit
// remains to be sent.
void PatchLibraryView::confirmAfterReading()
{
    const auto job = std::move (recheck);
    const auto* done = &job->reader;
    closeProgress();
    if (done->wasCancelled())
    {
        // The requests already out may still be answered after the Cancel; those dumps are claimed
        // for the library when they come.
        expectLateAnswers (done->missing());
        log ("Send Changes cancelled: nothing was sent.\n\n");
        refresh();
        return;
    }
    if (done->lostDevice())
    {
        log ("The Kelto is not connected: nothing was sent.\n\n");
        refresh();
        return;
    }
    expectLateAnswers (done->missing());

    // What the library showed against what the places hold now.
    juce::StringArray changedSince;
    for (const auto& [place, dump] : done->getDumps())
    {
        // A place the library had not read gives null and is not reported, as there is nothing to
        // compare it with. Where "Bass 1" was shown and "Pad 2" is found, the line reads: A07
        // holds "Pad 2", not "Bass 1" as the library showed.
        if (const auto* before = library.onKelto (place); before != nullptr && *before != dump)
            changedSince.add (kelto::Place::textOf (place) + " holds \"" + PatchLibrary::nameOf (dump) + "\", not \""
                              + library.keltoName (place) + "\" as the library showed");
        // Comes after the comparison: it replaces the old dump and name, which the line above
        // still needs.
        library.setFromKelto (dump);
    }
    refresh();
    if (! changedSince.isEmpty())
        log ("Changed on the Kelto since the library read it:\n" + changedSince.joinIntoString ("\n") + "\n\n");
    // Asked again because the fresh dumps may show that the Kelto already holds what the edits
    // would send.
    if (! library.hasPending())
    {
        log ("Nothing to send: the Kelto already holds every change.\n\n");
        return;
    }

    const auto list = library.overwritesText()
                      + (changedSince.isEmpty() ? juce::String()
                                                : "\nChanged on the Kelto since the library read it:\n" + changedSince.joinIntoString ("\n") + "\n");
    confirmation = std::make_unique<juce::AlertWindow> ("Send Changes",
                                                        PatchLibrary::overwriteQuestion(),
                                                        juce::MessageBoxIconType::QuestionIcon);
    confirmation->addTextBlock (list);
    confirmation->setTitle ("Send Changes");
    confirmation->setDescription (PatchLibrary::overwriteQuestion());
    // The list is a read-only text editor, which takes the editors' dark text
    // from the look and feel: on the alert's dark background it must be light.
    for (auto* child : confirmation->getChildren())
        if (auto* block = dynamic_cast<juce::TextEditor*> (child))
        {
            block->setTitle ("Places to be sent");
            block->setColour (juce::TextEditor::textColourId, palette::base3);
            block->applyColourToAllText (palette::base3);
        }
    confirmation->addButton ("Send Changes", 1, juce::KeyPress (juce::KeyPress::returnKey));
    confirmation->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    juce::Component::SafePointer<PatchLibraryView> self (this);
    // The answer is posted on, as answerConfirmation() destroys the window and this runs inside
    // the window's own modal callback.
    confirmation->enterModalState (true, juce::ModalCallbackFunction::create ([self] (int result)
                                                                              {
                                                                                  if (self != nullptr)
                                                                                      juce::MessageManager::callAsync ([self, result]
                                                                                                                       {
                                                                                                                           if (self != nullptr)
                                                                                                                               self->answerConfirmation (result == 1);
                                                                                                                       });
                                                                              }));
}

// The third stage. It is reached from the question's buttons, or by a direct call while the
// question is still open. In the second case, leaving the modal state posts another call, which
// finds the window gone and returns at the first check, so the send starts once.
void PatchLibraryView::answerConfirmation (bool send)
{
    if (confirmation == nullptr)
        return;
    if (confirmation->isCurrentlyModal())
        confirmation->exitModalState (send ? 1 : 0); // comes back here through the callback
    confirmation->setVisible (false);
    confirmation = nullptr;
    if (send)
        startSend (library.getPending(), false);
    else
        log ("Send Changes cancelled: nothing was sent.\n\n");
}

// Offers the archive's versions of one place in a list. It works without the Kelto, but not while
// a job runs, as taking a version changes the library.
void PatchLibraryView::showHistory (int place)
{
    auto* archived = archive::recorder::current();
    if (archived == nullptr || isBusy())
        return;
    const auto versions = archived->history (place);
    if (versions.empty())
    {
        log ("The patch archive has seen nothing at " + kelto::Place::textOf (place) + ".\n\n");
        return;
    }
    historyPlace = place;
    historyEntries.clear();
    historyWindow = std::make_unique<juce::AlertWindow> ("History of " + kelto::Place::textOf (place),
                                                         "Every version the program has seen at " + kelto::Place::textOf (place)
                                                             + ", newest first. The one taken becomes a change not yet sent.",
                                                         juce::MessageBoxIconType::NoIcon);
    juce::StringArray lines;
    for (const auto& v : versions)
    {
        lines.add (juce::Time (v.timeMs).formatted ("%Y-%m-%d %H:%M:%S") + "  " + v.name + "  (" + archive::howText (v.how) + ")"
                   + (v.onKeltoNow ? "  as on the Kelto now" : ""));
        // Filled in step with the lines, so the index chosen in the box finds the patch. Adding or
        // skipping a line without its entry would take the wrong version.
        historyEntries.push_back (v.patchId);
    }
    historyWindow->addComboBox ("versions", lines);
    historyWindow->addButton ("Take as Change", 1, juce::KeyPress (juce::KeyPress::returnKey));
    historyWindow->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    juce::Component::SafePointer<PatchLibraryView> self (this);
    historyWindow->enterModalState (true, juce::ModalCallbackFunction::create ([self] (int result)
    {
        if (self != nullptr)
            juce::MessageManager::callAsync ([self, result]
            {
                if (self != nullptr)
                    self->answerHistory (result == 1);
            });
    }));
}

// Ends the history question, from its buttons or a direct call, in the same way as
// answerConfirmation(): a second call finds no window and returns.
void PatchLibraryView::answerHistory (bool take)
{
    if (historyWindow == nullptr)
        return;
    // Read before the window is destroyed. Without a choice it is -1, which the range check below
    // turns away.
    const int chosen = historyWindow->getComboBoxComponent ("versions")->getSelectedItemIndex();
    if (historyWindow->isCurrentlyModal())
        historyWindow->exitModalState (take ? 1 : 0); // comes back here through the callback
    historyWindow->setVisible (false);
    historyWindow = nullptr;
    auto* archived = archive::recorder::current();
    if (! take || archived == nullptr || chosen < 0 || chosen >= (int) historyEntries.size())
        return;
    // Looked up by its id now and not kept from when the list was made, as the entry may have been
    // deleted from the archive while the question was open.
    const auto entry = archived->entry (historyEntries[(size_t) chosen]);
    if (! entry.has_value())
    {
        log ("That version is no longer in the patch archive.\n\n");
        return;
    }
    // A dump carries the place it belongs to, and the archived one may name another; it is
    // readdressed so that a later send writes it to this place.
    library.take ({ { historyPlace, PatchLibrary::readdressed (entry->dump, historyPlace) } }, { historyPlace });
    log ("Took " + entry->name + " from the archive for " + kelto::Place::textOf (historyPlace) + " as a change not yet sent.\n\n");
    refresh();
}

// Gives an empty File when no send has been recorded.
juce::File PatchLibraryView::getUndoFolder() const
{
    const auto record = patchBackup::loadUndo (backupRoot);
    return record.has_value() ? record->folder : juce::File();
}

void PatchLibraryView::undoLastSend()
{
    if (isBusy())
        return;
    // Exactly what the last send overwrote, as recorded when it was sent; what
    // else the backup folder holds now is no part of it.
    auto record = patchBackup::loadUndo (backupRoot);
    if (! record.has_value())
    {
        log ("Undo Last Send: nothing to undo.\n\n");
        refresh();
        return;
    }
    // There is no reading and asking beforehand, as in sendChanges(): the true makes the send job
    // put the question itself once it has read the places.
    startSend (std::move (record->dumps), true);
}

// Brings the library in line with what a finished or broken-off send did, place by place. The
// outcomes are numbered as the patches of the plan are.
void PatchLibraryView::takeOutcomes (const PatchRestore& r)
{
    for (int i = 0; i < r.getTotal(); ++i)
    {
        const auto& item = r.getPlan().patches[(size_t) i];
        switch (r.getOutcome (i))
        {
            case PatchRestore::Outcome::identical:
            // A patch that went out without being read back is counted as sent, like one that came
            // back identical.
            case PatchRestore::Outcome::notVerified:
                library.markSent (item.place(), item.patch.message);
                break;
            case PatchRestore::Outcome::differs:
            // What the place holds is uncertain after a wrong or missing answer, so the library
            // forgets what it knew instead of showing a guess.
            case PatchRestore::Outcome::noAnswer:
                library.forgetKelto (item.place());
                break;
            // The library is left as it is, so the edit for such a place still waits to be sent.
            case PatchRestore::Outcome::pending:
                break;
        }
    }
}

// For a store to the Kelto made outside this view. With null there are no outcomes to take over,
// and the page is just refreshed.
void PatchLibraryView::keltoStored (const PatchRestore* stored)
{
    if (stored != nullptr)
        takeOutcomes (*stored);
    refresh();
}

void PatchLibraryView::showBackups()
{
    // Made when missing: there may be no backup yet.
    kelto::files::makeFolder (backupRoot);
    gui.getSeams().dialogs.showFolder (backupRoot);
}

// Starts the job that writes the dumps, for Send Changes and for Undo alike. Both back up to the
// same root, report in the same way and leave an undo record; they differ in their names and in
// who asks the question.
void PatchLibraryView::startSend (std::map<int, juce::MemoryBlock> dumps, bool isUndo)
{
    if (gui.refuseWhileBusy (isUndo ? "Undo Last Send" : "Send Changes"))
        return;
    if (! gui.hasMidiOutput())
    {
        log (gui.noKeltoText());
        return;
    }
    sendIsUndo = isUndo;
    // Copied out before the map is moved into the job: the report at the end needs the places for
    // the journal and for the answers still due.
    sendPlaces.clear();
    for (const auto& [place, dump] : dumps)
        sendPlaces.push_back (place);
    // The send keeps the output it starts on, for its whole life (the link
    // holds it for the job): a Kelto unplugged and back is a new connection,
    // and the send stops there rather than go on through a fresh output.
    sender = std::make_unique<kelto::SendJob> (isUndo ? "Undo Last Send" : "Send Changes", std::move (dumps), backupRoot, sendOptions);
    // Send Changes asked before it started; Undo asks as every overwrite does,
    // once it has read what it will overwrite.
    if (isUndo)
        sender->sender.confirm = [this] (const std::vector<PatchLibrary::Overwrite>& overwrites)
        {
            auto question = PatchLibrary::overwriteQuestion() + "\n";
            for (const auto& o : overwrites)
                question << "\n" << o.describe();
            return gui.getSeams().dialogs.confirm ("Undo Last Send", question, "Undo Last Send");
        };
    sender->sender.onProgress = [this] (const juce::String& text, double p)
    {
        progress = p;
        if (progressWindow != nullptr)
        {
            progressWindow->setMessage (text);
            accessibleProgress::describe (*progressWindow, text);
            progressHasMessage = true;
        }
    };
    sender->onEnded = [this]
    {
        juce::MessageManager::callAsync ([self = juce::Component::SafePointer<PatchLibraryView> (this)]
        {
            if (self == nullptr)
                return;
            // Let go first, before any return, so the computer may sleep again however the send
            // ended.
            self->sendAwake = nullptr;
            if (self->sender == nullptr)
                return;
            // The job is kept as lastSend, so its results can be read after the end, while the
            // empty sender tells runningWrite() and handleSysex() that nothing is being sent.
            self->lastSend = std::move (self->sender);
            self->closeProgress();
            self->gui.writeEnded();
            const auto* done = &self->lastSend->sender;
            kelto::Journal::get().record (self->sendIsUndo ? "Undo Last Send" : "Send Changes", placesLine (self->sendPlaces), done->getSummary());
            // What went out and came back identical is now the Kelto's.
            if (const auto* r = done->getRestore())
                self->takeOutcomes (*r);
            // Answers still on their way when it stopped are the Kelto's, not
            // the page's: the reads that did not come, or the read-backs.
            std::vector<int> unanswered;
            // With a restore, the send got as far as writing, and the read-backs may be late.
            // Without one it stopped while reading the old patches, so the places whose old patch
            // did not come are those still due.
            if (const auto* r = done->getRestore())
            {
                for (int i = 0; i < r->getTotal(); ++i)
                    if (r->getOutcome (i) == PatchRestore::Outcome::noAnswer)
                        unanswered.push_back (r->getPlan().patches[(size_t) i].place());
            }
            else
            {
                for (int place : self->sendPlaces)
                    if (done->getOldPatches().count (place) == 0)
                        unanswered.push_back (place);
            }
            self->expectLateAnswers (unanswered);
            juce::String undoNote;
            // A send that wrote nothing leaves the earlier undo record as it was. An undo that
            // wrote is recorded too, so undoing again puts back what the first undo replaced. A
            // failure to record is added to the report, as the patches themselves have gone out.
            if (done->sentAnything())
                if (const auto saved = patchBackup::saveUndo (self->backupRoot, { done->getBackupFolder(), done->overwritten() }); saved.failed())
                    undoNote = "Note: Undo Last Send could not be recorded: " + saved.getErrorMessage() + ".\n";
            self->log ((self->sendIsUndo ? "Undo Last Send:\n" : "Send Changes:\n") + done->getSummary() + undoNote);
            self->refresh();
        });
    };
    sendAwake = gui.keepAwake (isUndo ? "Undo Last Send" : "Send Changes");
    // The folder is looked up before the job starts, while the record still names the send being
    // undone.
    log (isUndo ? "Putting back the patches from " + getUndoFolder().getFileName() + "...\n" : "Sending changes...\n");
    showProgress (isUndo ? "Undo Last Send" : "Send Changes", [this] { if (sender != nullptr) sender->cancel(); });
    refresh();
    if (! gui.startJob (*sender))
    {
        sender = nullptr;
        sendAwake = nullptr;
        closeProgress();
        refresh();
    }
}

// Describes the send in progress for a caller that wants to stop it: the question, its explanation
// and the action. Empty when no send is running. The action checks again, since the send may end,
// or the view go, before the question is answered.
std::optional<RunningWrite> PatchLibraryView::runningWrite()
{
    if (sender == nullptr)
        return std::nullopt;
    juce::Component::SafePointer<PatchLibraryView> self (this);
    const juce::String job = sendIsUndo ? "Undo Last Send" : "Send Changes";
    return RunningWrite { "Stop sending patches?",
                          job + " has not finished: the Kelto may hold some of the patches and not yet the others. "
                                "Stop after the patch on its way? The console then says which patches were sent and "
                                "which were not.",
                          [self]
                          {
                              // As its Cancel does.
                              if (self != nullptr && self->sender != nullptr)
                                  self->sender->cancel();
                          } };
}

void PatchLibraryView::compareWithBackup()
{
    const auto chosen = gui.getSeams().dialogs.chooseFileToOpen ("Open a backup (a bank file, or any dump in a folder of dumps)...", "*.syx");
    if (! chosen.has_value())
        return;
    // A single dump's file stands for its folder: a folder of dumps is opened by picking one of them.
    auto source = *chosen;
    // A file holding one dump, say a single A07.syx, leads to its parent folder, and all the dumps
    // there are compared. A file with more than one dump is a bank and is opened itself.
    if (! source.isDirectory())
        if (const auto asBank = bankFile::load (source); asBank.ok() && asBank.dumps.size() == 1)
            source = source.getParentDirectory();
    const auto read = bankFile::loadAny (source);
    if (! read.ok())
    {
        log (read.error + "\n\n");
        return;
    }
    compareWith (read.dumps, source.getFileName());
}

// Keeps the dumps as the opened backup, marks the places that differ and returns how many there
// are. Take Selected draws on these dumps later, and a new comparison replaces both the dumps and
// the marks.
int PatchLibraryView::compareWith (std::map<int, juce::MemoryBlock> other, const juce::String& what)
{
    backup = std::move (other);
    const auto differ = library.differences (backup);
    grid.marked = std::set<int> (differ.begin(), differ.end());
    int unread = 0;
    // Unread places count as differing here, so they are numbered apart: of 5 that differ, 2 may
    // merely not have been read yet.
    for (int place : differ)
        unread += library.isRead (place) ? 0 : 1;
    log ("Compared with " + what + ": " + juce::String ((int) differ.size()) + " of " + juce::String ((int) backup.size()) + " places differ"
         + (unread == 0 ? juce::String (".\n\n")
                        : juce::String (", ") + juce::String (unread) + " of them not read from the Kelto (Read All reads them).\n\n"));
    refresh();
    return (int) differ.size();
}

// The window is made at the first call, kept, and brought forward by later ones. Its lists are
// filled anew each time, as the archive may have grown meanwhile.
ArchiveWindow& PatchLibraryView::openArchive()
{
    if (archiveWindow == nullptr)
    {
        archiveWindow = std::make_unique<ArchiveWindow> (gui, *this);
        archiveWindow->centreWithSize (archiveWindow->getWidth(), archiveWindow->getHeight());
    }
    archiveWindow->getView().refresh();
    archiveWindow->setVisible (true);
    archiveWindow->toFront (true);
    return *archiveWindow;
}

void PatchLibraryView::takeSelected()
{
    std::vector<int> places (grid.selected.begin(), grid.selected.end());
    // The count can be lower than the number selected, since the library decides what it takes, so
    // the message gives the count it returned.
    const int taken = library.take (backup, places);
    log ("Took " + juce::String (taken) + (taken == 1 ? " patch" : " patches") + " from the backup as changes not yet sent.\n\n");
    refresh();
}

void PatchLibraryView::saveLibrary()
{
    std::vector<int> only;
    // One selected place is just where the keyboard stands, so it does not narrow the save: the
    // list stays empty and the whole library is saved. From two places on, the selection is what
    // is saved.
    if (grid.selected.size() > 1)
        only.assign (grid.selected.begin(), grid.selected.end());
    const auto dumps = library.contents (only);
    if (dumps.empty())
    {
        log ("Nothing to save: read the patches first.\n\n");
        return;
    }
    const auto chosen = gui.getSeams().dialogs.chooseFileToSave ("Save as a bank file (.syx) or a folder of dumps (no extension)...",
                                                                 juce::File::getCurrentWorkingDirectory().getChildFile ("Kelto bank.syx"), "*.syx");
    if (! chosen.has_value())
        return;
    const auto result = bankFile::saveAny (*chosen, dumps);
    if (result.failed())
        log ("Error: " + result.getErrorMessage() + ".\n\n");
    else
    {
        // What the window shows is saved, edits not yet sent included, and said.
        int unsent = 0;
        for (const auto& [place, dump] : dumps)
            if (library.getState (place) == PatchLibrary::State::changed)
                ++unsent;
        log ("Saved " + juce::String ((int) dumps.size()) + " patches to " + chosen->getFullPathName()
             + (unsent == 0 ? juce::String()
                            : "\nAs the library shows them: " + juce::String (unsent) + " of them " + (unsent == 1 ? "is a change" : "are changes")
                                  + " not yet sent to the Kelto.")
             + "\n\n");
    }
}

// Puts a text box over the cell. The new name becomes an edit in the library when Return is
// pressed; Escape leaves the name alone. A place that has not been read has no patch to rename.
void PatchLibraryView::beginRename (int place)
{
    if (library.shown (place) == nullptr)
    {
        log (kelto::Place::textOf (place) + " has not been read: nothing to rename.\n\n");
        return;
    }
    // Kept in a member, because the box's callbacks run later and need the place.
    renaming = place;
    // A box still there from an earlier rename is destroyed by this assignment.
    renameBox = std::make_unique<juce::TextEditor> ("renameBox");
    renameBox->setInputRestrictions (16);
    renameBox->setText (library.shownName (place), false);
    renameBox->selectAll();
    // A child of the grid, not of the view, so it scrolls along with its cell. The 34 pixels
    // trimmed off leave the place's number readable beside it.
    grid.addAndMakeVisible (*renameBox);
    renameBox->setBounds (grid.cellBounds (place).withTrimmedLeft (34));
    renameBox->onReturnKey = [this]
    {
        const int place = renaming;
        const auto text = renameBox->getText();
        renaming = -1;
        // The box cannot be deleted here, as this code is called from it and the callback itself
        // belongs to it. It is hidden at once and destroyed from the message loop. The place and
        // the text were copied beforehand.
        juce::MessageManager::callAsync ([self = juce::Component::SafePointer<PatchLibraryView> (this)] { if (self) self->renameBox = nullptr; });
        renameBox->setVisible (false);
        juce::String why;
        // A name the library does not accept is reported, and the place keeps the one it had.
        if (! library.rename (place, text, &why))
            log (why + "\n\n");
        refresh();
    };
    renameBox->onEscapeKey = [this]
    {
        renaming = -1;
        renameBox->setVisible (false);
    };
    renameBox->grabKeyboardFocus();
}

//==============================================================================
PatchLibraryWindow::PatchLibraryWindow (GUI& owner) : SideWindow ("Patch Library", owner)
{
    view = new PatchLibraryView (owner);
    // The window takes ownership of the view, so the member is a plain pointer for access and must
    // not be deleted. The true sizes the window to the view, which set its own size in its
    // constructor.
    setContentOwned (view, true);
    setResizeLimits (400, 300, 4000, 4000);
}
