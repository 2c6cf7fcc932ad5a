/*
 * Moves patches between the Kelto, files and a small page of boxes showing one patch's bank, slot
 * and name. A single record, patch, lies under the boxes: typing writes into it, while a loaded
 * file or a dump from the Kelto fills it and then the boxes. Exchanges with the Kelto run as jobs
 * given to the GUI, which call back when they end, so a starting method is paired with a finishing
 * one. Restore All is the longest chain: scan, read the places, ask, back up, send, with its plan,
 * old patches and cancel flag kept in members between steps. Sends and restores end by recording
 * an undo and then telling the library window what the Kelto holds.
 */
#include "gui/patch/patchPage.h"
#include "patch/PatchTimes.h"

#include "gui/AccessibleProgress.h"
#include "archive/PatchArchive.h"
#include "gui/GUI.h"
#include "journal/Journal.h"
#include "common/DurationText.h"
#include "gui/Palette.h"
#include "patch/PatchTexts.h"

#include "common/Printable.h"
#include "patch/DumpRules.h"
#include "patch/PatchBackup.h"
#include "patch/PatchLibrary.h"
#include "gui/patch/PatchLibraryWindow.h"
#include "common/SafeFile.h"

namespace
{
const juce::Colour kText = palette::base0;
const juce::Colour kAccent = palette::cyan;

const juce::String kRestoreTitle { "Restoring patches" };
const juce::String kStopRestoreTitle { "Stop restoring patches?" };
// These three titles serve twice: as the name refuseWhileBusy is given, and as the heading of the
// question put to the user.
const juce::String kSendTitle { "Send to Synth" };
const juce::String kRestoreAllTitle { "Restore All" };
const juce::String kDumpAllTitle { "Dump All" };

// The component name is for code, the text is what the user reads. The caller owns the button and
// still has to add it to the page and listen to it.
std::unique_ptr<juce::TextButton> makeButton (const juce::String& componentName, const juce::String& text)
{
    auto button = std::make_unique<juce::TextButton> (componentName);
    button->setButtonText (text);
    palette::colourPageButton (*button);
    return button;
}

std::unique_ptr<juce::Label> makeLabel (const juce::String& text)
{
    auto label = std::make_unique<juce::Label> ("new label", text);
    label->setFont (juce::Font (15.0f, juce::Font::plain));
    label->setJustificationType (juce::Justification::centredLeft);
    // No click opens an editor on the label, so the editor colours below matter only if this is
    // ever turned on.
    label->setEditable (false, false, false);
    label->setColour (juce::Label::textColourId, kText);
    label->setColour (juce::TextEditor::textColourId, juce::Colour (0xff000000));
    label->setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00000000));
    return label;
}

std::unique_ptr<juce::TextEditor> makeBox (const juce::String& componentName)
{
    auto box = std::make_unique<juce::TextEditor> (componentName);
    box->setMultiLine (false);
    box->setReturnKeyStartsNewLine (false);
    box->setReadOnly (false);
    box->setScrollbarsShown (false);
    box->setCaretVisible (true);
    box->setPopupMenuEnabled (true);
    box->setFont (juce::Font (juce::Font::getDefaultMonospacedFontName(), 15.0f, juce::Font::plain));
    box->setColour (juce::TextEditor::textColourId, kText);
    box->setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00ffffff));
    box->setColour (juce::TextEditor::highlightColourId, kAccent);
    box->setColour (juce::TextEditor::outlineColourId, kText);
    box->setColour (juce::TextEditor::shadowColourId, juce::Colour (0x00000000));
    box->setColour (juce::CaretComponent::caretColourId, kAccent);
    // The constructor adds the page as listener after this returns, so the empty text cannot reach
    // textEditorTextChanged.
    box->setText (juce::String());
    return box;
}
} // namespace

