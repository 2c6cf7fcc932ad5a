/*
 * Builds and runs the main window: two page tabs, a console and a status line, with the link to
 * the Kelto behind them. A timer has the link look for instruments and then refreshes the status
 * line and the choice of Kelto; the pages come back here to log, to start jobs, to pick files and
 * to pause the detection. updateInProgress is the shared brake: while it is set, drops, closing
 * and the commands other than the shortcuts list are refused. The constructor and the destructor
 * depend on their order, because the controls, the pages and the link reach each other through
 * pointers and callbacks.
 */
#include "gui/GUI.h"

#include "archive/PatchArchive.h"
#include "common/SafeFile.h"
#include "journal/Journal.h"

#include "gui/firmware/firmwarePage.h"
#include "gui/KeyCommands.h"
#include "gui/Palette.h"
#include "gui/patch/patchPage.h"
#include "gui/patch/PatchLibraryWindow.h"
#include "patch/PatchBackup.h"
#include "patch/PatchTexts.h"
#include "link/KeltoIdentity.h"

namespace
{
// Ends with a blank line, which closes an entry in the console, so the first message after it
// begins an entry of its own.
constexpr const char* kBanner = "Vintrabel Kelto Firmware Update Utility v0.5\n\n";
} // namespace

juce::File GUI::getBackupRoot() const
{
    // A default-constructed File stands for "not set"; a folder given in the seams wins over the
    // default one.
    return seams.backupRoot != juce::File() ? seams.backupRoot : patchBackup::defaultRoot();
}

void GUI::startArchive (const juce::File& archiveFile)
{
    // Recording may fail on the backup's thread: the console is written on the message thread.
    juce::Component::SafePointer<GUI> self (this);
    // The handler is set before use() is called, so that a problem met while the archive is being
    // taken up already has somewhere to go.
    archive::recorder::setProblemHandler ([self] (const juce::String& text)
    {
        // The SafePointer is tested inside the posted message, not when posting: the window may be
        // destroyed between the two.
        juce::MessageManager::callAsync ([self, text]
        {
            if (self != nullptr)
                self->logToConsole (text + "\n");
        });
    });
    // An empty message means the archive was taken; any other text is the reason and goes to the
    // console.
    if (const auto message = archive::recorder::use (archiveFile, getBackupRoot()); message.isNotEmpty())
        logToConsole (message + "\n");
}

