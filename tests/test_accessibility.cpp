// The window as assistive technology and the keyboard reach it, in-process on
// the emulated Kelto: the accessibility tree of the main window and of the
// Patch Library (roles, titles, the console's text, the grid as a table of
// 384 cells), what is announced when an operation ends, the keys that change
// pages and the order Tab follows, the shortcuts list, and a whole session
// (fetch, move in the library, send) done with keys alone.
#include "gui/ConsoleView.h"
#include "gui/KeyCommands.h"
#include "gui/firmware/firmwarePage.h"
#include "gui/patch/PatchLibraryWindow.h"
#include "gui/patch/ArchiveWindow.h"
#include "gui/patch/patchPage.h"
#include "archive/PatchArchive.h"
#include "GuiTestSupport.h"
#include "HexText.h"

#include <gtest/gtest.h>

#include <functional>
#include <algorithm>
#include <set>
#include <vector>

using kelto::emu::EmulatedBootloader;
using kelto::emu::Mode;
using kelto::emu::PatchMemory;
using kelto::test::runFor;
using kelto::test::runUntil;
using Priority = juce::AccessibilityHandler::AnnouncementPriority;

namespace
{
constexpr auto ctrl = juce::ModifierKeys::commandModifier;
constexpr auto shift = juce::ModifierKeys::shiftModifier;
constexpr auto alt = juce::ModifierKeys::altModifier;

juce::KeyPress key (int code, int mods = 0, juce::juce_wchar character = 0)
{
    return juce::KeyPress (code, juce::ModifierKeys (mods), character);
}

// Every handler under root, root first, depth first as the children are listed.
void walk (juce::AccessibilityHandler& root, std::vector<juce::AccessibilityHandler*>& out)
{
    out.push_back (&root);
    for (auto* child : root.getChildren())
        walk (*child, out);
}

std::vector<juce::AccessibilityHandler*> treeOf (juce::Component& c)
{
    std::vector<juce::AccessibilityHandler*> all;
    if (auto* root = c.getAccessibilityHandler())
        walk (*root, all);
    return all;
}

juce::AccessibilityHandler* titled (const std::vector<juce::AccessibilityHandler*>& tree, const juce::String& title)
{
    for (auto* h : tree)
        if (h->getTitle() == title)
            return h;
    return nullptr;
}

bool isControl (juce::AccessibilityRole role)
{
    using R = juce::AccessibilityRole;
    return role == R::button || role == R::toggleButton || role == R::radioButton || role == R::editableText
           || role == R::comboBox || role == R::slider || role == R::table;
}

// A key as the window system delivers it: through the peer of the window that
// has the keyboard (or of the modal window in front), to the focused component.
void type (const juce::KeyPress& k, juce::Component& fallback)
{
    juce::Component* target = juce::Component::getCurrentlyModalComponent();
    if (target == nullptr)
        target = juce::Component::getCurrentlyFocusedComponent();
    if (target == nullptr || target->getPeer() == nullptr)
        target = &fallback;
    ASSERT_NE (target->getPeer(), nullptr);
    target->getPeer()->handleKeyPress (k);
}

// Counts every mouse event anywhere on the desktop.
struct MouseWatch : juce::MouseListener
{
    MouseWatch() { juce::Desktop::getInstance().addGlobalMouseListener (this); }
    ~MouseWatch() override { juce::Desktop::getInstance().removeGlobalMouseListener (this); }
    void mouseDown (const juce::MouseEvent&) override { ++events; }
    void mouseUp (const juce::MouseEvent&) override { ++events; }
    void mouseDrag (const juce::MouseEvent&) override { ++events; }
    int events = 0;
};

class Access : public kelto::test::GuiTest
{
protected:
    void SetUp() override
    {
        memory().setAnswerDelayMs (1);
        memory().setDumpIntervalMs (0);
        kelto.setWireSpeed (kelto::emu::EmulatedKelto::WireSpeed::none);
        start();
        // What a screen reader would be told, in order.
        gui->getConsole().announce = [this] (const juce::String& text, Priority p) { heard.push_back ({ text, p }); };
    }

    void TearDown() override
    {
        if (auto* modal = juce::Component::getCurrentlyModalComponent())
            modal->exitModalState (0);
    }

    PatchMemory& memory() { return kelto.getPatchMemory(); }
    patchPage& page() { return gui->getPatchPage(); }
    PatchLibraryView& view() { return page().getLibraryWindow()->getView(); }
    void type (const juce::KeyPress& k) { ::type (k, *gui); }
    juce::Component* focused() { return juce::Component::getCurrentlyFocusedComponent(); }