patchPage::patchPage (GUI& owner) : gui (owner)
{
    loadFileButton = makeButton ("new button", "Load File");
    addAndMakeVisible (*loadFileButton);
    loadFileButton->addListener (this);

    loadFromSynthButton = makeButton ("new button", "Load from Synth");
    addAndMakeVisible (*loadFromSynthButton);
    loadFromSynthButton->addListener (this);

    sendToSynthButton = makeButton ("new button", "Send to Synth");
    addAndMakeVisible (*sendToSynthButton);
    sendToSynthButton->addListener (this);

    saveFileButton = makeButton ("new button", "Save File");
    addAndMakeVisible (*saveFileButton);
    saveFileButton->addListener (this);

    bankLabel = makeLabel ("Bank");
    addAndMakeVisible (*bankLabel);

    slotLabel = makeLabel ("Slot");
    addAndMakeVisible (*slotLabel);

    nameLabel = makeLabel ("Name");
    addAndMakeVisible (*nameLabel);

    // textEditorTextChanged tells the three boxes apart by these component names, so a name
    // changed here has to be changed there too.
    patchNameBox = makeBox ("patchNameBox");
    addAndMakeVisible (*patchNameBox);
    patchNameBox->setInputRestrictions (16);
    patchNameBox->addListener (this);

    patchBankBox = makeBox ("patchBankBox");
    addAndMakeVisible (*patchBankBox);
    // Small letters are let in and turned into capitals by textEditorTextChanged, because
    // placeInBoxes accepts only A to F in capitals.
    patchBankBox->setInputRestrictions (1, "abcdefABCDEF");
    patchBankBox->addListener (this);

    patchSlotBox = makeBox ("patchSlotBox");
    addAndMakeVisible (*patchSlotBox);
    // Two digits can still spell a slot such as 64 or 99, so the range is checked again wherever
    // the text is used.
    patchSlotBox->setInputRestrictions (2, "0123456789");
    patchSlotBox->addListener (this);

    getAllButton = makeButton ("getAllButton", "Dump All");
    addAndMakeVisible (*getAllButton);
    getAllButton->addListener (this);

    restoreAllButton = makeButton ("restoreAllButton", "Restore All");
    addAndMakeVisible (*restoreAllButton);
    restoreAllButton->addListener (this);

    // The library's button says what it opens, in the row of the page's other
    // actions; the dots say that it opens a window.
    libraryButton = makeButton ("libraryButton", juce::String (juce::CharPointer_UTF8 ("Patch Library\xe2\x80\xa6")));
    libraryButton->setTooltip ("All 384 patches of the Kelto in one window: read, rearrange, rename, send and back up");
    addAndMakeVisible (*libraryButton);
    libraryButton->addListener (this);

    setSize (600, 400);

    // Nothing can be fetched, sent or saved yet. Load from Synth wakes when the bank and slot
    // boxes both hold text, the other two when a patch has been loaded.
    loadFromSynthButton->setEnabled (false);
    sendToSynthButton->setEnabled (false);
    saveFileButton->setEnabled (false);

    // For assistive technology; the labels' words are the boxes' titles.
    auto describe = [] (juce::Component& c, const juce::String& title, const juce::String& description)
    {
        c.setTitle (title);
        c.setDescription (description);
    };
    describe (*patchBankBox, "Bank", "The patch's bank, A to F; Enter fetches the patch of this bank and slot");
    describe (*patchSlotBox, "Slot", "The patch's slot, 0 to 63; Enter fetches the patch of this bank and slot");
    describe (*patchNameBox, "Name", "The patch's name, up to 16 characters; sent with the patch");
    describe (*getAllButton, "Dump All", "Writes every patch of the Kelto to a folder, one file each (Ctrl+D)");
    describe (*restoreAllButton, "Restore All", "Sends a folder or bank file of patches back to the Kelto, after asking (Ctrl+Shift+R)");
    describe (*loadFileButton, "Load File", "Loads a patch from a .syx file (Ctrl+Shift+O)");
    describe (*loadFromSynthButton, "Load from Synth", "Fetches the patch of the bank and slot shown from the Kelto (Ctrl+G)");
    describe (*sendToSynthButton, "Send to Synth", "Sends the patch shown to its bank and slot on the Kelto, after asking before it overwrites another (Ctrl+Shift+G)");
    describe (*saveFileButton, "Save File", "Saves the patch shown to a .syx file (Ctrl+S)");
    describe (*libraryButton, "Patch Library", "Opens the library of all 384 places (Ctrl+L)");
    // Left accessible, each label would be read out next to a box that already carries the same
    // title.
    for (auto* label : { bankLabel.get(), slotLabel.get(), nameLabel.get() })
        label->setAccessible (false);

    // The keyboard goes as the eye reads: the upper row left to right (the
    // whole-memory buttons stand a little higher than the boxes), then the lower.
    int order = 0;
    // JUCE takes an explicit focus order of 0 as none set, so the count is raised before its first
    // use and starts at 1.
    for (juce::Component* c : std::initializer_list<juce::Component*> { patchBankBox.get(), patchSlotBox.get(), patchNameBox.get(),
                                                                         getAllButton.get(), restoreAllButton.get(),
                                                                         loadFileButton.get(), loadFromSynthButton.get(),
                                                                         sendToSynthButton.get(), saveFileButton.get(),
                                                                         libraryButton.get() })
        c->setExplicitFocusOrder (++order);
}

// The jobs released here have callbacks that reach into the page, so they go in the body, while
// the page's other members still exist. Calls already queued on the message thread hold a
// SafePointer and find it null once the page is gone.
patchPage::~patchPage()
{
    loadFileButton = nullptr;
    loadFromSynthButton = nullptr;
    sendToSynthButton = nullptr;
    saveFileButton = nullptr;
    bankLabel = nullptr;
    slotLabel = nullptr;
    nameLabel = nullptr;
    patchNameBox = nullptr;
    patchBankBox = nullptr;
    patchSlotBox = nullptr;
    getAllButton = nullptr;
    restoreAllButton = nullptr;
    sending = nullptr;
    restoreWindow = nullptr;
    restore = nullptr;
    restoreReader = nullptr;
    restoreBackup = nullptr;
    prepareWindow = nullptr;
    dumpAllRun = nullptr;
    libraryWindow = nullptr;
    libraryButton = nullptr;
}

void patchPage::paint (juce::Graphics&) {}

// The layout is fixed in pixels for the width of 600 set in the constructor. The lower row steps
// by 120 (112 for the button, 8 for the gap), so the fifth button starts at 8 + 4 * 120 = 488 and
// ends at 600, where Restore All ends too (524 + 76).
void patchPage::resized()
{
    // Five actions in the lower row, the library's last.
    loadFileButton->setBounds (8, 56, 112, 32);
    loadFromSynthButton->setBounds (128, 56, 112, 32);
    sendToSynthButton->setBounds (248, 56, 112, 32);
    saveFileButton->setBounds (368, 56, 112, 32);
    libraryButton->setBounds (488, 56, 112, 32);
    bankLabel->setBounds (32, 16, 40, 24);
    slotLabel->setBounds (104, 16, 40, 24);
    nameLabel->setBounds (200, 16, 48, 24);
    patchNameBox->setBounds (248, 16, 150, 24);
    patchBankBox->setBounds (72, 16, 24, 24);
    patchSlotBox->setBounds (144, 16, 48, 24);
    // The two whole-memory buttons share the top right corner, their right
    // edge in line with the row below.
    getAllButton->setBounds (442, 12, 76, 32);
    restoreAllButton->setBounds (524, 12, 76, 32);
}

//==============================================================================
void patchPage::buttonClicked (juce::Button* button)
{
    if (button == loadFileButton.get())
        loadFile();
    else if (button == loadFromSynthButton.get())
        loadFromSynth();
    else if (button == sendToSynthButton.get())
        sendToSynth();
    else if (button == saveFileButton.get())
        saveFile();
    else if (button == getAllButton.get())
        dumpAll();
    else if (button == restoreAllButton.get())
        restoreAll();
    else if (button == libraryButton.get())
        openLibrary();
}

void patchPage::loadFile()
{
    // A cancelled dialog gives no value, and the patch shown stays as it is.
    if (const auto chosen = gui.chooseFileToOpen ("loadPatch", "Open...", "*.syx"))
        loadFile (*chosen);
}

// Reads straight into the page's record, so the result decides whether that record may be used:
// only a loaded patch fills the boxes and enables Send and Save. After a failure both are
// disabled, though the boxes keep their old text.
void patchPage::loadFile (const juce::File& file)
{
    const auto fileName = file.getFileName();
    logToConsole (patchText::loadingFile (fileName));

    juce::String reason;
    switch (patch.loadFromFile (file, &reason))
    {
        case patchLoaded:
            setSendAndSaveEnabled (true);
            showPatch();
            logToConsole (patchText::loaded (patch));
            break;

        case patchCannotRead:
            setSendAndSaveEnabled (false);
            logToConsole (patchText::couldNotOpen (fileName, reason));
            break;

        default:
            setSendAndSaveEnabled (false);
            logToConsole (patchText::notAPatchFile (fileName, reason));
            break;
    }
}