GUI::GUI (kelto::Seams s) : seams (s), link (std::make_unique<kelto::KeltoLink> (s.midi, s.hid))
{
    // What nobody asked for goes to the patch page: dumps from the Kelto's own
    // front panel are shown there, late answers taken by whoever awaited them.
    link->onUnasked = [this] (const juce::MemoryBlock& message, double arrivedMs)
    {
        // Null until the end of the constructor and again from the start of the destructor's
        // teardown; a message that comes in either stretch is dropped.
        if (patchPageRef != nullptr)
            patchPageRef->handleSysex (message, arrivedMs);
    };
    // The kept choice is handed to the link before its first look, which detectMidiPorts() makes
    // further down.
    link->choose (settings.chosenKelto());

    // The colours and size the user chose, before anything is drawn.
    appearance::applyKeptPalette (settings);
    appearance::applyZoom (appearance::keptZoom (settings));

    setLookAndFeel (&lookAndFeel);
    // Alert windows and pop-up menus are not children of this component, so they get these colours
    // through the desktop's default.
    juce::Desktop::getInstance().setDefaultLookAndFeel (&lookAndFeel);

    tabs = std::make_unique<juce::TabbedComponent> (juce::TabbedButtonBar::TabsAtTop);
    addAndMakeVisible (*tabs);
    tabs->setTabBarDepth (48);
    // The last argument makes the tabs own the page and delete it. The order of the two calls is
    // fixed: index 0 is taken as the firmware page and index 1 as the patch page in
    // getFirmwarePage(), filesDropped() and the cast to patchPageRef.
    tabs->addTab ("  Firmware Update  ", palette::base03, new firmwarePage (*this), true);
    tabs->addTab ("Patch Manager", palette::base03, new patchPage (*this), true);
    tabs->setCurrentTabIndex (0);

    // Shown only while several Keltos are connected.
    keltoChoice = std::make_unique<juce::ComboBox> ("keltoChoice");
    // Added but left hidden: showKeltoChoice() shows it and makes room for it at the same time.
    addChildComponent (*keltoChoice);
    keltoChoice->setTextWhenNothingSelected ("Choose a Kelto");
    keltoChoice->setTitle ("Kelto");
    keltoChoice->setDescription ("Several Keltos are connected: the one the window works with");
    keltoChoice->onChange = [this]
    {
        const auto& keltos = link->getInstruments();
        // Item ids start at 1 and 0 means that nothing is selected, so id 2 stands for keltos[1].
        // The upper bound covers a list of instruments that has become shorter than the one the
        // box shows.
        if (const int id = keltoChoice->getSelectedId(); id > 0 && id <= (int) keltos.size())
            chooseKelto (keltos[(size_t) id - 1].name);
    };

    statusLabel = std::make_unique<juce::Label> ("new label", juce::String());
    addAndMakeVisible (*statusLabel);
    statusLabel->setFont (juce::Font (13.0f, juce::Font::plain));
    statusLabel->setJustificationType (juce::Justification::centredLeft);
    statusLabel->setEditable (false, false, false);
    statusLabel->setColour (juce::Label::textColourId, palette::base0);

    console = std::make_unique<ConsoleView> ("new text editor");
    addAndMakeVisible (*console);
    console->setColour (juce::TextEditor::textColourId, palette::base0);
    console->setColour (juce::TextEditor::backgroundColourId, palette::base03);

    consoleLabel = std::make_unique<juce::Label> ("new label", "CONSOLE");
    addAndMakeVisible (*consoleLabel);
    consoleLabel->setFont (juce::Font (juce::Font::getDefaultMonospacedFontName(), 15.0f, juce::Font::plain));
    consoleLabel->setJustificationType (juce::Justification::centredLeft);
    consoleLabel->setEditable (false, false, false);
    consoleLabel->setColour (juce::Label::textColourId, palette::base1);

    lookAndFeel.setColour (juce::TabbedButtonBar::tabOutlineColourId, palette::cyan);
    lookAndFeel.setColour (juce::TabbedButtonBar::tabTextColourId, palette::base01);
    lookAndFeel.setColour (juce::TabbedButtonBar::frontOutlineColourId, juce::Colour (0x00000000));
    lookAndFeel.setColour (juce::TabbedButtonBar::frontTextColourId, palette::cyan);
    lookAndFeel.setColour (juce::TextEditor::focusedOutlineColourId, palette::cyan);
    lookAndFeel.setColour (juce::AlertWindow::backgroundColourId, palette::base02);
    lookAndFeel.setColour (juce::AlertWindow::textColourId, palette::base3);
    lookAndFeel.setColour (juce::AlertWindow::outlineColourId, palette::base1);
    lookAndFeel.setColour (juce::ProgressBar::backgroundColourId, palette::cyan.withAlpha ((juce::uint8) 0x55));
    lookAndFeel.setColour (juce::ProgressBar::foregroundColourId, palette::cyan);
    lookAndFeel.setColour (juce::ComboBox::textColourId, palette::base0);
    lookAndFeel.setColour (juce::ComboBox::backgroundColourId, juce::Colour (0x00000000));
    lookAndFeel.setColour (juce::ComboBox::outlineColourId, palette::base0);
    lookAndFeel.setColour (juce::ComboBox::buttonColourId, juce::Colour (0x00000000));
    lookAndFeel.setColour (juce::ComboBox::arrowColourId, palette::cyan);
    tabs->setOutline (0);
    console->setFont (juce::Font (juce::Font::getDefaultMonospacedFontName(), 15.0f, juce::Font::plain));

    // Calls resized() at once, which uses the tabs, the labels and the console without a null
    // check, so they must all have been made above this line.
    setSize (600, 376);

    // Sets the connection flags without waiting for the first tick. It writes no status text; that
    // comes with timerCallback().
    detectMidiPorts();
    startTimer (kDetectionIntervalMs);

    console->setText (kBanner);
    console->onSaveLog = [this] { saveLog(); };
    console->onShowShortcuts = [this] { showShortcuts(); };
    console->saveLogKey = keyCommands::keyText (keyCommands::saveLog);
    console->shortcutsKey = keyCommands::keyText (keyCommands::showShortcuts);
    console->addWindowItems = [this] (juce::PopupMenu& menu) { addWindowMenuItems (menu); };

    // A plain pointer to a page the tabs own. From here on the link's unasked messages reach the
    // page.
    patchPageRef = dynamic_cast<patchPage*> (tabs->getTabContentComponent (1));
    jassert (patchPageRef != nullptr);

    describeControls();

    // Every command is this component's, wherever the keyboard is.
    commandManager.registerAllCommandsForTarget (this);
    commandManager.setFirstCommandTarget (this);
    // JUCE asks a component's key listeners before its own keyPressed(), so GUI::keyPressed() gets
    // only the keys the command mappings did not use.
    addKeyListener (commandManager.getKeyMappings());
}