    bool waitForFocusIn (juce::Component& c)
    {
        return runUntil ([&] { return focused() != nullptr && (focused() == &c || c.isParentOf (focused())); }, 2000);
    }

    PatchLibraryView& openLibraryWithKeys()
    {
        type (key ('l', ctrl));
        EXPECT_TRUE (runUntil ([this] { return page().getLibraryWindow() != nullptr && page().getLibraryWindow()->isShowing(); }));
        view().backupRoot = backupRoot();
        view().sendOptions.answerTimeoutMs = 500;
        return view();
    }

    void readAll()
    {
        view().getReadAllButton().triggerClick();
        ASSERT_TRUE (runUntil ([this] { return ! view().isBusy() && view().getLibrary().countRead() == 384; }, 30000));
    }

    struct Heard
    {
        juce::String text;
        Priority priority;
    };
    std::vector<Heard> heard;
};
} // namespace

//==============================================================================
// Every control of both pages has a title and a description; the console is
// static text whose text interface gives the whole log, read only.
TEST_F (Access, MainWindowTreeTitlesEveryControlAndReadsTheLog)
{
    gui->logToConsole ("Loading file mb.hex\nKelto main board firmware v1.2 (CRC: 0x1234ABCD)\n\n");
    for (int tab : { 0, 1 })
    {
        SCOPED_TRACE ("tab " + juce::String (tab));
        ASSERT_TRUE (show (tab));
        const auto tree = treeOf (*gui);
        ASSERT_FALSE (tree.empty());

        // Each control by its own handler (the framework leaves disabled ones out of the tree).
        auto& bar = gui->getTabs().getTabbedButtonBar();
        std::vector<std::pair<juce::Component*, juce::String>> expected { { bar.getTabButton (0), "Firmware Update" },
                                                                          { bar.getTabButton (1), "Patch Manager" },
                                                                          { &gui->getConsole(), "Console" } };
        if (tab == 0)
            expected.insert (expected.end(), { { &gui->getFirmwarePage().getOpenButton(), "Open File" },
                                               { &gui->getFirmwarePage().getUpdateButton(), "Update Firmware" } });
        else
            expected.insert (expected.end(), { { &page().getBankBox(), "Bank" }, { &page().getSlotBox(), "Slot" },
                                               { &page().getNameBox(), "Name" }, { &page().getDumpAllButton(), "Dump All" },
                                               { &page().getRestoreAllButton(), "Restore All" },
                                               { &page().getLoadFileButton(), "Load File" },
                                               { &page().getLoadFromSynthButton(), "Load from Synth" },
                                               { &page().getSendToSynthButton(), "Send to Synth" },
                                               { &page().getSaveFileButton(), "Save File" },
                                               { &page().getLibraryButton(), "Patch Library" } });
        int enabled = 0;
        for (const auto& [component, title] : expected)
        {
            if (! component->isEnabled())
                continue;
            ++enabled;
            const auto found = std::find_if (tree.begin(), tree.end(), [c = component] (auto* h) { return &h->getComponent() == c; });
            ASSERT_NE (found, tree.end()) << title;
            EXPECT_EQ ((*found)->getTitle(), title);
            EXPECT_TRUE ((*found)->getDescription().isNotEmpty()) << title;
        }
        EXPECT_GE (enabled, tab == 0 ? 4 : 9);

        for (auto* h : tree)
            if (isControl (h->getRole()))
            {
                EXPECT_TRUE (h->getTitle().isNotEmpty()) << h->getComponent().getName();
                EXPECT_TRUE (h->getDescription().isNotEmpty()) << h->getTitle();
            }

        auto* log = titled (tree, "Console");
        ASSERT_NE (log, nullptr);
        EXPECT_EQ (log->getRole(), juce::AccessibilityRole::staticText);
        EXPECT_TRUE (log->getDescription().isNotEmpty());
        auto* text = log->getTextInterface();
        ASSERT_NE (text, nullptr);
        EXPECT_TRUE (text->isReadOnly());
        EXPECT_EQ (text->getText ({ 0, text->getTotalNumCharacters() }), console());
        EXPECT_TRUE (console().contains ("CRC: 0x1234ABCD"));
        // Nothing can be written into the log from outside.
        const auto before = console();
        text->setText ("typed");
        EXPECT_EQ (console(), before);
    }
}