// Checks for an output, then for a valid place, then that no other job is in the way, and only
// then touches the page's state. The answer is handled in fetchEnded.
void patchPage::loadFromSynth()
{
    if (! gui.hasMidiOutput())
    {
        logToConsole (gui.noKeltoText());
        return;
    }

    const auto place = placeInBoxes();
    if (! place.has_value())
        return;

    // Only a dump of this place is the answer, and only for so long.
    auto fetch = std::make_unique<kelto::FetchJob> (place->first, place->second, patchTimes::kAnswerSeconds);
    // Kept as text in the callback, so the message names the place that was asked for even when
    // the boxes have been edited since.
    const auto asked = bankText (place->first) + slotText (place->second);
    fetch->onPassedOver = [this, asked] (const patchData& other) { logToConsole (patchText::passedOver (other, asked)); };
    fetch->onEnded = [this] { fetchEnded(); };
    if (gui.refuseWhileBusy (fetch->getName()))
        return;

    logToConsole (patchText::waiting);
    lateUntil.clear(); // asked for now: the answer is shown
    if (libraryWindow != nullptr)
        libraryWindow->getView().forgetLateAnswers();
    // The new job waits in a local variable until refuseWhileBusy has let it through, so a second
    // click cannot destroy a fetch under way. It has to be in the member before it starts, because
    // fetchEnded reads it from there.
    fetching = std::move (fetch);
    gui.startJob (*fetching);
}

// Only a usable answer replaces the patch shown. When none came, or the Kelto went away, the
// record, the boxes and the buttons stay as they were.
void patchPage::fetchEnded()
{
    switch (fetching->getResult())
    {
        case kelto::FetchJob::Result::loaded:
            patch = fetching->getPatch();
            setSendAndSaveEnabled (true);
            showPatch();
            logToConsole (patchText::loaded (patch));
            break;
        case kelto::FetchJob::Result::invalid:
            setSendAndSaveEnabled (false);
            // The name goes, but bank and slot stay, so the same place can be asked for again at
            // once.
            patchNameBox->setText (juce::String(), true);
            logToConsole (patchText::invalidData);
            break;
        case kelto::FetchJob::Result::noAnswer:
        case kelto::FetchJob::Result::disconnected:
            logToConsole (fetching->getSummary());
            break;
        // A cancelled fetch changes nothing and says nothing.
        case kelto::FetchJob::Result::cancelled:
        case kelto::FetchJob::Result::waiting:
            break;
    }
}

// The first half of a send: it brings the record in line with the boxes, checks it and starts the
// job. sendFinished is the second half and reports how it went.
void patchPage::sendToSynth()
{
    // One at a time: a second click while the first runs is not a second send.
    if (sending != nullptr || gui.refuseWhileBusy (kSendTitle))
        return;

    logToConsole (patchText::sending);
    // The text just logged leaves its line open. The first later note that needs a line of its own
    // clears this flag and puts a line break before itself, so the break comes once and not before
    // each note.
    sendingLineOpen = true;

    if (! gui.hasMidiOutput())
    {
        // The output can be missing while the Kelto counts as connected, and the user is then told
        // about the output instead.
        logToConsole (gui.midiConnected ? patchText::outputNotOpen : gui.noKeltoText());
        return;
    }

    if (! placeInBoxes().has_value())
        return;
    // What goes is what the boxes show: whatever the record says otherwise
    // is written from them again (a name left as it came keeps its bytes).
    {
        // The dump itself is parsed again, so that the boxes are compared with the bytes that
        // would go out and not with fields kept beside them.
        patchData shown;
        shown.parseDump (patch.message);
        const auto bank = patchBankBox->getText(), slot = patchSlotBox->getText(), name = patchNameBox->getText();
        // A field passed as nullopt is left alone. With A07 in the record and B07 in the boxes
        // only the bank is written. Slots are compared as numbers, so 7 and 07 are the same, and
        // names without their trailing spaces, so padding alone does not cause a rewrite.
        patch.writePlace (bankText (shown.bank) != bank ? std::optional<juce::String> (bank) : std::nullopt,
                          (int) shown.slot != (int) slotTextValue (slot) ? std::optional<juce::String> (slot) : std::nullopt,
                          shown.name.trimCharactersAtEnd (" ") != name.trimCharactersAtEnd (" ") ? std::optional<juce::String> (name)
                                                                                                  : std::nullopt);
    }

    // Exactly one patch, to the place the boxes show, or nothing.
    if (const auto checked = dumpRules::check (patch.message); ! checked.ok())
    {
        // The page's state is still as it was before a job: sending is null, so the user can
        // correct the patch and press the button again.
        logToConsole (patchText::notSent (checked.reason));
        return;
    }

    reportNameAsStored();

    // The library's exchange for one patch: what the place holds is read first;
    // when it is another patch the user is asked, with both names, and it is
    // backed up before anything goes. The dump goes out alone, as before.
    const int place = *PatchLibrary::placeOfDump (patch.message);
    // Kept in a member for the journal entry in sendFinished, because the boxes may show something
    // else by then.
    sendingWhat = kelto::Place::textOf (place) + " " + PatchLibrary::nameOf (patch.message);
    if (libraryWindow != nullptr)
        libraryWindow->getView().forgetLateAnswers();
    // Read back and compared, as every write to the Kelto is.
    auto options = restoreOptions;
    // The options were copied, so Restore All keeps its own setting for this.
    options.verify = true;
    sending = std::make_unique<kelto::SendJob> (kSendTitle, std::map<int, juce::MemoryBlock> { { place, patch.message } },
                                                gui.getBackupRoot(), options);
    // Asks with the library's own wording, followed by one line for each place whose patch would
    // be lost. The user's answer goes back to the sender as the return value.
    sending->sender.confirm = [this] (const std::vector<PatchLibrary::Overwrite>& overwrites)
    {
        auto question = PatchLibrary::overwriteQuestion() + "\n";
        for (const auto& o : overwrites)
            question << "\n" << o.describe();
        return gui.getSeams().dialogs.confirm (kSendTitle, question, kSendTitle);
    };
    juce::Component::SafePointer<patchPage> self (this);
    // sendFinished destroys the job, which must not happen inside the job's own callback.
    // callAsync puts it off until that callback has returned, and the SafePointer covers a page
    // that has gone in the meantime.
    sending->onEnded = [self]
    {
        juce::MessageManager::callAsync ([self]
        {
            if (self != nullptr)
                self->sendFinished();
        });
    };
    // A job that did not start has to be dropped here: sending would otherwise stay set, and the
    // test at the top would turn down every later send.
    if (! gui.startJob (*sending))
        sending = nullptr;
}