void GUI::describeControls()
{
    setTitle ("KeltoUtil");
    tabs->setTitle ("Pages");
    tabs->setDescription ("The firmware page and the patch page; Ctrl+Tab or Alt+1 and Alt+2 change pages");
    auto& bar = tabs->getTabbedButtonBar();
    // The tabs are in the window's one Tab order, not a little circle of their own.
    bar.setFocusContainerType (juce::Component::FocusContainerType::none);
    for (int i = 0; i < bar.getNumTabs(); ++i)
    {
        // The page tabs take the keyboard too, so that Tab reaches the Patch Manager.
        auto* tab = bar.getTabButton (i);
        tab->setWantsKeyboardFocus (true);
        // The first tab's name is padded with spaces for its looks; trimmed, a screen reader gets
        // "Firmware Update", and for i = 0 the description becomes "Shows the Firmware Update page
        // (Alt+1)".
        tab->setTitle (bar.getTabNames()[i].trim());
        tab->setDescription ("Shows the " + bar.getTabNames()[i].trim() + " page (Alt+" + juce::String (i + 1) + ")");
    }
    statusLabel->setTitle ("Status");
    statusLabel->setDescription ("Whether the Kelto is connected, waiting in update mode or absent, and how far a long job has got");
    consoleLabel->setAccessible (false); // the console carries the same title itself
    console->setTitle ("Console");
    console->setDescription ("Every step and every result; the results are announced as they come (Shift+F10: its menu)");
}

GUI::~GUI()
{
    // First of all, so that no tick can reach the controls and the link that are taken down below.
    stopTimer();
    shortcutsWindow = nullptr;

    closeQuestion = nullptr;
    // Cleared before the tabs delete the page it points to: the link is still alive here, and its
    // onUnasked handler tests this pointer. The pages themselves go while the console and the link
    // still exist.
    patchPageRef = nullptr;
    tabs.reset();
    statusLabel.reset();
    console.reset();
    consoleLabel.reset();
    keltoChoice.reset();
    // No more MIDI callbacks once the link has gone; messages already posted
    // find it gone.
    link.reset();

    // The desktop's default is cleared only if it is still this one, so a default set by someone
    // else stays. Both uses must end here, before the member lookAndFeel is destroyed; JUCE
    // asserts if a component still uses it then.
    if (&juce::Desktop::getInstance().getDefaultLookAndFeel() == &lookAndFeel)
        juce::Desktop::getInstance().setDefaultLookAndFeel (nullptr);
    setLookAndFeel (nullptr);
}

// The caller owns the hold and has to keep it as long as the job lasts. A null result is no reason
// to stop: without a sleep seam it comes silently, after a failure with a note in the console.
std::unique_ptr<kelto::SleepInhibitor::Hold> GUI::keepAwake (const juce::String& job)
{
    if (seams.sleep == nullptr)
        return {};

    auto taken = seams.sleep->keepAwake (job);
    if (taken.hold == nullptr)
        logToConsole ("Note: the computer could not be kept from going to sleep during " + job + ": " + taken.failure
                      + ". Keep it awake until this ends.\n\n");
    // The hold is a member of a local, not a local itself, so it would not be moved without
    // std::move, and a unique_ptr cannot be copied.
    return std::move (taken.hold);
}

bool GUI::keyPressed (const juce::KeyPress& key)
{
    // The zoom keys are tried first; what they leave goes to the base class, and so on to the
    // parents.
    if (appearance::handleZoomKey (key, settings))
        return true;
    return juce::Component::keyPressed (key);
}