//==============================================================================
// Tab goes through each page as it is laid out (the upper row left to right,
// then the lower, then the console) and on to the page tabs, so the Patch
// Manager is reached from the keyboard; Return on its tab shows it.
TEST_F (Access, TabFollowsTheLayoutAndReachesThePatchManager)
{
    ASSERT_TRUE (runUntil ([this] { return gui->hasMidiOutput(); }, 3000));
    auto& bar = gui->getTabs().getTabbedButtonBar();
    auto& firmware = gui->getFirmwarePage();

    struct Case
    {
        int tab;
        std::function<juce::Component&()> first;
        std::function<std::vector<juce::Component*>()> after; // in the order the eye reads them
    };
    const std::vector<Case> cases {
        { 0, [&]() -> juce::Component& { return *bar.getTabButton (0); },
          [&] { return std::vector<juce::Component*> { bar.getTabButton (1), &firmware.getOpenButton(), &firmware.getUpdateButton(),
                                                       &gui->getConsole(), bar.getTabButton (0) }; } },
        { 1, [&]() -> juce::Component& { return page().getBankBox(); },
          [&] { return std::vector<juce::Component*> { &page().getSlotBox(), &page().getNameBox(), &page().getDumpAllButton(),
                                                       &page().getRestoreAllButton(), &page().getLoadFileButton(),
                                                       &page().getLoadFromSynthButton(), &page().getSendToSynthButton(),
                                                       &page().getSaveFileButton(), &page().getLibraryButton(), &gui->getConsole(),
                                                       bar.getTabButton (0), bar.getTabButton (1), &page().getBankBox() }; } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("tab " + juce::String (c.tab));
        ASSERT_TRUE (show (c.tab));
        c.first().grabKeyboardFocus();
        ASSERT_TRUE (waitForFocusIn (c.first()));

        juce::StringArray expected, seen;
        for (auto* next : c.after())
            if (next->isEnabled()) // a disabled control takes no focus
                expected.add (next->getTitle());
        for (int i = 0; i < expected.size(); ++i)
        {
            type (key (juce::KeyPress::tabKey));
            seen.add (focused() != nullptr ? focused()->getTitle() : "(nothing)");
        }
        EXPECT_EQ (seen.joinIntoString (" > "), expected.joinIntoString (" > "));
    }

    // From the firmware page to the Patch Manager with Tab and Return.
    ASSERT_TRUE (show (0));
    bar.getTabButton (0)->grabKeyboardFocus();
    ASSERT_TRUE (waitForFocusIn (*bar.getTabButton (0)));
    type (key (juce::KeyPress::tabKey));
    ASSERT_EQ (focused(), bar.getTabButton (1));
    type (key (juce::KeyPress::returnKey));
    EXPECT_TRUE (runUntil ([this] { return gui->getTabs().getCurrentTabIndex() == 1 && page().isShowing(); }));
}

// Each page key, from a button, a text box and the console (which scrolls
// with PgUp and PgDn): the page changes and the keyboard lands in it.
TEST_F (Access, PageKeysChangePagesFromAnywhere)
{
    struct Case
    {
        const char* what;
        juce::KeyPress k;
        int from;
        int expected;
        bool fromConsole = false;
    };
    const std::vector<Case> cases {
        { "Ctrl+Tab", key (juce::KeyPress::tabKey, ctrl), 0, 1 },
        { "Ctrl+Tab from the last page", key (juce::KeyPress::tabKey, ctrl), 1, 0 },
        { "Ctrl+Shift+Tab", key (juce::KeyPress::tabKey, ctrl | shift), 1, 0 },
        { "Ctrl+PgDn", key (juce::KeyPress::pageDownKey, ctrl), 0, 1 },
        { "Ctrl+PgDn in a text box", key (juce::KeyPress::pageDownKey, ctrl), 1, 0 },
        { "Ctrl+PgUp in a text box", key (juce::KeyPress::pageUpKey, ctrl), 1, 0 },
        { "Alt+2", key ('2', alt), 0, 1 },
        { "Alt+1", key ('1', alt), 1, 0 },
        { "Alt+2 on its own page", key ('2', alt), 1, 1 },
        { "Ctrl+PgDn in the console", key (juce::KeyPress::pageDownKey, ctrl), 0, 1, true },
        { "Ctrl+PgUp in the console", key (juce::KeyPress::pageUpKey, ctrl), 1, 0, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (show (c.from));
        juce::Component& start = c.fromConsole ? static_cast<juce::Component&> (gui->getConsole())
                                 : c.from == 0 ? static_cast<juce::Component&> (gui->getFirmwarePage().getOpenButton())
                                               : static_cast<juce::Component&> (page().getBankBox());
        page().getBankBox().setText ("C", false);
        start.grabKeyboardFocus();
        ASSERT_TRUE (waitForFocusIn (start));

        type (c.k);

        EXPECT_EQ (gui->getTabs().getCurrentTabIndex(), c.expected);
        EXPECT_TRUE (waitForFocusIn (*gui->getTabs().getTabContentComponent (c.expected)));
        EXPECT_EQ (page().getBankBox().getText(), "C"); // the key went to the window, not into the box
    }
}

// F1 lists every command with all its keys; no key does two things; Escape
// closes the list. The console's menu shows the keys of its items.
TEST_F (Access, ShortcutsListAndMenusShowTheKeys)
{
    ASSERT_TRUE (show (0));
    auto& manager = gui->getCommandManager();

    std::map<juce::String, juce::String> owner;
    for (const auto& c : keyCommands::all())
        for (const auto& k : manager.getKeyMappings()->getKeyPressesAssignedToCommand (c.id))
        {
            const auto text = k.getTextDescription();
            EXPECT_EQ (owner.count (text), 0u) << text << " is " << owner[text] << " and " << c.name;
            owner[text] = c.name;
        }

    type (key (juce::KeyPress::F1Key));
    ASSERT_TRUE (runUntil ([this] { return gui->getShortcutsWindow() != nullptr; }));
    juce::TextEditor* list = nullptr;
    for (auto* child : gui->getShortcutsWindow()->getChildren())
        if (auto* t = dynamic_cast<juce::TextEditor*> (child))
            list = t;
    ASSERT_NE (list, nullptr);
    const auto lines = juce::StringArray::fromLines (list->getText());
    for (const auto& c : keyCommands::all())
    {
        ASSERT_FALSE (c.keys.empty()) << c.name;
        juce::String line;
        for (const auto& l : lines)
            if (l.contains (" " + c.name + ": "))
                line = l;
        ASSERT_TRUE (line.isNotEmpty()) << c.name;
        for (const auto& k : c.keys)
            EXPECT_TRUE (line.contains (k.getTextDescriptionWithIcons())) << line;
    }
    type (key (juce::KeyPress::escapeKey));
    EXPECT_TRUE (runUntil ([this] { return gui->getShortcutsWindow() == nullptr; }));

    const auto menu = gui->getConsole().makeMenu();
    std::map<int, juce::String> keys;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        keys[it.getItem().itemID] = it.getItem().shortcutKeyDescription;
    EXPECT_EQ (keys[ConsoleView::copyItem], key ('c', ctrl).getTextDescriptionWithIcons());
    EXPECT_EQ (keys[ConsoleView::saveLogItem], keyCommands::keyText (keyCommands::saveLog));
    EXPECT_EQ (keys[ConsoleView::shortcutsItem], keyCommands::keyText (keyCommands::showShortcuts));
    EXPECT_FALSE (keys[ConsoleView::saveLogItem].isEmpty());
    gui->getConsole().menuItemChosen (ConsoleView::shortcutsItem);
    EXPECT_TRUE (runUntil ([this] { return gui->getShortcutsWindow() != nullptr; }));
}

//==============================================================================
// The library's grid is a table of 64 slots by 6 banks: 384 cells, each with
// its place, its name and its state, where the table puts it.
TEST_F (Access, LibraryGridIsATableOf384NamedCells)
{
    memory().setPatch (0, 7, "Pluck 1", memory().getParameters (0, 7));
    ASSERT_TRUE (show (1));
    openLibraryWithKeys();
    auto& grid = view().getGrid();

    const auto tree = treeOf (*page().getLibraryWindow());
    auto* table = titled (tree, "Patches");
    ASSERT_NE (table, nullptr);
    for (auto* h : tree)
        if (h->getRole() == juce::AccessibilityRole::table)
            table = h;
    ASSERT_EQ (table->getRole(), juce::AccessibilityRole::table);
    ASSERT_EQ (&table->getComponent(), &grid);
    auto* cells = table->getTableInterface();
    ASSERT_NE (cells, nullptr);
    ASSERT_EQ (cells->getNumRows() * cells->getNumColumns(), 384);
    for (auto* h : tree)
        if (isControl (h->getRole()))
            EXPECT_TRUE (h->getTitle().isNotEmpty() && h->getDescription().isNotEmpty()) << h->getComponent().getName();

    auto cell = [&] (int place) { return cells->getCellHandler (place % 64, place / 64); };
    ASSERT_NE (cell (7), nullptr);
    EXPECT_EQ (cell (7)->getTitle(), "A07, not read");

    readAll();
    std::set<const juce::AccessibilityHandler*> distinct;
    for (int place = 0; place < 384; ++place)
    {
        const auto* h = cell (place);
        ASSERT_NE (h, nullptr) << place;
        distinct.insert (h);
        EXPECT_EQ (h->getRole(), juce::AccessibilityRole::cell);
        EXPECT_EQ (h->getTitle(), kelto::Place::textOf (place) + " " + memory().getName (place / 64, place % 64) + ", as on the Kelto");
        EXPECT_EQ (cells->getRowSpan (*h)->begin, place % 64);
        EXPECT_EQ (cells->getColumnSpan (*h)->begin, place / 64);
        ASSERT_NE (h->getCellInterface(), nullptr);
        EXPECT_EQ (h->getCellInterface()->getTableHandler(), table);
    }
    EXPECT_EQ (distinct.size(), 384u);
    EXPECT_EQ (cells->getCellHandler (64, 0), nullptr);
    EXPECT_EQ (cells->getCellHandler (0, 6), nullptr);
    EXPECT_TRUE (cell (7)->getTitle().startsWith ("A07 Pluck 1, "));

    // A move: both places changed and not sent; the one moved to is selected.
    const auto oldName = memory().getName (0, 9);
    grid.dropOnto (7, 9, false);
    EXPECT_EQ (cell (9)->getTitle(), "A09 Pluck 1, changed, not sent");
    EXPECT_EQ (cell (7)->getTitle(), "A07 " + oldName + ", changed, not sent");
    EXPECT_TRUE (cell (9)->getCurrentState().isSelected());
    EXPECT_FALSE (cell (7)->getCurrentState().isSelected());

    // Cut: said of the place that was cut; the filter: said of the places it dims.
    grid.select (9);
    grid.takeSelected (true);
    EXPECT_EQ (cell (9)->getTitle(), "A09 Pluck 1, changed, not sent, cut");
    view().getFilterBox().setText ("Pluck", true);
    ASSERT_TRUE (runUntil ([&] { return grid.filter == "Pluck"; }));
    EXPECT_EQ (cell (9)->getTitle(), "A09 Pluck 1, changed, not sent, cut");
    if (! oldName.containsIgnoreCase ("Pluck"))
        EXPECT_TRUE (cell (7)->getTitle().endsWith (", outside the filter")) << cell (7)->getTitle();

    // Selecting a cell through assistive technology selects that place.
    ASSERT_TRUE (cell (130)->getActions().invoke (juce::AccessibilityActionType::press));
    EXPECT_EQ (grid.current(), 130);
}

//==============================================================================
// What a screen reader hears when each kind of patch operation ends, well or
// not: the whole entry, once; failures urgently. A Dump All is one
// announcement, not one per patch.
TEST_F (Access, EachPatchOperationAnnouncesHowItEnded)
{
    memory().setPatch (0, 7, "Pluck 1", memory().getParameters (0, 7));
    ASSERT_TRUE (show (1));
    ASSERT_TRUE (runUntil ([this] { return gui->hasMidiOutput(); }, 3000));
    const auto dumpFolder = folder.getFile ("dump");

    struct Step
    {
        const char* what;
        std::function<void()> run;       // starts it
        std::function<bool()> ended;     // it has ended
        juce::String said;               // part of what is heard
        Priority priority;
        // The Kelto goes on sending the rest of the memory after a cancelled
        // read; each of those dumps is an entry of its own, heard after this one.
        bool moreMayFollow = false;
    };
    const std::vector<Step> steps {
        { "Load from Synth, complete",
          [&] {
              page().getBankBox().setText ("A", true);
              page().getSlotBox().setText ("7", true);
              page().getLoadFromSynthButton().triggerClick();
          },
          [&] { return page().getPatch().name == "Pluck 1"; }, "Loaded patch A07:Pluck 1", Priority::medium },
        { "Read All, complete", [&] { openLibraryWithKeys().getReadAllButton().triggerClick(); },
          [&] { return view().getLibrary().countRead() == 384 && ! view().isBusy(); }, "Read All: 384 of 384 patches read.",
          Priority::medium },
        { "Send Changes, cancelled",
          [&] {
              view().getGrid().dropOnto (1, 2, false);
              view().getSendButton().triggerClick();
              ASSERT_TRUE (runUntil ([&] { return view().getConfirmation() != nullptr; }));
              view().answerConfirmation (false);
          },
          [&] { return ! view().isBusy(); }, "Send Changes cancelled: nothing was sent.", Priority::medium },
        { "Send Changes, complete",
          [&] {
              view().getSendButton().triggerClick();
              ASSERT_TRUE (runUntil ([&] { return view().getConfirmation() != nullptr; }));
              view().answerConfirmation (true);
          },
          [&] { return ! view().isBusy() && ! view().getLibrary().hasPending(); }, "Send Changes:", Priority::medium },
        { "Dump All, complete",
          [&] {
              memory().setDumpIntervalMs (0);
              dialogs.answer (dumpFolder);
              page().getDumpAllButton().triggerClick();
          },
          [&] { return page().getDumpsWritten() == 384 && page().getRequestMode() == patchPage::singleRequest; }, "384",
          Priority::medium },
        { "Load from Synth, no device",
          [&] {
              kelto.setMode (Mode::unplugged);
              ASSERT_TRUE (runUntil ([&] { return ! gui->hasMidiOutput(); }, 3000));
              kelto::test::press (page().getSlotBox(), key (juce::KeyPress::returnKey));
          },
          [] { return true; }, "No device detected.", Priority::high },
        { "Dump All, no device",
          [&] {
              dialogs.answer (folder.getFile ("dump2"));
              page().getDumpAllButton().triggerClick();
          },
          [] { return true; }, "No device detected.", Priority::high },
        { "Read All, cancelled",
          [&] {
              kelto.setMode (Mode::running);
              ASSERT_TRUE (runUntil ([&] { return gui->hasMidiOutput(); }, 3000));
              memory().setDumpIntervalMs (20);
              view().getReadAllButton().triggerClick();
              ASSERT_TRUE (runUntil ([&] { return view().getProgressWindow() != nullptr && view().getProgressWindow()->isCurrentlyModal(); }));
              ASSERT_TRUE (runUntil ([&] { return view().getProgressWindow()->getDescription().contains (" of 384"); }));
              type (key (juce::KeyPress::escapeKey));
          },
          [&] { return ! view().isBusy(); }, "(cancelled)", Priority::medium, true },
    };

    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.what);
        heard.clear();
        s.run();
        ASSERT_TRUE (runUntil ([&] { return ! heard.empty() && s.ended(); }, 30000)) << console();
        runFor (50); // nothing more is said of it
        if (! s.moreMayFollow)
            ASSERT_EQ (heard.size(), 1u) << heard.back().text;
        EXPECT_TRUE (heard[0].text.contains (s.said)) << heard[0].text;
        EXPECT_EQ (heard[0].priority, s.priority) << heard[0].text;
        EXPECT_FALSE (heard[0].text.contains ("\n"));
        // Said as the console shows it, its lines as one.
        EXPECT_TRUE (console().replace ("\n", " ").contains (heard[0].text)) << heard[0].text;
    }
    EXPECT_EQ (dumpFolder.getNumberOfChildFiles (juce::File::findFiles, "*.syx"), 384);
}

