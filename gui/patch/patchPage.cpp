#include "gui/patch/patchPage.h"

#include "gui/GUI.h"
#include "common/DurationText.h"
#include "gui/Palette.h"
#include "patch/PatchTexts.h"

#include "common/Printable.h"
#include "patch/DumpRules.h"
#include "platform/KeltoPorts.h"
#include "patch/PatchBackup.h"
#include "patch/PatchLibrary.h"
#include "gui/patch/PatchLibraryWindow.h"

namespace
{
const juce::Colour kText = palette::base0;
const juce::Colour kAccent = palette::cyan;

const juce::String kRestoreTitle { "Restoring patches" };
const juce::String kStopRestoreTitle { "Stop restoring patches?" };
const juce::String kSendTitle { "Send to Synth" };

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

    patchNameBox = makeBox ("patchNameBox");
    addAndMakeVisible (*patchNameBox);
    patchNameBox->setInputRestrictions (16);
    patchNameBox->addListener (this);

    patchBankBox = makeBox ("patchBankBox");
    addAndMakeVisible (*patchBankBox);
    patchBankBox->setInputRestrictions (1, "abcdefABCDEF");
    patchBankBox->addListener (this);

    patchSlotBox = makeBox ("patchSlotBox");
    addAndMakeVisible (*patchSlotBox);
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

    loadFromSynthButton->setEnabled (false);
    sendToSynthButton->setEnabled (false);
    saveFileButton->setEnabled (false);
}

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
    dumpAllRun = nullptr;
    libraryWindow = nullptr;
    libraryButton = nullptr;
}

void patchPage::paint (juce::Graphics&) {}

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
    if (const auto chosen = gui.chooseFileToOpen ("loadPatch", "Open...", "*.syx"))
        loadFile (*chosen);
}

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

void patchPage::loadFromSynth()
{
    if (! gui.hasMidiOutput())
    {
        logToConsole (patchText::noDevice);
        return;
    }

    const auto place = placeInBoxes();
    if (! place.has_value())
        return;

    logToConsole (patchText::waiting);
    const auto request = makePatchRequest (patchBankBox->getText(), patchSlotBox->getText());
    requestMode = singleRequest;
    gui.midiOutput->sendMessageNow (request);

    // Only a dump of this place is the answer, and only for so long.
    awaited = place;
    const int token = ++awaitToken;
    juce::Component::SafePointer<patchPage> self (this);
    juce::Timer::callAfterDelay ((int) (dumpRules::kAnswerSeconds * 1000.0), [self, token]
    {
        if (self != nullptr && self->awaited.has_value() && self->awaitToken == token)
        {
            self->awaited.reset();
            self->logToConsole (patchText::noAnswer (dumpRules::kAnswerSeconds));
        }
    });
}

void patchPage::sendToSynth()
{
    // One at a time: a second click while the first runs is not a second send.
    if (sending != nullptr)
        return;

    logToConsole (patchText::sending);

    if (! gui.hasMidiOutput() || ! keltoOutputListed())
    {
        logToConsole (gui.midiConnected && gui.midiOutput == nullptr ? patchText::outputNotOpen : patchText::noDevice);
        return;
    }

    if (! placeInBoxes().has_value())
        return;

    // Exactly one patch, to the place the boxes show, or nothing.
    if (const auto checked = dumpRules::check (patch.message); ! checked.ok())
    {
        logToConsole (patchText::notSent (checked.reason));
        return;
    }

    reportNameAsStored();

    // The library's exchange for one patch: what the place holds is read first;
    // when it is another patch the user is asked, with both names, and it is
    // backed up before anything goes. The dump goes out alone, as before.
    const int place = *PatchLibrary::placeOfDump (patch.message);
    auto options = restoreOptions;
    options.verify = false;
    sending = std::make_unique<PatchSend> (std::map<int, juce::MemoryBlock> { { place, patch.message } }, gui.getBackupRoot(),
                                           options, patchBackup::kKeep);
    // As a restore does, it keeps the output it starts on.
    gui.holdMidiOutput (true);
    sending->send = [this] (const juce::MidiMessage& m) { return gui.hasMidiOutput() && gui.midiOutput->sendMessageNow (m); };
    sending->deviceConnected = [this] { return gui.hasMidiOutput() && gui.midiOutput->isStillConnected(); };
    sending->confirm = [this] (const std::vector<PatchLibrary::Overwrite>& overwrites)
    {
        auto question = PatchLibrary::overwriteQuestion() + "\n";
        for (const auto& o : overwrites)
            question << "\n" << o.describe();
        return gui.getSeams().dialogs.confirm (kSendTitle, question, kSendTitle);
    };
    juce::Component::SafePointer<patchPage> self (this);
    sending->onFinished = [self]
    {
        juce::MessageManager::callAsync ([self]
        {
            if (self != nullptr)
                self->sendFinished();
        });
    };
    sending->start();
}