void GUI::addWindowMenuItems (juce::PopupMenu& menu)
{
    // The items' actions run after this method has returned, possibly when the window has gone, so
    // each one tests this pointer before it uses the window.
    juce::Component::SafePointer<GUI> self (this);
    menu.addSeparator();
    // The factor as a whole percentage: 1.25 gives "Zoom (125 %)".
    const auto zoomText = "Zoom (" + juce::String (juce::roundToInt (appearance::currentZoom() * 100.0f)) + " %)";
    juce::PopupMenu zoom;
    // Each with its keys, as the shortcuts list has them.
    auto withKey = [] (juce::PopupMenu::Item item, juce::CommandID command)
    {
        item.shortcutKeyDescription = keyCommands::keyText (command);
        return item;
    };
    // Zoom In is greyed at the last entry of kZoomSteps and Zoom Out at the first, so the steps
    // have to stay in ascending order.
    zoom.addItem (withKey (juce::PopupMenu::Item ("Zoom In").setAction ([self] { if (self != nullptr) appearance::zoomIn (self->settings); })
                               .setEnabled (appearance::currentZoom() < appearance::kZoomSteps[std::size (appearance::kZoomSteps) - 1]),
                           keyCommands::zoomIn));
    zoom.addItem (withKey (juce::PopupMenu::Item ("Zoom Out").setAction ([self] { if (self != nullptr) appearance::zoomOut (self->settings); })
                               .setEnabled (appearance::currentZoom() > appearance::kZoomSteps[0]),
                           keyCommands::zoomOut));
    zoom.addItem (withKey (juce::PopupMenu::Item ("Actual Size").setAction ([self] { if (self != nullptr) appearance::resetZoom (self->settings); }),
                           keyCommands::actualSize));
    menu.addSubMenu (zoomText, zoom);

    juce::PopupMenu palettes;
    // The tick marks the kept setting, not the colours on the screen: after a change the two
    // differ until the next start.
    const auto kept = appearance::keptPalette (settings);
    for (auto choice : { appearance::PaletteChoice::dark, appearance::PaletteChoice::light, appearance::PaletteChoice::highContrast,
                         appearance::PaletteChoice::system })
        palettes.addItem (juce::PopupMenu::Item (appearance::paletteMenuText (choice))
                              .setTicked (choice == kept)
                              .setAction ([self, choice] { if (self != nullptr) self->choosePalette (choice); }));
    menu.addSubMenu ("Palette", palettes);
    menu.addSeparator();
    menu.addItem (juce::PopupMenu::Item ("Open Journal Folder").setAction ([self] { if (self != nullptr) self->openJournalFolder(); }));
}

void GUI::choosePalette (appearance::PaletteChoice choice)
{
    // Only the setting is written here. The constructor applies it, before any control is made
    // with the palette's colours, hence "from the next start" in the message.
    if (! appearance::choosePalette (settings, choice))
        logToConsole ("Note: the palette could not be kept: " + settings.getFile().getFullPathName() + " could not be written.\n\n");
    else
        logToConsole ("Palette: " + appearance::paletteMenuText (choice) + ", from the next start of KeltoUtil on.\n\n");
}

void GUI::openJournalFolder()
{
    const auto folder = kelto::Journal::get().getFolder();
    // The folder is made first, since there may be none yet to show; if that fails, the reason is
    // logged and nothing is opened.
    if (const auto made = kelto::files::makeFolder (folder); made.failed())
    {
        logToConsole ("Error: the journal's folder could not be made: " + made.getErrorMessage() + ".\n\n");
        return;
    }
    seams.dialogs.showFolder (folder);
}

void GUI::saveLog()
{
    // The working directory counts only until a folder is remembered for "saveLog"; after that
    // chooseFileToSave() keeps just the name from this path.
    const auto proposed = juce::File::getCurrentWorkingDirectory().getChildFile ("KeltoUtil log.txt");
    const auto chosen = chooseFileToSave ("saveLog", "Save Log...", proposed, "*.txt");
    if (! chosen.has_value())
        return;

    // Read after the dialog has closed, so the file also holds what was logged in the meantime,
    // such as a note that the folder could not be remembered. The text is UTF-8 and size() counts
    // bytes, not characters, as the writer needs.
    const auto text = console->getText().toStdString();
    if (const auto written = kelto::files::writeFileSafely (*chosen, text.data(), text.size()); written.failed())
        logToConsole ("Error: " + written.getErrorMessage() + ".\n\n");
    else
        logToConsole ("Log saved to " + chosen->getFullPathName() + "\n\n");
}

// Every file dialog's result passes through here unchanged. A cancelled dialog (no value) leaves
// the remembered folder as it was, and a failure to remember gives a note but does not lose the
// user's choice.
std::optional<juce::File> GUI::remembered (const juce::String& action, std::optional<juce::File> chosen)
{
    if (chosen.has_value() && ! settings.rememberFolder (action, *chosen))
        logToConsole ("Note: the folder could not be remembered: " + settings.getFile().getFullPathName()
                      + " could not be written.\n\n");
    return chosen;
}

// The action is the key the folder is remembered under, so opening one kind of file does not move
// the starting folder of another. With no folder remembered, the dialog is left to start where it
// will.
std::optional<juce::File> GUI::chooseFileToOpen (const juce::String& action, const juce::String& title, const juce::String& patterns)
{
    if (const auto folder = settings.folderFor (action))
        seams.dialogs.startIn (*folder);
    return remembered (action, seams.dialogs.chooseFileToOpen (title, patterns));
}

std::optional<juce::File> GUI::chooseFileToSave (const juce::String& action, const juce::String& title,
                                                 const juce::File& proposedFile, const juce::String& patterns)
{
    const auto folder = settings.folderFor (action);
    // Only the name of the proposed file survives a remembered folder: /a/log.txt with /b
    // remembered is proposed as /b/log.txt.
    const auto proposed = folder.has_value() ? folder->getChildFile (proposedFile.getFileName()) : proposedFile;
    return remembered (action, seams.dialogs.chooseFileToSave (title, proposed, patterns));
}