void patchPage::sendFinished()
{
    // This call was queued, and the job may have been dropped since.
    if (sending == nullptr)
        return;
    // Taking the job out of the member allows the next send, while the local variable keeps alive
    // what done points to until this method returns.
    const auto job = std::move (sending);
    const auto* done = &job->sender;
    kelto::Journal::get().record ("Send to Synth", sendingWhat, done->getSummary());
    gui.writeEnded();

    if (done->getEnding() != PatchSend::Ending::sent)
    {
        logToConsole (done->getSummary()); // why nothing was sent
        return;
    }

    // The old patch is looked up only when there is a backup folder. Without a backup the map
    // could be empty, and its first entry must not be read then.
    if (done->getBackupFolder() != juce::File())
    {
        const auto& [place, old] = *done->getOldPatches().begin();
        // On a line of its own, after "Sending...".
        logToConsole ((std::exchange (sendingLineOpen, false) ? "\n" : "") + patchText::backedUp (kelto::Place::textOf (place), PatchLibrary::nameOf (old),
                                                  done->getBackupFolder().getFullPathName()));
    }
    // Undo and library are seen to before the outcome is judged: a patch that went out may have
    // changed the Kelto even when its read-back failed or never came.
    if (done->sentAnything())
        recordUndo (done->getBackupFolder(), done->overwritten());
    tellLibrary (done->getRestore());

    // Not taken by the output: the Kelto had gone.
    if (done->getRestore()->getSentCount() == 0)
    {
        logToConsole (patchText::disconnectedWhileSending);
        return;
    }
    // The job carried one patch, so its outcome has index 0. A read-back that differs or is
    // missing returns early, which leaves the closing line for a patch read back identical or one
    // that was not verified.
    switch (done->getRestore()->getOutcome (0))
    {
        case PatchRestore::Outcome::differs:
            logToConsole (patchText::readBackDifferent);
            return;
        case PatchRestore::Outcome::noAnswer:
        case PatchRestore::Outcome::pending:
            logToConsole (patchText::notReadBack);
            return;
        case PatchRestore::Outcome::identical:
        case PatchRestore::Outcome::notVerified:
            break;
    }
    logToConsole (patchText::sent);
}

void patchPage::saveFile()
{
    // The file is named for the patch as it will be written: the bank, slot
    // and name the boxes hold, which the record follows.
    patchData asWritten;
    asWritten.parseDump (patch.message);
    // The name is offered in the current working directory, which dumpAll sets to the folder it
    // was given or made.
    const auto proposed = juce::File::getCurrentWorkingDirectory().getChildFile (asWritten.getFileName());
    const auto chosen = gui.chooseFileToSave ("savePatch", "Save...", proposed, "*.syx");
    if (! chosen.has_value())
        return;

    if (! placeInBoxes().has_value())
        return;

    // A failed write only costs a line in the console: the record and the buttons stay as they
    // are, so saving can be tried again elsewhere.
    if (const auto written = patch.writeToFile (*chosen); written.failed())
        logToConsole (patchText::writeFailed (written));
    else
        logToConsole (patchText::saved (asWritten, chosen->getFullPathName()));
}

// Settles the folder first and then runs a job that writes one file for each dump. The count of
// files, the activity text and the hold against sleep last from here until the job's onEnded.
void patchPage::dumpAll()
{
    // Cancelled: nothing is asked for and nothing written.
    auto chosen = gui.chooseFolderToWriteInto ("dumpAll", juce::String (juce::CharPointer_UTF8 ("Dump All into\xe2\x80\xa6")), "Dump All Here");
    if (! chosen.has_value())
        return;

    if (! gui.hasMidiOutput())
    {
        chosen->setAsCurrentWorkingDirectory();
        logToConsole (gui.noKeltoText());
        return;
    }
    if (gui.refuseWhileBusy (kDumpAllTitle))
        return;

    // A folder that already holds dumps would get a second file for a place
    // and could no longer be restored: a new folder inside it, or nothing.
    if (const int held = chosen->getNumberOfChildFiles (juce::File::findFiles, "*.syx"); held > 0)
    {
        // The time is written with hyphens because Windows allows no colon in a file name. Should
        // the name be taken already, getNonexistentSibling adds a number to it.
        const auto fresh = chosen->getChildFile ("Dump " + juce::Time::getCurrentTime().formatted ("%Y-%m-%d %H-%M-%S"))
                               .getNonexistentSibling (false);
        if (! gui.getSeams().dialogs.confirm (kDumpAllTitle,
                                              chosen->getFullPathName() + " already holds " + juce::String (held) + " patch file"
                                                  + (held == 1 ? "" : "s")
                                                  + ". A Dump All beside them could leave two files for one place, and the "
                                                    "folder could not be restored.\n\nDump into a new folder \""
                                                  + fresh.getFileName() + "\" inside it?",
                                              "Dump into New Folder"))
        {
            // Declining ends the whole action: there is no way from here to write beside the files
            // already in the folder.
            logToConsole ("Dump All not started: nothing was asked for.\n\n");
            return;
        }
        // The new folder is only a path so far; the isDirectory test that follows finds it missing
        // and makes it.
        chosen = fresh;
    }
    if (! chosen->isDirectory())
        if (const auto made = kelto::files::makeFolder (*chosen); made.failed())
        {
            logToConsole (patchText::writeFailed (made));
            return;
        }
    // Done only now, because a folder that does not exist yet cannot become the working directory.
    chosen->setAsCurrentWorkingDirectory();

    dumpAllAwake = gui.keepAwake ("Dump All");
    logToConsole (patchText::waiting);
    // Set to zero before the job starts, since onPatch counts up from here and the summary relies
    // on the total.
    dumpsWritten = 0;
    gui.setActivityText ({});

    dumpAllRun = std::make_unique<kelto::DumpAllJob> (*chosen, dumpAllOptions);
    auto& dump = dumpAllRun->dump;
    dump.onPatch = [this] (const patchData& p)
    {
        // The boxes and the record under them are left as they are: Send to
        // Synth afterwards sends what the boxes show.
        gui.logQuietly (patchText::dumped (p));
        // This counts dumps as they come, repeated ones too, whereas the activity text below
        // counts places. The two numbers can therefore differ.
        ++dumpsWritten;
        // How far it has got, counted in places: a dump that comes twice counts once.
        gui.setActivityText ("Dump All: " + juce::String (dumpAllRun->dump.getReceivedCount()) + " of " + juce::String (PatchDumpAll::kExpected));
    };
    dump.onWriteFailed = [this] (const juce::String&, const juce::Result& failure)
    {
        // onPatch counts a dump without knowing how its file fared, so a failed write takes one
        // off again: ten dumps with one failed write leave nine.
        --dumpsWritten;
        logToConsole (patchText::writeFailed (failure));
    };
    // The folder is copied into the callback because chosen is a local variable that is gone by
    // the time the job ends.
    dumpAllRun->onEnded = [this, folder = *chosen]
    {
        // Later dumps are not this Dump All's: none goes into its folder (no
        // job runs to take them; they are shown).
        dumpAllAwake = nullptr;
        kelto::Journal::get().record ("Dump All", folder.getFullPathName(), dumpAllRun->getSummary());
        gui.setActivityText ({});
        // Said with where the files went.
        auto summary = dumpAllRun->getSummary().trimEnd();
        // With no file written, the line saying where the files are is left out.
        if (dumpsWritten > 0)
            summary << "\nThe files are in " << kelto::printable (folder.getFullPathName()) << ".";
        logToConsole (summary + "\n\n");
    };
    gui.startJob (*dumpAllRun);
}