void patchPage::sendFinished()
{
    if (sending == nullptr)
        return;
    const auto done = std::move (sending);
    gui.holdMidiOutput (false);
    gui.writeEnded();

    if (done->getEnding() != PatchSend::Ending::sent)
    {
        logToConsole (done->getSummary()); // why nothing was sent
        return;
    }

    if (done->getBackupFolder() != juce::File())
    {
        const auto& [place, old] = *done->getOldPatches().begin();
        logToConsole (patchText::backedUp (PatchLibrary::placeText (place), PatchLibrary::nameOf (old),
                                           done->getBackupFolder().getFullPathName()));
    }

    // An output whose device has gone takes the bytes and drops them.
    if (done->getRestore()->getSentCount() == 0 || ! keltoOutputListed())
    {
        logToConsole (patchText::disconnectedWhileSending);
        return;
    }
    logToConsole (patchText::sent);
}

void patchPage::saveFile()
{
    const auto proposed = juce::File::getCurrentWorkingDirectory().getChildFile (patch.getFileName());
    const auto chosen = gui.chooseFileToSave ("savePatch", "Save...", proposed, "*.syx");
    if (! chosen.has_value())
        return;

    if (! placeInBoxes().has_value())
        return;

    if (const auto written = patch.writeToFile (*chosen); written.failed())
        logToConsole (patchText::writeFailed (written));
}

void patchPage::dumpAll()
{
    // Cancelled: nothing is asked for and nothing written.
    const auto chosen = gui.chooseDirectory ("dumpAll", "Save...", "*.syx");
    if (! chosen.has_value())
        return;
    chosen->setAsCurrentWorkingDirectory();

    if (! gui.hasMidiOutput())
    {
        logToConsole (patchText::noDevice);
        return;
    }

    logToConsole (patchText::waiting);
    requestMode = allRequest;
    dumpsWritten = 0;
    gui.setActivityText ({});

    dumpAllRun = std::make_unique<PatchDumpAll> (*chosen, dumpAllOptions);
    dumpAllRun->send = [this] (const juce::MidiMessage& m) { return gui.hasMidiOutput() && gui.midiOutput->sendMessageNow (m); };
    dumpAllRun->onPatch = [this] (const patchData& p)
    {
        patch.parseDump (p.message); // the record follows the dumps, as before
        logToConsole (patchText::dumped (p));
        ++dumpsWritten;
        // How far it has got, counted in places: a dump that comes twice counts once.
        gui.setActivityText ("Dump All: " + juce::String (dumpAllRun->getReceivedCount()) + " of " + juce::String (PatchDumpAll::kExpected));
    };
    dumpAllRun->onWriteFailed = [this] (const juce::String&, const juce::Result& failure)
    {
        --dumpsWritten;
        logToConsole (patchText::writeFailed (failure));
    };
    dumpAllRun->onFinished = [this] { logToConsole (dumpAllRun->getSummary()); };
    dumpAllRun->start();
}

void patchPage::restoreAll()
{
    // A folder of dumps, or a bank file: one dialog that takes either.
    if (const auto chosen = gui.chooseFileOrDirectory ("restoreAll", "Open...", "*.syx"))
        restoreFrom (*chosen, false);
}