// Firmware updates, main board and voice cards: complete, and failed.
TEST_F (Access, EachFirmwareUpdateAnnouncesHowItEnded)
{
    std::vector<uint8_t> mb (32 * 256);
    for (size_t a = 0; a < mb.size(); ++a)
        mb[a] = (uint8_t) (a * 13 + (a >> 9));
    kelto::test::putHeader (mb, 0x100, "KeltoMB2", 1, 2, (uint32_t) mb.size(), 256);
    std::vector<uint8_t> vc { 'K', 'e', 'l', 't', 'o', 'V', 'C', '2', 1, 2, 0, 0, 0, 40, 0, 0, 0, 16, 0 };
    for (int i = 0; vc.size() < 40; ++i)
        vc.push_back ((uint8_t) (0x31 * i + 5));
    const auto mbFile = folder.getFile ("mb.hex"), vcFile = folder.getFile ("vc.hex");
    mbFile.replaceWithText (kelto::test::toHex (mb));
    vcFile.replaceWithText (kelto::test::toHex (vc));
    auto& page = gui->getFirmwarePage();
    ASSERT_TRUE (show (0));

    struct Step
    {
        const char* what;
        std::function<void()> prepare;
        juce::File file;
        std::vector<bool> answers; // the update's question, then Retry's
        juce::String said;
        Priority priority;
    };
    const std::vector<Step> steps {
        { "voice cards, complete", [] {}, vcFile, { true }, "Updating...Complete.", Priority::medium },
        { "voice cards, no MIDI output",
          [&] {
              kelto.setMode (Mode::unplugged);
              ASSERT_TRUE (runUntil ([&] { return ! gui->hasMidiOutput(); }, 3000));
          },
          vcFile, {}, "MIDI Output Error", Priority::high },
        { "main board, complete",
          [&] {
              kelto.setMode (Mode::updateMode);
              ASSERT_TRUE (runUntil ([&] { return gui->getStatusLabel().getText() == "Kelto Bootloader Connected"; }, 3000));
          },
          mbFile, { true }, "Updating...Complete.", Priority::medium },
        { "main board, failed", [&] { kelto.getBootloader().setFault (EmulatedBootloader::Fault::wrongChecksum, 0x04); }, mbFile,
          { true, false }, "Updating...Failed: checksum mismatch", Priority::high },
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.what);
        s.prepare();
        heard.clear();
        dialogs.answer (s.file);
        page.getOpenButton().triggerClick();
        ASSERT_TRUE (runUntil ([&] { return ! heard.empty(); }));
        EXPECT_TRUE (heard[0].text.startsWith ("Loading file " + s.file.getFileName() + " Kelto ")) << heard[0].text;
        ASSERT_TRUE (page.getUpdateButton().isEnabled());
        for (bool yes : s.answers)
            dialogs.answerConfirm (yes);
        heard.clear();
        page.getUpdateButton().triggerClick();
        ASSERT_TRUE (runUntil ([&] { return ! heard.empty() && ! gui->updateInProgress
                                            && juce::Component::getCurrentlyModalComponent() == nullptr; }, 20000)) << console();
        runFor (50);
        juce::StringArray all;
        for (auto& h : heard)
            all.add (h.text);
        ASSERT_EQ (heard.size(), 1u) << all.joinIntoString (" | ");
        EXPECT_TRUE (heard[0].text.startsWith (s.said) || heard[0].text.contains (s.said)) << heard[0].text;
        EXPECT_EQ (heard[0].priority, s.priority) << heard[0].text;
    }
}