void patchPage::restoreAll()
{
    // A folder of dumps, or a bank file: one dialog that takes either.
    if (const auto chosen = gui.chooseFileOrDirectory ("restoreAll", juce::String (juce::CharPointer_UTF8 ("Restore from\xe2\x80\xa6")),
                                                       "*.syx", "Restore"))
        restoreFrom (*chosen);
}

// Two paths lead from here to startRestore. With restoreBacksUp off the plan goes there directly,
// with no question, no old patches and so no undo record. With it on, restoreReadDone and
// restoreBackedUp come first, and each of them can still end the restore before anything is sent.
void patchPage::restoreFrom (const juce::File& folder, bool)
{
    // One at a time.
    if (isPreparingRestore() || isRestoring() || gui.refuseWhileBusy (kRestoreAllTitle))
        return;

    if (! gui.hasMidiOutput())
    {
        logToConsole (gui.noKeltoText());
        return;
    }

    // A folder of dumps, or a bank file: one .syx holding many dumps.
    auto plan = dumpFiles::scanAny (folder);
    // An empty text means that the plan can be used; otherwise the text is the reason, ready for
    // the console.
    if (const auto refused = dumpFiles::refusal (plan); refused.isNotEmpty())
    {
        logToConsole (refused);
        return;
    }

    restoreSource = folder;
    // What an earlier restore left is cleared before the paths part. Old patches still in
    // restoreOld would otherwise end up in this restore's undo record.
    restoreCancelled = false;
    restoreOld.clear();
    restoreBackupFolder = juce::File();
    if (! restoreBacksUp)
    {
        // The plan has to outlive this method on the longer path, so it is handed on through a
        // member, and startRestore takes it from there on both paths.
        restorePlan = std::make_unique<PatchRestore::Plan> (std::move (plan));
        startRestore();
        return;
    }

    if (libraryWindow != nullptr)
        libraryWindow->getView().forgetLateAnswers();

    // What the places hold now is read first: the question says how many of
    // them differ, and the backup keeps exactly that.
    std::vector<int> places;
    for (const auto& item : plan.patches)
        places.push_back (item.place());
    // The list of places is complete before this line, because the plan is moved from here and
    // must not be read again.
    restorePlan = std::make_unique<PatchRestore::Plan> (std::move (plan));
    restoreReader = std::make_unique<kelto::ReadJob> (kRestoreAllTitle, places, restoreOptions.answerTimeoutMs, PatchReader::wholeIsFaster (places.size()));
    const int total = (int) places.size();
    restoreReader->reader.onProgress = [this, total] (int done, int)
    {
        // The window's bar holds a reference to this number and follows it without being told. It
        // runs from 0 to 1: 96 of 384 places give 0.25. The lower limit of 1 keeps the division
        // from having a zero below it.
        prepareProgress = (double) done / juce::jmax (1, total);
    };
    juce::Component::SafePointer<patchPage> self (this);
    // restoreReadDone takes the reader and destroys it at its end, so it is queued rather than
    // called from the reader's own callback. The reader is tested again because it may have been
    // dropped before the queued call runs.
    restoreReader->onEnded = [self]
    {
        juce::MessageManager::callAsync ([self]
        {
            if (self != nullptr && self->restoreReader != nullptr)
                self->restoreReadDone();
        });
    };
    showPrepareWindow (kRestoreAllTitle, "Reading the " + juce::String (total) + " places to be overwritten...");
    if (! gui.startJob (*restoreReader))
    {
        // Everything prepared for the read is taken back, so that a restore which never started is
        // not mistaken for one being prepared.
        restoreReader = nullptr;
        restorePlan = nullptr;
        closePrepareWindow();
    }
}

// Serves both waits before a restore, the reading and the backup. Cancel always sets
// restoreCancelled. It stops the reader as well if there is one; during the backup there is none,
// and restoreBackedUp looks at the flag.
void patchPage::showPrepareWindow (const juce::String& title, const juce::String& text)
{
    prepareProgress = 0.0;
    prepareWindow = std::make_unique<juce::AlertWindow> (title, text, juce::MessageBoxIconType::NoIcon);
    // The bar keeps a reference to the member, so the member has to live longer than the window.
    prepareWindow->addProgressBarComponent (prepareProgress);
    prepareWindow->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    accessibleProgress::describe (*prepareWindow, text);
    juce::Component::SafePointer<patchPage> self (this);
    // Result 0 is the Cancel button. closePrepareWindow leaves with 1, so closing the window from
    // code is not taken for a cancel.
    prepareWindow->enterModalState (true, juce::ModalCallbackFunction::create ([self] (int result)
    {
        if (self == nullptr || result != 0)
            return;
        // Nothing has been sent yet, and nothing will be.
        self->restoreCancelled = true;
        if (self->restoreReader != nullptr)
            self->restoreReader->cancel();
    }));
}

