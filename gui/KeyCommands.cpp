/*
 * Builds the table that ties each command's id, name, description, category and keys to a test of
 * whether it can run and to the action it performs on a GUI. The tests and actions get the GUI as
 * an argument and look up pages, windows and buttons when called, so the table holds no pointer to
 * a window. Most actions click a page's or the library's own button, so shortcut and mouse take
 * the same path. The table is made once, on first use, and read through all(), find() and
 * keyText(); shortcutsText() reads the command manager instead, so commands must be registered
 * there before they can be listed.
 */
#include "gui/KeyCommands.h"

#include "gui/Appearance.h"
#include "gui/GUI.h"
#include "gui/firmware/firmwarePage.h"
#include "gui/patch/patchPage.h"
#include "gui/patch/PatchLibraryWindow.h"
#include "gui/patch/ArchiveWindow.h"

namespace keyCommands
{
namespace
{
// JUCE's commandModifier is the Command key on macOS and Ctrl on the other desktop systems, so one
// table serves them all.
constexpr auto ctrl = juce::ModifierKeys::commandModifier;
constexpr auto shift = juce::ModifierKeys::shiftModifier;
constexpr auto alt = juce::ModifierKeys::altModifier;

// The text character is left at 0, which JUCE's comparison of key presses takes as matching
// whatever character came with the key; only key code and modifiers decide.
juce::KeyPress key (int code, int mods = 0) { return juce::KeyPress (code, juce::ModifierKeys (mods), 0); }

// A page's button pressed as a click would: nothing happens while it is disabled.
std::function<bool (GUI&)> enabled (juce::Button& (*button) (GUI&))
{
    // Captures the accessor, not the button: the state is read afresh at each call, so the answer
    // follows the page as it enables and disables its buttons.
    return [button] (GUI& gui) { return button (gui).isEnabled(); };
}

// `tab` must be the index of the page that holds the button: 0 for the firmware page, 1 for the
// patch page, the same numbers the two page commands pass to showTab.
std::function<void (GUI&)> click (int tab, juce::Button& (*button) (GUI&))
{
    return [tab, button] (GUI& gui)
    {
        // The page comes to the front first, so the user sees the control that acts and what
        // follows from it.
        gui.showTab (tab);
        // triggerClick posts the click to the message queue: the button's handler runs after this
        // function has returned, not inside it.
        button (gui).triggerClick();
    };
}

// These accessors all return plain juce::Button&, so that one function pointer type fits enabled()
// and click() whichever page a button is on.
juce::Button& openButton (GUI& g) { return g.getFirmwarePage().getOpenButton(); }
juce::Button& updateButton (GUI& g) { return g.getFirmwarePage().getUpdateButton(); }
juce::Button& loadFileButton (GUI& g) { return g.getPatchPage().getLoadFileButton(); }
juce::Button& saveFileButton (GUI& g) { return g.getPatchPage().getSaveFileButton(); }
juce::Button& loadFromSynthButton (GUI& g) { return g.getPatchPage().getLoadFromSynthButton(); }
juce::Button& sendToSynthButton (GUI& g) { return g.getPatchPage().getSendToSynthButton(); }
juce::Button& dumpAllButton (GUI& g) { return g.getPatchPage().getDumpAllButton(); }
juce::Button& restoreAllButton (GUI& g) { return g.getPatchPage().getRestoreAllButton(); }

// Null both before the library window has been made and while it is hidden, so a closed library
// counts as none. Callers must check, or run only after a test that did.
PatchLibraryView* library (GUI& g)
{
    auto* window = g.getPatchPage().getLibraryWindow();
    return window != nullptr && window->isVisible() ? &window->getView() : nullptr;
}

// The library's view, opened (and shown) if need be.
PatchLibraryView& openedLibrary (GUI& g) { return g.getPatchPage().openLibrary().getView(); }

// The Patch Archive's window when the keyboard is in it.
ArchiveWindow* archiveWithKeyboard (GUI& g)
{
    // The archive's window is reached through the library's view, but the library itself need not
    // be visible here. The focus must be on a component inside the archive's window; merely being
    // open is not enough, so the shared keys keep acting on the main window while the user works
    // there.
    auto* libraryWindow = g.getPatchPage().getLibraryWindow();
    auto* window = libraryWindow != nullptr ? libraryWindow->getView().getArchiveWindow() : nullptr;
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    return window != nullptr && window->isVisible() && focused != nullptr && window->isParentOf (focused) ? window : nullptr;
}

// The grid's own commands act on its selection, while the keyboard is in the library window.
bool inGrid (GUI& g)
{
    // The grid actions in the table use library (g) without a null check and rely on this test
    // having passed: it refuses a hidden library and a negative current(), which is no place to
    // act on.
    auto* view = library (g);
    if (view == nullptr || view->getGrid().current() < 0)
        return false;
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    return focused != nullptr && (focused == view || view->isParentOf (focused));
}

// For commands that open the library themselves: with no library showing they count as enabled,
// since the action will bring it up. Once it shows, its button decides. The null test must stay
// first, as the right-hand side uses the pointer.
std::function<bool (GUI&)> libraryButton (juce::TextButton& (PatchLibraryView::*button)())
{
    return [button] (GUI& g) { return library (g) == nullptr || (library (g)->*button)().isEnabled(); };
}

std::vector<Command> makeTable()
{
    // Commands are grouped by comparing these texts, so each category is written once and shared
    // by its rows.
    const juce::String firmware ("Firmware"), patches ("Patches"), libraryCategory ("Patch Library"), window ("Window"), view ("View");
    // Columns: id, name, description, category, keys, test, action. An empty {} stands in the
    // test's place where a command has no condition of its own. The first key of a row is the one
    // keyText() shows.
    return {
        { openFirmware, "Open File", "Choose an Intel HEX firmware file", firmware, { key ('o', ctrl) },
          enabled (openButton), click (0, openButton) },
        { updateFirmware, "Update Firmware", "Flash the firmware file opened", firmware, { key ('u', ctrl) },
          enabled (updateButton), click (0, updateButton) },
        { loadPatchFile, "Load File", "Load a patch from a .syx file", patches, { key ('o', ctrl | shift) },
          enabled (loadFileButton), click (1, loadFileButton) },
        { savePatchFile, "Save File", "Save the patch shown to a .syx file", patches, { key ('s', ctrl) },
          enabled (saveFileButton), click (1, saveFileButton) },
        { loadFromSynth, "Load from Synth", "Fetch the patch of the bank and slot shown from the Kelto", patches,
          { key ('g', ctrl) }, enabled (loadFromSynthButton), click (1, loadFromSynthButton) },
        { sendToSynth, "Send to Synth", "Send the patch shown to its bank and slot on the Kelto", patches,
          { key ('g', ctrl | shift) }, enabled (sendToSynthButton), click (1, sendToSynthButton) },
        { dumpAll, "Dump All", "Write every patch of the Kelto to a folder, one file each", patches, { key ('d', ctrl) },
          enabled (dumpAllButton), click (1, dumpAllButton) },
        { restoreAll, "Restore All", "Send a folder or bank file of patches back to the Kelto", patches,
          { key ('r', ctrl | shift) }, enabled (restoreAllButton), click (1, restoreAllButton) },

        { openLibrary, juce::String::fromUTF8 ("Patch Library\xe2\x80\xa6"), "Open the library of all 384 places, the keyboard in its grid",
          libraryCategory, { key ('l', ctrl) }, {},
          [] (GUI& g) { g.getPatchPage().openLibrary().focusOn (openedLibrary (g).getGrid()); } },
        { filterLibrary, "Filter", "Dim the library's places whose name lacks a text; the archive's Search",
          libraryCategory, { key ('f', ctrl) }, {},
          [] (GUI& g)
          {
              if (auto* archive = archiveWithKeyboard (g))
              {
                  // The page is switched before the focus moves, because a component that is not
                  // showing cannot take the keyboard.
                  archive->getView().getTabs().setCurrentTabIndex (0);
                  archive->focusOn (archive->getView().getSearchBox());
              }
              else
                  g.getPatchPage().openLibrary().focusOn (openedLibrary (g).getFilterBox());
          } },
        { openArchive, juce::String::fromUTF8 ("Patch Archive\xe2\x80\xa6"),
          "Open every patch ever seen, the keyboard in its Search box", libraryCategory,
          { key ('a', ctrl | shift) }, {},
          [] (GUI& g)
          {
              // The library is opened first because its view is what opens the archive.
              auto& archive = openedLibrary (g).openArchive();
              archive.getView().getTabs().setCurrentTabIndex (0);
              archive.focusOn (archive.getView().getSearchBox());
          } },
        { readAll, "Read All", "Read all 384 places from the Kelto into the library", libraryCategory, { key ('r', ctrl) },
          libraryButton (&PatchLibraryView::getReadAllButton), [] (GUI& g) { openedLibrary (g).getReadAllButton().triggerClick(); } },
        { sendChanges, "Send Changes", "Send the library's edits to the Kelto (asks first)", libraryCategory,
          { key (juce::KeyPress::returnKey, ctrl) }, libraryButton (&PatchLibraryView::getSendButton),
          [] (GUI& g) { openedLibrary (g).getSendButton().triggerClick(); } },
        { undoLastSend, "Undo Last Send", "Put back what the last send overwrote", libraryCategory, { key ('z', ctrl | shift) },
          libraryButton (&PatchLibraryView::getUndoButton), [] (GUI& g) { openedLibrary (g).getUndoButton().triggerClick(); } },
        { discardChange, "Discard Change", "Undo the edit of the selected place that was not sent", libraryCategory,
          { key ('z', ctrl) }, inGrid, [] (GUI& g) { library (g)->getGrid().discardSelected(); } },
        { renamePlace, juce::String::fromUTF8 ("Rename\xe2\x80\xa6"), "Rename the selected place", libraryCategory,
          { key (juce::KeyPress::F2Key) }, inGrid, [] (GUI& g) { library (g)->beginRename (library (g)->getGrid().current()); } },
        { copyPlace, "Copy", "Copy the selected place, to paste it elsewhere", libraryCategory, { key ('c', ctrl) }, inGrid,
          [] (GUI& g) { library (g)->getGrid().takeSelected (false); } },
        { cutPlace, "Cut (to move or swap)", "Cut the selected place: pasting moves it there", libraryCategory,
          { key ('x', ctrl) }, inGrid, [] (GUI& g) { library (g)->getGrid().takeSelected (true); } },
        { pastePlace, "Paste or Move Here", "Put the place copied or cut at the selected place", libraryCategory,
          { key ('v', ctrl) }, inGrid, [] (GUI& g) { library (g)->getGrid().paste (library (g)->getGrid().current()); } },

        { nextTab, "Next Tab", "Show the next page (the Patch Archive's, when in it)", window,
          { key (juce::KeyPress::tabKey, ctrl), key (juce::KeyPress::pageDownKey, ctrl) }, {},
          [] (GUI& g)
          {
              // The archive gets the next index as it is, possibly one past its last page. The
              // main window wraps here: with two tabs, from index 1, (1 + 1) % 2 gives 0.
              if (auto* archive = archiveWithKeyboard (g))
                  archive->getView().showPage (archive->getView().getTabs().getCurrentTabIndex() + 1);
              else
                  g.showTab ((g.getTabs().getCurrentTabIndex() + 1) % g.getTabs().getNumTabs());
          } },
        { previousTab, "Previous Tab", "Show the previous page (the Patch Archive's, when in it)", window,
          { key (juce::KeyPress::tabKey, ctrl | shift), key (juce::KeyPress::pageUpKey, ctrl) }, {},
          [] (GUI& g)
          {
              // The number of tabs is added before subtracting, because % keeps a negative sign in
              // C++: with two tabs, from index 0, (0 + 2 - 1) % 2 gives 1, where -1 % 2 would stay
              // -1. The archive is handed -1 from its first page.
              if (auto* archive = archiveWithKeyboard (g))
                  archive->getView().showPage (archive->getView().getTabs().getCurrentTabIndex() - 1);
              else
                  g.showTab ((g.getTabs().getCurrentTabIndex() + g.getTabs().getNumTabs() - 1) % g.getTabs().getNumTabs());
          } },
        { firmwareTab, "Firmware Update Page", "Show the firmware page", window, { key ('1', alt) }, {},
          [] (GUI& g) { g.showTab (0); } },
        { patchTab, "Patch Manager Page", "Show the patch page", window, { key ('2', alt) }, {}, [] (GUI& g) { g.showTab (1); } },
        { saveLog, juce::String::fromUTF8 ("Save Log\xe2\x80\xa6"), "Save the console's text to a file", window,
          { key ('s', ctrl | shift) }, {}, [] (GUI& g) { g.saveLog(); } },
        { closeWindow, "Close Window", "Close the Patch Library or Archive (Escape: a question or list)", window,
          { key ('w', ctrl) }, [] (GUI& g) { return library (g) != nullptr || archiveWithKeyboard (g) != nullptr; },
          [] (GUI& g)
          {
              // The archive goes first when the keyboard is in it, so with both windows open the
              // key closes the one in use and leaves the library showing.
              if (auto* archive = archiveWithKeyboard (g))
                  archive->closeButtonPressed();
              else
                  g.closeLibraryWindow();
          } },
        { showShortcuts, juce::String::fromUTF8 ("Keyboard Shortcuts\xe2\x80\xa6"), "List every key of the window", window,
          { key (juce::KeyPress::F1Key) }, {}, [] (GUI& g) { g.showShortcuts(); } },

        // The whole window and its dialogs, kept for the next start (gui/Appearance).
        { zoomIn, "Zoom In", "Make everything bigger", view,
          { key ('=', ctrl), key ('+', ctrl), key (juce::KeyPress::numberPadAdd, ctrl) }, {},
          [] (GUI& g) { appearance::zoomIn (g.getSettings()); } },
        { zoomOut, "Zoom Out", "Make everything smaller", view,
          { key ('-', ctrl), key (juce::KeyPress::numberPadSubtract, ctrl) }, {},
          [] (GUI& g) { appearance::zoomOut (g.getSettings()); } },
        { actualSize, "Actual Size", "Back to 100 %", view, { key ('0', ctrl), key (juce::KeyPress::numberPad0, ctrl) }, {},
          [] (GUI& g) { appearance::resetZoom (g.getSettings()); } },
    };
}
} // namespace

const std::vector<Command>& all()
{
    // Built on the first call and unchanged until the program ends, so pointers and references
    // into it stay valid.
    static const std::vector<Command> table = makeTable();
    return table;
}

// Returns a pointer into the static table, not to be deleted, or null for an id the table lacks.
// Should two rows share an id, the first wins.
const Command* find (juce::CommandID id)
{
    for (auto& c : all())
        if (c.id == id)
            return &c;
    return nullptr;
}

// Gives the table's first key only, so the order within a row matters: zoomIn shows its '=' key,
// not '+' or the number pad's. An unknown id or a row without keys gives an empty text.
juce::String keyText (juce::CommandID id)
{
    const auto* c = find (id);
    return c != nullptr && ! c->keys.empty() ? c->keys.front().getTextDescriptionWithIcons() : juce::String();
}

juce::String shortcutsText (juce::ApplicationCommandManager& manager)
{
    juce::String text;
    for (const auto& category : manager.getCommandCategories())
    {
        text << category << "\n";
        for (const auto id : manager.getCommandsInCategory (category))
        {
            juce::StringArray keys;
            // The keys come from the manager's current mappings rather than the table, so a key
            // reassigned there is listed as it now works.
            for (const auto& k : manager.getKeyMappings()->getKeyPressesAssignedToCommand (id))
                keys.add (k.getTextDescriptionWithIcons());
            // Not checked for null: the id has just come from the manager's own list, so it is
            // registered.
            const auto* info = manager.getCommandForID (id);
            // Padding to 36 characters lines up the names in a fixed-width font; a longer key list
            // is not cut and pushes its name to the right.
            text << "  " << keys.joinIntoString (", ").paddedRight (' ', 36) << "  " << info->shortName << ": "
                 << info->description << "\n";
        }
        text << "\n";
    }
    // Drops the blank line left after the last category and ends the text with exactly one line
    // break.
    return text.trimEnd() + "\n";
}
} // namespace keyCommands