//==============================================================================
// A whole session without the mouse: to the Patch Manager, a patch fetched by
// typing its place, the library opened and read, a patch moved with cut and
// paste, and the change sent after the question, all by key presses.
TEST_F (Access, FetchMoveAndSendWithTheKeyboardAlone)
{
    memory().setPatch (0, 7, "Pluck 1", memory().getParameters (0, 7));
    const auto a09 = memory().getName (0, 9);
    ASSERT_TRUE (show (0));
    ASSERT_TRUE (runUntil ([this] { return gui->hasMidiOutput(); }, 3000));
    MouseWatch mouse;

    type (key ('2', alt));
    ASSERT_EQ (gui->getTabs().getCurrentTabIndex(), 1);
    ASSERT_TRUE (waitForFocusIn (page().getBankBox()));
    type (key ('a', 0, 'a'));
    type (key (juce::KeyPress::tabKey));
    ASSERT_TRUE (waitForFocusIn (page().getSlotBox()));
    type (key ('7', 0, '7'));
    type (key (juce::KeyPress::returnKey));
    ASSERT_TRUE (runUntil ([this] { return page().getPatch().name == "Pluck 1"; })) << console();

    type (key ('l', ctrl));
    ASSERT_TRUE (runUntil ([this] { return page().getLibraryWindow() != nullptr && page().getLibraryWindow()->isShowing(); }));
    view().backupRoot = backupRoot();
    view().sendOptions.answerTimeoutMs = 500;
    view().sendOptions.lateAnswerGraceMs = 0;
    auto& grid = view().getGrid();
    ASSERT_TRUE (waitForFocusIn (grid));

    type (key ('r', ctrl));
    ASSERT_TRUE (runUntil ([this] { return ! view().isBusy() && view().getLibrary().countRead() == 384; }, 30000));
    ASSERT_TRUE (waitForFocusIn (grid));

    for (int i = 0; i < 8; ++i) // the first Down selects A00
        type (key (juce::KeyPress::downKey));
    ASSERT_EQ (grid.current(), 7);
    type (key ('x', ctrl));
    type (key (juce::KeyPress::downKey));
    type (key (juce::KeyPress::downKey));
    type (key ('v', ctrl));
    ASSERT_EQ (view().getLibrary().shownName (9), "Pluck 1");
    ASSERT_EQ (view().getLibrary().getState (9), PatchLibrary::State::changed);

    type (key (juce::KeyPress::returnKey, ctrl));
    ASSERT_TRUE (runUntil ([this] { return view().getConfirmation() != nullptr && view().getConfirmation()->isCurrentlyModal(); }));
    type (key (juce::KeyPress::returnKey));
    ASSERT_TRUE (runUntil ([this] { return view().getLastSend() != nullptr && ! view().isBusy(); }, 30000)) << console();

    EXPECT_EQ (memory().getName (0, 9), "Pluck 1");
    EXPECT_EQ (memory().getName (0, 7), a09);
    EXPECT_FALSE (view().getLibrary().hasPending());
    EXPECT_EQ (mouse.events, 0);

    // Ctrl+W closes the library window again.
    type (key ('w', ctrl));
    EXPECT_FALSE (page().getLibraryWindow()->isVisible());
}