// The window is hidden and kept, until the next one replaces it or the page goes.
void patchPage::closePrepareWindow()
{
    if (prepareWindow != nullptr)
    {
        // After Cancel the modal state is over already, and only the hiding remains to be done.
        if (prepareWindow->isCurrentlyModal())
            prepareWindow->exitModalState (1);
        prepareWindow->setVisible (false);
    }
}

// Decides, once the reading has ended, whether the restore goes on. The places must all have been
// read and the user must agree; then the backup starts, and restoreBackedUp continues.
void patchPage::restoreReadDone()
{
    const auto job = std::move (restoreReader);
    const auto* reader = &job->reader;
    closePrepareWindow();
    // Places that did not answer may still do so, and handleSysex keeps such dumps off the page
    // until this moment. With a timeout of 1000 ms and a grace of 500 ms, a dump arriving 1400 ms
    // from now is dropped and one after 1600 ms is shown.
    const double until = juce::Time::getMillisecondCounterHiRes() + restoreOptions.answerTimeoutMs + restoreOptions.lateAnswerGraceMs;
    for (int p : reader->missing())
        lateUntil[p] = until;
    // The common way out of this method: it drops the plan and tells the console that nothing was
    // sent, after the reason if there is one.
    const auto notStarted = [this] (const juce::String& why)
    {
        restorePlan = nullptr;
        logToConsole (why + "Restore not started: nothing was sent.\n\n");
    };

    // The order of these tests matters. A cancelled read or a lost connection leaves places unread
    // too, and would be reported as a list of unreadable places if that test came first.
    if (restoreCancelled || reader->wasCancelled())
        return notStarted ({});
    if (reader->lostDevice())
        return notStarted ("The Kelto is not connected.\n");
    // One place that could not be read stops the whole restore, because its patch could not be put
    // back afterwards.
    if (const auto missing = reader->missing(); ! missing.empty())
    {
        juce::StringArray names;
        for (int p : missing)
            names.add (kelto::Place::textOf (p));
        return notStarted ("Could not read " + names.joinIntoString (", ") + " from the Kelto to back it up.\n");
    }

    restoreOld = reader->getDumps();
    // Whole messages are compared, so a patch that differs in its name alone counts as another
    // patch. No place is missing at this point, so looking one up finds its dump.
    int differ = 0;
    for (const auto& item : restorePlan->patches)
        if (restoreOld[item.place()] != item.patch.message)
            ++differ;
    const int total = (int) restorePlan->patches.size();

    juce::String question;
    question << "Restore from " << kelto::printable (restoreSource.getFullPathName()) << "?\n\n"
             << "It overwrites " << total << " place" << (total == 1 ? "" : "s") << " on the Kelto; ";
    // With 12 places of which 3 differ, the question says that it overwrites 12 places and that 3
    // of them hold another patch now; with 1 it says "holds".
    if (differ == 0)
        question << "each already holds the patch it would get.";
    else
        question << differ << " of them hold" << (differ == 1 ? "s" : "") << " another patch now.";
    question << "\nWhat they hold now is backed up first; Undo Last Send in the Patch Library puts it back.";
    if (! gui.getSeams().dialogs.confirm (kRestoreAllTitle, question, "Restore"))
        return notStarted ({});

    showPrepareWindow (kRestoreAllTitle, "Backing up the " + juce::String (total) + " patches to be overwritten...");
    juce::Component::SafePointer<patchPage> self (this);
    // The save is kept in a member until restoreBackedUp releases it. restoreOld stays filled,
    // since it is still needed for the count in the log and for the undo record after the restore.
    restoreBackup = std::make_unique<patchBackup::BackgroundSave> (gui.getBackupRoot(), restoreOld,
                                                                  [self] (const patchBackup::Made& made)
                                                                  {
                                                                      if (self != nullptr)
                                                                          self->restoreBackedUp (made);
                                                                  });
}

void patchPage::restoreBackedUp (const patchBackup::Made& made)
{
    restoreBackup = nullptr;
    closePrepareWindow();
    // Without a backup nothing is sent, because what the restore overwrites could not be put back.
    if (made.result.failed())
    {
        restorePlan = nullptr;
        logToConsole ("Error: the backup could not be saved: " + made.result.getErrorMessage() + ".\nRestore not started: nothing was sent.\n\n");
        return;
    }
    logToConsole ("Backed up " + juce::String ((int) restoreOld.size()) + " patches in " + made.folder.getFullPathName() + "\n");
    // Kept for recordUndo, which names this folder when the restore has ended.
    restoreBackupFolder = made.folder;
    // Cancel does not interrupt a backup that is being saved, so it takes effect here. The backup
    // stays where it was written, as the line just logged says.
    if (restoreCancelled)
    {
        restorePlan = nullptr;
        logToConsole ("Restore not started: nothing was sent.\n\n");
        return;
    }
    startRestore();
}