void patchPage::restoreFrom (const juce::File& folder, bool askFirst)
{
    const std::optional<juce::File> chosen (folder);

    if (! gui.hasMidiOutput())
    {
        logToConsole (patchText::noDevice);
        return;
    }

    // A folder of dumps, or a bank file: one .syx holding many dumps.
    auto plan = PatchRestore::scanAny (*chosen);
    if (const auto refused = PatchRestore::refusal (plan); refused.isNotEmpty())
    {
        logToConsole (refused);
        return;
    }

    if (askFirst
        && ! gui.getSeams().dialogs.confirm ("Restore All",
                                             "Send the " + juce::String ((int) plan.patches.size()) + " patches in "
                                                 + chosen->getFullPathName()
                                                 + " to the Kelto? Each replaces the patch in its bank and slot.",
                                             "Restore All"))
    {
        logToConsole ("Restore not started.\n\n");
        return;
    }

    logToConsole (patchText::restoring ((int) plan.patches.size(), chosen->getFileName()));

    restoreWindow = nullptr;
    restore = std::make_unique<PatchRestore> (std::move (plan), restoreOptions);
    // The restore keeps the output it starts on: a Kelto unplugged and plugged in
    // again is a new connection, and what went to the old one is lost, so the
    // restore stops there rather than go on through a fresh output.
    gui.holdMidiOutput (true);
    restore->send = [this] (const juce::MidiMessage& m)
    {
        return gui.hasMidiOutput() && gui.midiOutput->sendMessageNow (m);
    };
    restore->deviceConnected = [this] { return gui.hasMidiOutput() && gui.midiOutput->isStillConnected(); };
    restore->onPatchStarting = [this] (int index) { showRestoreProgress (index); };
    restore->onFinished = [this] { restoreFinished(); };

    restoreProgress = 0.0;
    restoreWindow = std::make_unique<juce::AlertWindow> (kRestoreTitle, juce::String(), juce::MessageBoxIconType::NoIcon);
    restoreWindow->addProgressBarComponent (restoreProgress);
    restoreWindow->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    showRestoreProgress (0);

    juce::Component::SafePointer<patchPage> self (this);
    restoreWindow->enterModalState (true, juce::ModalCallbackFunction::create ([self] (int result)
    {
        // 0: Cancel was pressed; the restore stops before its next patch.
        if (self != nullptr && result == 0 && self->restore != nullptr)
            self->restore->cancel();
    }));

    restore->start();
}

bool patchPage::isRestoring() const
{
    return restore != nullptr && restore->isRunning();
}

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
    if (sending != nullptr && sending->isRunning())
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

void patchPage::showRestoreProgress (int index)
{
    if (restoreWindow == nullptr)
        return;

    const auto& item = restore->getPlan().patches[(size_t) index];
    const double left = restore->estimateSecondsLeft();

    juce::String text;
    text << item.placeText() << "  " << item.patch.name << "\n"
         << "Patch " << (index + 1) << " of " << restore->getTotal() << "\n"
         << "Time left: " << (left < 0.0 ? juce::String ("estimating...") : "about " + durationText (left));
    restoreMessage = text;
    restoreWindow->setMessage (text);
    restoreProgress = (double) index / (double) restore->getTotal();
}

void patchPage::restoreFinished()
{
    gui.holdMidiOutput (false);

    // Ended on its own while the user was being asked whether to stop it.
    gui.writeEnded();

    // Closed before the summary is logged, so the console is in view when it appears.
    if (restoreWindow != nullptr)
    {
        restoreWindow->exitModalState (1);
        restoreWindow->setVisible (false);
    }

    logToConsole (restore->getSummary());
}

//==============================================================================
PatchLibraryWindow& patchPage::openLibrary()
{
    if (libraryWindow == nullptr)
    {
        libraryWindow = std::make_unique<PatchLibraryWindow> (gui);
        libraryWindow->centreWithSize (libraryWindow->getWidth(), libraryWindow->getHeight());
    }
    libraryWindow->setVisible (true);
    libraryWindow->toFront (true);
    return *libraryWindow;
}