std::optional<juce::File> GUI::chooseDirectory (const juce::String& action, const juce::String& title, const juce::String& patterns)
{
    if (const auto folder = settings.folderFor (action))
        seams.dialogs.startIn (*folder);
    return remembered (action, seams.dialogs.chooseDirectory (title, patterns));
}

std::optional<juce::File> GUI::chooseFileOrDirectory (const juce::String& action, const juce::String& title,
                                                      const juce::String& patterns)
{
    if (const auto folder = settings.folderFor (action))
        seams.dialogs.startIn (*folder);
    return remembered (action, seams.dialogs.chooseFileOrDirectory (title, patterns));
}

std::optional<juce::File> GUI::chooseFileOrDirectory (const juce::String& action, const juce::String& title,
                                                      const juce::String& patterns, const juce::String& okText)
{
    if (const auto folder = settings.folderFor (action))
        seams.dialogs.startIn (*folder);
    return remembered (action, seams.dialogs.chooseFileOrDirectory (title, patterns, okText));
}

// Follows the same order as the other choosers: startIn() has to come before the dialog opens, and
// the result is remembered after it closes.
std::optional<juce::File> GUI::chooseFolderToWriteInto (const juce::String& action, const juce::String& title,
                                                        const juce::String& okText)
{
    if (const auto folder = settings.folderFor (action))
        seams.dialogs.startIn (*folder);
    return remembered (action, seams.dialogs.chooseFolderToWriteInto (title, okText));
}

namespace
{
enum class DropKind
{
    none,
    firmware,
    patch,
    folder
};

DropKind dropKind (const juce::File& f)
{
    // Tested before the extensions, so a folder named "old.hex" counts as a folder. The extension
    // tests ignore case: "A.HEX" is firmware too.
    if (f.isDirectory())
        return DropKind::folder;
    if (f.hasFileExtension ("hex"))
        return DropKind::firmware;
    if (f.hasFileExtension ("syx"))
        return DropKind::patch;
    return DropKind::none;
}
} // namespace

bool GUI::isInterestedInFileDrag (const juce::StringArray& files)
{
    // One usable path is enough to accept the drag. A .hex dragged together with a .txt is
    // therefore accepted here and then turned down in filesDropped(), where the console can say
    // why.
    for (const auto& path : files)
        if (dropKind (juce::File (path)) != DropKind::none)
            return true;
    return false;
}

void GUI::filesDropped (const juce::StringArray& files, int, int)
{
    // Nothing starts while an update, a restore or a question has the window.
    if (updateInProgress || juce::Component::getNumCurrentlyModalComponents() > 0)
    {
        logToConsole ("Busy: nothing was taken from the drop.\n\n");
        return;
    }

    if (files.size() != 1)
    {
        logToConsole ("Drop one file or folder at a time; nothing was taken.\n\n");
        return;
    }

    const juce::File file (files[0]);
    switch (dropKind (file))
    {
        case DropKind::firmware:
            // The page is brought to the front before it gets the file, so the user sees where the
            // drop went.
            tabs->setCurrentTabIndex (0);
            getFirmwarePage().loadFirmwareFile (file);
            break;
        case DropKind::patch:
            tabs->setCurrentTabIndex (1);
            getPatchPage().loadFile (file);
            break;
        case DropKind::folder:
            tabs->setCurrentTabIndex (1);
            getPatchPage().restoreFrom (file, true);
            break;
        case DropKind::none:
            logToConsole ("Not taken: " + file.getFileName() + " is not a .hex or .syx file or a folder.\n\n");
            break;
    }
}

firmwarePage& GUI::getFirmwarePage()
{
    // Dereferenced unchecked: it relies on the firmware page being the first tab and must not be
    // called once the destructor has reset the tabs.
    return *dynamic_cast<firmwarePage*> (tabs->getTabContentComponent (0));
}