// Hands the plan to a job and shows its progress window. From here on, Cancel stops the restore
// between patches and does not take back what has already gone out.
void patchPage::startRestore()
{
    // The plan is moved out before its holder is cleared, and later moved into the job, so its
    // size and names are read from the local copy only before that second move.
    auto plan = std::move (*restorePlan);
    restorePlan = nullptr;
    restoreAwake = gui.keepAwake ("Restore All");
    logToConsole (patchText::restoring ((int) plan.patches.size(), restoreSource.getFileName()));

    restoreWindow = nullptr;
    // The restore keeps the output it starts on (the link holds it for the
    // job): a Kelto unplugged and plugged in again is a new connection, and
    // what went to the old one is lost, so the restore stops there rather
    // than go on through a fresh output.
    restore = std::make_unique<kelto::RestoreJob> (kRestoreAllTitle, std::move (plan), restoreOptions);
    restore->restore.onPatchStarting = [this] (int index) { showRestoreProgress (index); };
    restore->onEnded = [this] { restoreFinished(); };

    restoreProgress = 0.0;
    restoreWindow = std::make_unique<juce::AlertWindow> (kRestoreTitle, juce::String(), juce::MessageBoxIconType::NoIcon);
    restoreWindow->addProgressBarComponent (restoreProgress);
    restoreWindow->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    // Gives the window its text before the first patch starts. It reads the plan's first patch, so
    // the plan must not be empty.
    showRestoreProgress (0);

    juce::Component::SafePointer<patchPage> self (this);
    restoreWindow->enterModalState (true, juce::ModalCallbackFunction::create ([self] (int result)
    {
        // 0: Cancel was pressed; the restore stops before its next patch.
        if (self != nullptr && result == 0 && self->restore != nullptr)
            self->restore->cancel();
    }));

    if (! gui.startJob (*restore))
    {
        // Leaving with 1 keeps this apart from Cancel, whose result of 0 would make the window's
        // callback cancel the job.
        restoreWindow->exitModalState (1);
        restoreWindow->setVisible (false);
        restoreAwake = nullptr;
    }
}

// Returns early when nothing was overwritten, so a send that replaced no patch does not touch the
// undo record saved before it.
void patchPage::recordUndo (const juce::File& backupFolder, std::map<int, juce::MemoryBlock> overwritten)
{
    if (overwritten.empty())
        return;
    // The patches have gone out already, so a record that cannot be saved is only noted and does
    // not turn the send into a failure.
    if (const auto saved = patchBackup::saveUndo (gui.getBackupRoot(), { backupFolder, std::move (overwritten) }); saved.failed())
        logToConsole ("Note: Undo Last Send could not be recorded: " + saved.getErrorMessage() + ".\n");
}

// To be called after recordUndo: keltoStored also refreshes the library's undo button, which
// should find the new record. With no library window made yet there is nothing to update.
void patchPage::tellLibrary (const PatchRestore* stored)
{
    if (libraryWindow != nullptr)
        libraryWindow->getView().keltoStored (stored);
}

// The job is kept after it ends, so that handleSysex can still give it late read-backs. A job that
// exists is therefore not enough, and it has to be running.
bool patchPage::isRestoring() const
{
    return restore != nullptr && restore->restore.isRunning();
}

// Says which write would be broken off if the window closed now, a restore before a single send,
// or nothing. The stop functions run after the user has answered, when the page or job may be
// gone, so they look both up again instead of keeping a reference to the job.
std::optional<RunningWrite> patchPage::runningWrite()
{
    juce::Component::SafePointer<patchPage> self (this);
    if (isRestoring())
        return RunningWrite { kStopRestoreTitle,
                              "The Kelto has not got all of its patches back yet. Stop after the patch "
                              "on its way? The console then says which patches were sent and which were not.",
                              [self]
                              {
                                  // Stopping is Cancel: the restore ends before its next patch, with its summary.
                                  if (self != nullptr && self->restore != nullptr)
                                      self->restore->cancel();
                              } };
    if (sending != nullptr && sending->sender.isRunning())
        return RunningWrite { "Stop sending the patch?",
                              "Send to Synth has not finished. Stop it? A patch already on its way is not called "
                              "back; the console then says what was sent.",
                              [self]
                              {
                                  if (self != nullptr && self->sending != nullptr)
                                      self->sending->cancel();
                              } };
    return std::nullopt;
}

// The index counts from 0 and names the patch about to go. Index 3 of 12 shows "Patch 4 of 12" and
// sets the bar to 3 / 12 = 0.25, the part already done. A negative estimate means that there is
// none yet.
void patchPage::showRestoreProgress (int index)
{
    if (restoreWindow == nullptr)
        return;

    const auto& r = restore->restore;
    const auto& item = r.getPlan().patches[(size_t) index];
    const double left = r.estimateSecondsLeft();

    juce::String text;
    text << item.placeText() << "  " << item.patch.name << "\n"
         << "Patch " << (index + 1) << " of " << r.getTotal() << "\n"
         << "Time left: " << (left < 0.0 ? juce::String ("estimating...") : "about " + durationText (left));
    restoreMessage = text;
    restoreWindow->setMessage (text);
    // The bar's description is renewed with each message, so that assistive technology gets the
    // same text as the eye.
    accessibleProgress::describe (*restoreWindow, text);
    restoreProgress = (double) index / (double) r.getTotal();
}

// Closes the restore in a fixed order: window, journal and console, undo record, library. The job
// itself stays in its member, as late read-backs are still offered to it.
void patchPage::restoreFinished()
{
    restoreAwake = nullptr;
    const auto& done = restore->restore;

    // Ended on its own while the user was being asked whether to stop it.
    gui.writeEnded();

    // Closed before the summary is logged, so the console is in view when it appears.
    if (restoreWindow != nullptr)
    {
        // The value 1 again, so that ending the modal state is not read as Cancel.
        restoreWindow->exitModalState (1);
        restoreWindow->setVisible (false);
    }

    kelto::Journal::get().record ("Restore All", restoreSource.getFullPathName(), done.getSummary());
    logToConsole (done.getSummary());

    // What went out can be put back, and the library knows what the Kelto now holds.
    std::map<int, juce::MemoryBlock> overwritten;
    const auto& items = done.getPlan().patches;
    // Patches go out in the order of the plan, so the first getSentCount of them were sent:
    // stopped after 5 of 12, only items 0 to 4 enter the undo record. A place with no old patch is
    // skipped, which is the case for all of them when no backup was made.
    for (int i = 0; i < done.getSentCount() && i < (int) items.size(); ++i)
        if (const auto it = restoreOld.find (items[(size_t) i].place()); it != restoreOld.end())
            overwritten.insert (*it);
    recordUndo (restoreBackupFolder, std::move (overwritten));
    restoreOld.clear();
    tellLibrary (&done);
}

//==============================================================================
PatchLibraryWindow& patchPage::openLibrary()
{
    // The window is made on first use and then kept, so opening it again shows the same library
    // and not a new, empty one.
    if (libraryWindow == nullptr)
    {
        libraryWindow = std::make_unique<PatchLibraryWindow> (gui);
        // Centred only when it is made; a window the user has moved comes back where it was.
        libraryWindow->centreWithSize (libraryWindow->getWidth(), libraryWindow->getHeight());
    }
    libraryWindow->setVisible (true);
    libraryWindow->toFront (true);
    return *libraryWindow;
}