void patchPage::handleSysex (juce::MemoryBlock block, double arrivedMs)
{
    // While the library reads or sends, the answers are its own.
    if (libraryWindow != nullptr && libraryWindow->getView().handleSysex (block, arrivedMs))
        return;

    // While Send to Synth reads what the place holds, the answer is its own.
    if (sending != nullptr && sending->handleSysex (block, arrivedMs))
        return;

    // While a restore runs, every answer is a read-back: it goes neither into
    // the boxes nor into a file, whatever the mode.
    if (restore != nullptr && restore->handleSysex (block, arrivedMs))
        return;

    // While Dump All runs, it takes the dumps and writes their files.
    if (dumpAllRun != nullptr && dumpAllRun->handleSysex (block))
        return;

    // While "Load from Synth" waits, a dump of another place is not its answer.
    if (requestMode == singleRequest && awaited.has_value())
    {
        patchData probe;
        if (probe.parseDump (block) == patchLoaded && ! dumpRules::isFor (probe, awaited->first, awaited->second))
        {
            logToConsole (patchText::passedOver (probe, bankText (awaited->first) + slotText (awaited->second)));
            return;
        }
        awaited.reset();
    }

    const int status = patch.parseDump (block);

    if (requestMode == singleRequest)
    {
        if (status == patchLoaded)
        {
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
    else if (requestMode == allRequest)
    {
        if (status != patchLoaded)
            return;

        logToConsole (patchText::dumped (patch));

        const auto fileName = patch.getFileName();
        if (const auto written = patch.writeToFile (juce::File::getCurrentWorkingDirectory().getChildFile (fileName)); written.wasOk())
            gui.setActivityText (juce::String (++dumpsWritten) + " dumps written");
        else
            logToConsole (patchText::writeFailed (written));
    }
}

void patchPage::textEditorReturnKeyPressed (juce::TextEditor& editor)
{
    // As the button would: only while it can be pressed.
    if ((&editor == patchBankBox.get() || &editor == patchSlotBox.get()) && loadFromSynthButton->isEnabled())
        loadFromSynth();
}

void patchPage::textEditorTextChanged (juce::TextEditor& editor)
{
    const auto boxName = editor.getName();

    if (boxName == "patchBankBox")
    {
        patchBankBox->setText (patchBankBox->getText().toUpperCase(), true);
        patch.writePlace (patchBankBox->getText(), std::nullopt, std::nullopt);
    }
    else if (boxName == "patchSlotBox")
    {
        // A slot the Kelto does not have is said, and never becomes another
        // slot: the stored dump keeps its slot until the box holds a real one.
        const auto slotNumber = slotTextValue (patchSlotBox->getText());
        if (slotNumber > patchData::kHighestSlot)
            logToConsole (patchText::notASlot (patchSlotBox->getText()));
        else
            patch.writePlace (std::nullopt, patchSlotBox->getText(), std::nullopt);
    }
    else if (boxName == "patchNameBox")
    {
        patch.writePlace (std::nullopt, std::nullopt, patchNameBox->getText());
    }

    loadFromSynthButton->setEnabled (patchBankBox->getText().isNotEmpty() && patchSlotBox->getText().isNotEmpty());
}

void patchPage::logToConsole (juce::String text)
{
    gui.logToConsole (text);
}

//==============================================================================
void patchPage::showPatch()
{
    patchBankBox->setText (bankText (patch.bank), true);
    patchSlotBox->setText (slotText (patch.slot), true);
    patchNameBox->setText (patch.name, true);
}

std::optional<std::pair<int, int>> patchPage::placeInBoxes()
{
    const auto bank = patchBankBox->getText();
    const auto slot = patchSlotBox->getText();

    if (bank.length() != 1 || ! bank.containsOnly ("ABCDEF"))
    {
        logToConsole (patchText::typeABank);
        return std::nullopt;
    }
    if (slot.isEmpty() || ! slot.containsOnly ("0123456789") || slotTextValue (slot) > patchData::kHighestSlot)
    {
        logToConsole (slot.isEmpty() ? patchText::typeASlot : patchText::notASlot (slot));
        return std::nullopt;
    }
    return std::make_pair (bankTextValue (bank) - 10, (int) slotTextValue (slot));
}

void patchPage::reportNameAsStored()
{
    const auto typed = patchNameBox->getText();
    const auto stored = dumpRules::nameAsStored (typed);
    if (stored != typed.trimCharactersAtEnd (" "))
        logToConsole (patchText::nameChanged (stored));
}

bool patchPage::keltoOutputListed()
{
    return ! kelto::findKeltoOutputs (gui.getSeams().midi.getOutputNames()).isEmpty();
}

void patchPage::setSendAndSaveEnabled (bool enabled)
{
    sendToSynthButton->setEnabled (enabled);
    saveFileButton->setEnabled (enabled);
}
