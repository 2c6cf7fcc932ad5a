#include "gui/patch/patchPage.h"

#include "gui/GUI.h"
#include "common/DurationText.h"
#include "gui/Palette.h"
#include "patch/PatchTexts.h"

namespace
{
const juce::Colour kText = palette::base0;
const juce::Colour kAccent = palette::cyan;

const juce::String kRestoreTitle { "Restoring patches" };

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
    restoreWindow = nullptr;
    restore = nullptr;
}

void patchPage::paint (juce::Graphics&) {}

void patchPage::resized()
{
    loadFileButton->setBounds (32, 56, 128, 32);
    loadFromSynthButton->setBounds (168, 56, 128, 32);
    sendToSynthButton->setBounds (304, 56, 128, 32);
    saveFileButton->setBounds (440, 56, 128, 32);
    bankLabel->setBounds (32, 16, 40, 24);
    slotLabel->setBounds (104, 16, 40, 24);
    nameLabel->setBounds (200, 16, 48, 24);
    patchNameBox->setBounds (248, 16, 150, 24);
    patchBankBox->setBounds (72, 16, 24, 24);
    patchSlotBox->setBounds (144, 16, 48, 24);
    // The two whole-memory buttons share the top right corner, their right
    // edge in line with "Save File" below.
    getAllButton->setBounds (410, 12, 76, 32);
    restoreAllButton->setBounds (492, 12, 76, 32);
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

    switch (patch.loadFromFile (file))
    {
        case patchLoaded:
            setSendAndSaveEnabled (true);
            showPatch();
            logToConsole (patchText::loaded (patch));
            break;

        case patchCannotRead:
            setSendAndSaveEnabled (false);
            logToConsole (patchText::couldNotOpen (fileName));
            break;

        default:
            setSendAndSaveEnabled (false);
            logToConsole (patchText::notAPatchFile (fileName));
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

    logToConsole (patchText::waiting);
    const auto request = makePatchRequest (patchBankBox->getText(), patchSlotBox->getText());
    requestMode = singleRequest;
    gui.midiOutput->sendMessageNow (request);
}

void patchPage::sendToSynth()
{
    logToConsole (patchText::sending);

    if (! gui.hasMidiOutput())
    {
        logToConsole (patchText::noDevice);
        return;
    }

    const auto body = patch.getSendBody();
    gui.midiOutput->sendMessageNow (juce::MidiMessage::createSysExMessage (body.getData(), (int) body.getSize()));
    logToConsole (patchText::sent);
}

void patchPage::saveFile()
{
    const auto proposed = juce::File::getCurrentWorkingDirectory().getChildFile (patch.getFileName());
    const auto chosen = gui.chooseFileToSave ("savePatch", "Save...", proposed, "*.syx");
    if (! chosen.has_value())
        return;

    if (! patch.writeToFile (*chosen))
        logToConsole (patchText::couldNotWrite (chosen->getFileName()));
}

void patchPage::dumpAll()
{
    const auto chosen = gui.chooseDirectory ("dumpAll", "Save...", "*.syx");
    if (chosen.has_value())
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
    gui.midiOutput->sendMessageNow (makeAllPatchesRequest());
}

void patchPage::restoreAll()
{
    if (const auto chosen = gui.chooseDirectory ("restoreAll", "Open...", "*.syx"))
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

    auto plan = PatchRestore::scan (*chosen);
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
    restore->send = [this] (const juce::MidiMessage& m)
    {
        if (! gui.hasMidiOutput())
            return false;
        gui.midiOutput->sendMessageNow (m);
        return true;
    };
    restore->deviceConnected = [this] { return gui.hasMidiOutput(); };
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
    // Closed before the summary is logged, so the console is in view when it appears.
    if (restoreWindow != nullptr)
    {
        restoreWindow->exitModalState (1);
        restoreWindow->setVisible (false);
    }

    logToConsole (restore->getSummary());
}

//==============================================================================
void patchPage::handleSysex (juce::MemoryBlock block, double arrivedMs)
{
    // While a restore runs, every answer is a read-back: it goes neither into
    // the boxes nor into a file, whatever the mode.
    if (restore != nullptr && restore->handleSysex (block, arrivedMs))
        return;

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
        if (patch.writeToFile (juce::File::getCurrentWorkingDirectory().getChildFile (fileName)))
            gui.setActivityText (juce::String (++dumpsWritten) + " dumps written");
        else
            logToConsole (patchText::couldNotWrite (fileName));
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
        if (slotTextValue (patchSlotBox->getText()) > patchData::kHighestSlot)
            patchSlotBox->setText ("00", true);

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

void patchPage::setSendAndSaveEnabled (bool enabled)
{
    sendToSynthButton->setEnabled (enabled);
    saveFileButton->setEnabled (enabled);
}