// A dump is offered to the library, then to the last restore, then to the list of late answers,
// and the first that claims it ends the matter. Only what none of them claims replaces the patch
// on the page.
void patchPage::handleSysex (juce::MemoryBlock block, double arrivedMs)
{
    // A late answer to the library's read or send is the library's.
    if (libraryWindow != nullptr && libraryWindow->getView().handleSysex (block, arrivedMs))
        return;

    // A read-back that came after the restore stopped waiting for it is the
    // restore's; it goes neither into the boxes nor into a file.
    if (restore != nullptr && restore->restore.handleSysex (block, arrivedMs))
        return;

    // A late answer to a read that has ended is not shown.
    if (! lateUntil.empty())
        if (const auto place = PatchLibrary::placeOfDump (block); place.has_value())
            if (const auto it = lateUntil.find (*place); it != lateUntil.end())
            {
                // The entry stays after a match, so a second late dump of the same place is
                // dropped as well. The first dump after the time has passed removes the entry and
                // is shown.
                if (arrivedMs <= it->second)
                    return;
                lateUntil.erase (it);
            }

    // This parses into the page's own record, which is why Send and Save are disabled below when
    // the block turns out not to be a patch.
    const int status = patch.parseDump (block);

    {
        if (status == patchLoaded)
        {
            // Only a dump that parsed reaches the patch archive, filed under the bank and slot it
            // carries itself.
            archive::recorder::Operation ("Fetch").record (patch.message, kelto::Place { patch.bank, patch.slot }.index(), archive::How::fetched);
            setSendAndSaveEnabled (true);
            showPatch();
            logToConsole (patchText::loaded (patch));
        }
        else
        {
            setSendAndSaveEnabled (false);
            patchNameBox->setText (juce::String(), true);
            logToConsole (patchText::invalidData);
        }
    }
}

void patchPage::textEditorReturnKeyPressed (juce::TextEditor& editor)
{
    // As the button would: only while it can be pressed.
    if ((&editor == patchBankBox.get() || &editor == patchSlotBox.get()) && loadFromSynthButton->isEnabled())
        loadFromSynth();
}

// Keeps the record in step with the boxes. Each box writes its own field and passes nullopt for
// the other two, so typing a name cannot move the patch to another place.
void patchPage::textEditorTextChanged (juce::TextEditor& editor)
{
    const auto boxName = editor.getName();

    if (boxName == "patchBankBox")
    {
        // Setting the capital announces a change again, which brings control back here once more.
        // It ends there, because JUCE's setText does nothing when the text is already the same.
        patchBankBox->setText (patchBankBox->getText().toUpperCase(), true);
        patch.writePlace (patchBankBox->getText(), std::nullopt, std::nullopt);
    }
    else if (boxName == "patchSlotBox")
    {
        // A slot the Kelto does not have is said, and never becomes another
        // slot: the stored dump keeps its slot until the box holds a real one.
        const auto slotNumber = slotTextValue (patchSlotBox->getText());
        // Typing 6 and then 4 first writes slot 6 and then reports 64, and the record keeps slot
        // 6. Sending, fetching and saving are still refused while the box holds 64, because they
        // ask placeInBoxes.
        if (slotNumber > patchData::kHighestSlot)
            logToConsole (patchText::notASlot (patchSlotBox->getText()));
        else
            patch.writePlace (std::nullopt, patchSlotBox->getText(), std::nullopt);
    }
    else if (boxName == "patchNameBox")
    {
        patch.writePlace (std::nullopt, std::nullopt, patchNameBox->getText());
    }

    // This asks only that both boxes hold something; whether it is a real place is judged by
    // placeInBoxes when the button is pressed.
    loadFromSynthButton->setEnabled (patchBankBox->getText().isNotEmpty() && patchSlotBox->getText().isNotEmpty());
}

void patchPage::logToConsole (juce::String text)
{
    gui.logToConsole (text);
}

//==============================================================================
void patchPage::showPatch()
{
    // Passing true announces the change, so textEditorTextChanged runs for a box filled from code
    // as well, and Load from Synth is enabled after a file has been loaded.
    patchBankBox->setText (bankText (patch.bank), true);
    patchSlotBox->setText (slotText (patch.slot), true);
    patchNameBox->setText (patch.name, true);
}

// The check that fetching, sending and saving share. It tells the console what is wrong with the
// boxes, so a caller that gets no value only has to return.
std::optional<std::pair<int, int>> patchPage::placeInBoxes()
{
    const auto bank = patchBankBox->getText();
    const auto slot = patchSlotBox->getText();

    if (bank.length() != 1 || ! bank.containsOnly ("ABCDEF"))
    {
        logToConsole (patchText::typeABank);
        return std::nullopt;
    }
    // The input filter cannot rule out an empty box or a number from 64 to 99, so both are tested
    // here, each with its own message.
    if (slot.isEmpty() || ! slot.containsOnly ("0123456789") || slotTextValue (slot) > patchData::kHighestSlot)
    {
        logToConsole (slot.isEmpty() ? patchText::typeASlot : patchText::notASlot (slot));
        return std::nullopt;
    }
    // The letter's value counts from 10, as a hexadecimal digit does, and the bank from 0. C12
    // gives 12 - 10 = 2, so the pair is bank 2 and slot 12.
    return std::make_pair (bankTextValue (bank) - 10, (int) slotTextValue (slot));
}

// Tells the user when the Kelto will show another name than the one typed. Trailing spaces are
// left out of the comparison, since they make no visible difference.
void patchPage::reportNameAsStored()
{
    const auto typed = patchNameBox->getText();
    const auto stored = dumpRules::nameAsStored (typed);
    if (stored != typed.trimCharactersAtEnd (" "))
        logToConsole ((std::exchange (sendingLineOpen, false) ? "\n" : "") + patchText::nameChanged (stored));
}

// Both buttons work on the same record, so they are switched together: on when it holds a patch
// that loaded, off when the last attempt to fill it failed.
void patchPage::setSendAndSaveEnabled (bool enabled)
{
    sendToSynthButton->setEnabled (enabled);
    saveFileButton->setEnabled (enabled);
}