void GUI::paint (juce::Graphics& g)
{
    g.fillAll (palette::base03);

    g.setColour (palette::base02);
    // The strip behind the status line. Its top, 348, is the statusLabel's top in resized(); move
    // both together.
    g.fillRect (0, 348, 608, 52);

    g.setColour (palette::base01);
    g.strokePath (separatorPath, juce::PathStrokeType (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

void GUI::resized()
{
    tabs->setBounds (0, 0, 608, 152);
    consoleLabel->setBounds (8, 160, 150, 24);
    console->setBounds (8, 184, 592, 160);
    statusLabel->setBounds (8, 348, 584, 24);
    // The full width is kept here, before showKeltoChoice() may narrow the label, because that
    // method works out both layouts from it.
    statusBounds = statusLabel->getBounds();
    showKeltoChoice();

    // Emptied first, or each further call would add another copy of the line to the path that
    // paint() strokes.
    separatorPath.clear();
    separatorPath.startNewSubPath (0.0f, 152.0f);
    separatorPath.lineTo (608.0f, 152.0f);
    separatorPath.lineTo (336.0f, 152.0f);
    separatorPath.closeSubPath();
}

// Call it on the message thread, while the console exists. A text should end with a blank line
// when it completes an entry: that is what makes the console announce it, while one line end
// leaves the entry open for the next step.
void GUI::logToConsole (const juce::String& text)
{
    // Always at the end: a log keeps its messages whole and in order, even
    // while the user has clicked into it or selected part of it.
    console->append (text);
}

//==============================================================================
void GUI::timerCallback()
{
    detectMidiPorts();
    // Read after the look above, so that the text describes what this tick found and not what the
    // last one did.
    deviceStatus = link->getStatusText();
    showStatus();
}

void GUI::setActivityText (const juce::String& text)
{
    activityText = text;
    showStatus();
}

void GUI::showStatus()
{
    // The two halves are stored apart, so a tick can renew the device's part without wiping a
    // job's progress. "A" and "B" give "A   B"; with no activity the device's part stands alone,
    // without the spaces.
    statusLabel->setText (activityText.isEmpty() ? deviceStatus : deviceStatus + "   " + activityText,
                          juce::dontSendNotification);
}

void GUI::detectMidiPorts()
{
    link->look();
    using State = kelto::KeltoLink::State;
    // These flags are copies of the link's state at its last look. The first two exclude each
    // other and are both false in any other state; the bootloader flag is separate from them.
    midiConnected = link->getState() == State::connected;
    keltoInputInUse = link->getState() == State::inputInUse;
    bootloaderPresent = link->isBootloaderPresent();
    showKeltoChoice();
}

void GUI::showKeltoChoice()
{
    if (keltoChoice == nullptr)
        return;
    const auto& keltos = link->getInstruments();
    const bool several = keltos.size() > 1;
    juce::StringArray items;
    for (const auto& k : keltos)
        items.add (k.describe());
    juce::StringArray shown;
    for (int i = 0; i < keltoChoice->getNumItems(); ++i)
        shown.add (keltoChoice->getItemText (i));
    // This runs on every tick, so the box is refilled only when the texts differ; otherwise its
    // list is left untouched.
    if (shown != items)
    {
        keltoChoice->clear (juce::dontSendNotification);
        // Ids count from 1, which leaves 0 free for "nothing selected", when the box shows its
        // "Choose a Kelto" text.
        keltoChoice->addItemList (items, 1);
    }
    // Compared by address below, so it must point into the very list that getInstruments()
    // returns. Null or not found leaves 0 selected.
    const auto* chosen = link->getInstrument();
    int selected = 0;
    for (size_t i = 0; chosen != nullptr && i < keltos.size(); ++i)
        if (&keltos[i] == chosen)
            selected = (int) i + 1;
    // Must stay silent: a notification would run onChange, and from there chooseKelto() and
    // timerCallback() lead back into this method.
    keltoChoice->setSelectedId (selected, juce::dontSendNotification);

    // The status line gives the choice room at its right.
    if (several != keltoChoice->isVisible() && ! statusBounds.isEmpty())
    {
        // Worked from the bounds set in resized(), 584 wide from x = 8: the choice takes the right
        // 230, from x = 362, and the label keeps 354. Before the first layout the visibility is
        // left alone, so that a later call still sees the difference and does both steps.
        keltoChoice->setVisible (several);
        auto bounds = statusBounds;
        if (several)
            keltoChoice->setBounds (bounds.removeFromRight (230).reduced (0, 2));
        statusLabel->setBounds (bounds);
    }
}

void GUI::chooseKelto (const juce::String& name)
{
    // Not in the middle of a job: it would end there, as if its Kelto had gone.
    if (const auto* running = link->getRunningJob())
    {
        logToConsole ("The Kelto was not changed: " + running->getName() + " is still running on it.\n\n");
        // The box already shows what the user picked; this sets it back to the Kelto that is
        // really in use.
        showKeltoChoice();
        return;
    }
    link->choose (name);
    // If the choice cannot be written, it still holds for this run; only the next start will not
    // know it.
    if (! settings.rememberChosenKelto (name))
        logToConsole ("Note: the choice of Kelto could not be kept in " + settings.getFile().getFullPathName() + ".\n\n");
    // Called directly so that the flags, the status line and the box follow the new choice at once
    // and not at the next tick.
    timerCallback();
}

// True means refused, with the reason already logged, so the caller just returns. Mind the
// opposite sense of startJob(), where true means that the job has started.
bool GUI::refuseWhileBusy (const juce::String& jobName)
{
    const auto* running = link->getRunningJob();
    if (running == nullptr)
        return false;
    logToConsole (kelto::KeltoLink::busyText (*running, jobName) + "\n\n");
    return true;
}

juce::String GUI::noKeltoText() const
{
    // With several connected and none chosen, "no device" would mislead, so the text names them
    // and says where to choose.
    if (link->getState() == kelto::KeltoLink::State::unchosen)
        return "Several Keltos are connected (" + link->namesOfAll() + "): choose one at the right of the status line.\n\n";
    return patchText::noDevice;
}

bool GUI::startJob (kelto::LinkJob& job)
{
    // start() answers with an empty string on success, otherwise with the reason for refusing.
    const auto refused = link->start (job);
    if (refused.isEmpty())
        return true;
    logToConsole (refused + "\n\n");
    return false;
}

bool GUI::probeBootloader()
{
    // Asks the HID layer at this moment. The bootloaderPresent flag is only as fresh as the last
    // look, and looks stop while the detection is paused.
    return seams.hid.enumerate (kBootloaderVendorId, kBootloaderProductId);
}

void GUI::explainWhyItCannotClose()
{
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "A firmware update is running",
                                            "KeltoUtil cannot close until the update has finished: stopping in the middle "
                                            "would leave the Kelto with unfinished firmware. Wait until the progress window "
                                            "has closed and the console says how the update ended, then close KeltoUtil.");
}

// The checks run from the strictest down: an update cannot be left, a running write can be
// stopped, unsent edits can be dropped. With none of them close() runs straight away; otherwise
// this returns without having closed anything.
void GUI::requestClose (std::function<void()> close)
{
    if (updateInProgress)
    {
        explainWhyItCannotClose();
        return;
    }

    // One question at a time: a second click on the close button brings it forward.
    if (closeQuestion != nullptr)
    {
        closeQuestion->toFront (true);
        return;
    }

    // The library window may not exist. Its write is looked for only when the patch page has none,
    // so there is one question even if both had one.
    auto* library = getPatchPage().getLibraryWindow();
    auto write = getPatchPage().runningWrite();
    if (! write.has_value() && library != nullptr)
        write = library->getView().runningWrite();

    if (write.has_value())
    {
        // "Stop" ends the write and no more: close is not passed on, so the user closes the window
        // again afterwards.
        askBeforeClosing (write->title, write->question, "Stop", "Go on", true, write->stop);
        return;
    }

    if (library != nullptr && library->getView().getLibrary().hasPending())
    {
        // The count sets the wording: 1 gives "1 place" and "that edit", 3 gives "3 places" and
        // "these edits".
        const int edits = (int) library->getView().getLibrary().getPending().size();
        askBeforeClosing ("Drop the library's unsent edits?",
                          "The Patch Library holds " + juce::String (edits) + (edits == 1 ? " place" : " places")
                              + " edited and not sent to the Kelto. Closing KeltoUtil drops "
                              + (edits == 1 ? "that edit" : "these edits")
                              + ". Go back to send them with Send Changes or keep them with Save..., or close and drop them.",
                          "Close", "Go back", false, std::move (close));
        return;
    }

    close();
}

void GUI::askBeforeClosing (const juce::String& title, const juce::String& question, const juce::String& yes,
                            const juce::String& no, bool stopsAWrite, std::function<void()> onYes)
{
    closeQuestion = std::make_unique<juce::AlertWindow> (title, question, juce::MessageBoxIconType::QuestionIcon);
    closeQuestion->setTitle (title);
    closeQuestion->setDescription (question);
    closeQuestion->addButton (yes, 1);
    closeQuestion->addButton (no, 0, juce::KeyPress (juce::KeyPress::escapeKey));
    // Tells writeEnded() whether this question loses its point when the write ends.
    closeQuestionStopsAWrite = stopsAWrite;

    juce::Component::SafePointer<GUI> self (this);
    // Returns at once; the answer comes later through the callback. 1 is the yes button; the no
    // button and Escape give 0. onYes is captured by value, since the caller's arguments have gone
    // by then.
    closeQuestion->enterModalState (true, juce::ModalCallbackFunction::create ([self, onYes] (int result)
    {
        if (self == nullptr)
            return;
        // The question is removed before onYes runs, because onYes may close the whole window;
        // nothing touches self after that call.
        self->closeQuestion = nullptr;
        if (result == 1 && onYes != nullptr)
            onYes();
    }));
}

void GUI::writeEnded()
{
    if (closeQuestion != nullptr && closeQuestionStopsAWrite)
    {
        // Ending with 0 counts as "no", so the callback does not try to stop a write that is
        // already over. A question about unsent edits stays open.
        closeQuestion->exitModalState (0);
        closeQuestion = nullptr;
    }
}

//==============================================================================
void GUI::getAllCommands (juce::Array<juce::CommandID>& commands)
{
    // The command table is the one source: ids come from here, names, keys and state from
    // getCommandInfo(), the action from perform(), so a new command needs an entry there and no
    // change here.
    for (const auto& c : keyCommands::all())
        commands.add (c.id);
}

void GUI::getCommandInfo (juce::CommandID commandID, juce::ApplicationCommandInfo& result)
{
    const auto* c = keyCommands::find (commandID);
    if (c == nullptr)
        return;
    result.setInfo (c->name, c->description, c->category, 0);
    for (const auto& k : c->keys)
        result.addDefaultKeypress (k.getKeyCode(), k.getModifiers());
    // A command without canRun is available at any time; the others are asked each time their
    // state is queried.
    result.setActive (c->canRun == nullptr || c->canRun (*this));
}

bool GUI::perform (const InvocationInfo& info)
{
    const auto* c = keyCommands::find (info.commandID);
    if (c == nullptr)
        return false;
    // Nothing starts while an update runs; the keys are no way round that.
    if (updateInProgress && info.commandID != keyCommands::showShortcuts)
        return true;
    c->run (*this);
    return true;
}

void GUI::showTab (int index)
{
    tabs->setCurrentTabIndex (index);
    // The focus is taken only when the page is really on the screen; JUCE asserts if a hidden
    // component grabs it.
    if (auto* page = tabs->getTabContentComponent (index); page != nullptr && page->isShowing())
        page->grabKeyboardFocus();
}

void GUI::showShortcuts()
{
    if (shortcutsWindow != nullptr)
    {
        shortcutsWindow->toFront (true);
        return;
    }
    shortcutsWindow = std::make_unique<juce::AlertWindow> ("Keyboard Shortcuts", juce::String(), juce::MessageBoxIconType::NoIcon);
    shortcutsWindow->setTitle ("Keyboard Shortcuts");
    auto list = std::make_unique<juce::TextEditor>(); // no name: the window would show it as a caption
    list->setMultiLine (true);
    list->setReadOnly (true);
    list->setCaretVisible (false);
    list->setFont (juce::Font (juce::Font::getDefaultMonospacedFontName(), 13.0f, juce::Font::plain));
    // Light on the window's dark background (a read-only editor would take dark text from the look and feel).
    list->setColour (juce::TextEditor::textColourId, palette::base3);
    list->setColour (juce::TextEditor::backgroundColourId, palette::base03);
    list->setText (keyCommands::shortcutsText (commandManager), false);
    list->setTitle ("Keyboard shortcuts");
    list->setDescription ("Every command of the window with its keys");
    list->setSize (920, 440); // a command and its keys on one line, every command in sight
    // The alert window does not take ownership of a custom component, so this member keeps the
    // list alive for as long as the window shows it.
    shortcutsList = std::move (list);
    shortcutsWindow->addCustomComponent (shortcutsList.get());
    shortcutsWindow->addButton ("Close", 0, juce::KeyPress (juce::KeyPress::escapeKey));

    juce::Component::SafePointer<GUI> self (this);
    // On closing, the callback destroys the window first and the list second, so the window never
    // holds a list that has gone. Clearing the pointer also lets the next call build a fresh
    // window.
    shortcutsWindow->enterModalState (true, juce::ModalCallbackFunction::create ([self] (int)
    {
        if (self != nullptr)
            self->shortcutsWindow = nullptr, self->shortcutsList = nullptr;
    }));
}

void GUI::closeLibraryWindow()
{
    // Goes through the window's own close handler, as a click on its close button would, and does
    // nothing if there is no library window.
    if (auto* library = getPatchPage().getLibraryWindow())
        library->closeButtonPressed();
}

//==============================================================================
int GUI::pauseDetection()
{
    // Read before stopTimer(), which sets the interval to 0. The caller has to hand this value to
    // resumeDetection(); until then drops, commands and closing stay refused.
    const int saved = getTimerInterval();
    updateInProgress = true;
    stopTimer();
    return saved;
}

void GUI::resumeDetection (int savedInterval)
{
    // Lifts the brake before the ticks start again; every pauseDetection() needs this call, also
    // when the job has failed.
    updateInProgress = false;
    startTimer (savedInterval);
}