//==============================================================================
// The Patch Archive's window: reached with Ctrl+Shift+A, every control of its
// three pages titled and described, the list a table whose rows read as their
// entries, Tab through the Patches page as it is laid out, and Ctrl+Tab to
// the next page of the archive (not of the main window).
TEST_F (Access, ArchiveWindowTitlesEveryControlAndReadsItsRows)
{
    kelto::test::TempFolder data;
    ASSERT_TRUE (archive::recorder::use (data.getFile ("archive.sqlite")).isEmpty());
    memory().setPatch (0, 7, "Pluck 1", memory().getParameters (0, 7));
    ASSERT_TRUE (show (1));
    ASSERT_TRUE (runUntil ([this] { return gui->hasMidiOutput(); }, 3000));
    openLibraryWithKeys();
    readAll();
    ASSERT_TRUE (waitForFocusIn (view().getGrid()));

    type (key ('a', ctrl | shift));
    auto* window = view().getArchiveWindow();
    ASSERT_NE (window, nullptr);
    auto& archiveView = window->getView();
    ASSERT_TRUE (waitForFocusIn (archiveView.getSearchBox()));
    auto& list = archiveView.getEntryList();
    ASSERT_EQ (list.getEntries().size(), 384u);

    for (int page = 0; page < 3; ++page)
    {
        SCOPED_TRACE ("page " + juce::String (page));
        archiveView.getTabs().setCurrentTabIndex (page);
        if (page == 0)
            list.selectRow (0); // the panel's controls are there for a selection
        const auto tree = treeOf (*window);
        int controls = 0;
        for (auto* h : tree)
            if (isControl (h->getRole()) && h->getComponent().isShowing())
            {
                ++controls;
                EXPECT_TRUE (h->getTitle().isNotEmpty()) << h->getComponent().getName();
                EXPECT_TRUE (h->getDescription().isNotEmpty()) << h->getTitle();
            }
        // The tabs, and what each page offers now (the framework leaves disabled controls out).
        EXPECT_EQ (controls, std::vector<int> ({ 14, 5, 6 })[(size_t) page]);
    }

    // The list is a table; each row reads as its entry, newest first.
    archiveView.getTabs().setCurrentTabIndex (0);
    const auto tree = treeOf (*window);
    auto* table = titled (tree, "Archived patches");
    ASSERT_NE (table, nullptr);
    ASSERT_EQ (table->getRole(), juce::AccessibilityRole::table);
    ASSERT_NE (table->getTableInterface(), nullptr);
    EXPECT_EQ (table->getTableInterface()->getNumRows(), 384);
    auto* row = table->getTableInterface()->getRowHandler (0);
    ASSERT_NE (row, nullptr);
    EXPECT_EQ (row->getTitle(), list.describeRow (0));
    EXPECT_TRUE (row->getTitle().startsWith (memory().getName (5, 63) + ", last at F63, seen 1 time, last ")) << row->getTitle();

    // Tab follows the page as it is laid out.
    archiveView.getSearchBox().grabKeyboardFocus();
    ASSERT_TRUE (waitForFocusIn (archiveView.getSearchBox()));
    const juce::StringArray expected { "Tag", "Favourites only", "Import", "Archived patches", "Tags", "Favourite", "Note",
                                       "Take into Library", "Export", "Delete" };
    juce::StringArray seen;
    for (int i = 0; i < expected.size(); ++i)
    {
        type (key (juce::KeyPress::tabKey));
        seen.add (focused() != nullptr ? focused()->getTitle() : "(nothing)");
    }
    EXPECT_EQ (seen.joinIntoString (" > "), expected.joinIntoString (" > "));

    // Ctrl+Tab: the archive's next page, the keyboard in it; the main window stays.
    type (key (juce::KeyPress::tabKey, ctrl));
    EXPECT_EQ (archiveView.getTabs().getCurrentTabIndex(), 1);
    EXPECT_TRUE (waitForFocusIn (archiveView.getFindDuplicatesButton()));
    EXPECT_EQ (gui->getTabs().getCurrentTabIndex(), 1);
    window->setVisible (false);
    archive::recorder::stop();
}
