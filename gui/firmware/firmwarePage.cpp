/*
 * Builds the firmware page and decides which update may start. Loading a file fills image and sets
 * two flags, isVoiceCardImage and isMainBoardImage; the update button and updateFirmware() go by
 * what the last completed load found. From there control passes to startVoiceCardUpdate or
 * startMainBoardUpdate, which ask through confirmUpdate() and run the transfer on a thread of its
 * own. When the transfer ends, its thread window calls back into showLastFlashed() and, for some
 * main-board failures, offerRetry().
 */
#include "gui/firmware/firmwarePage.h"

#include "common/Printable.h"
#include "common/SafeFile.h"
#include "firmware/HexFile.h"
#include "firmware/UpdaterTexts.h"

#include "gui/GUI.h"
#include "gui/Palette.h"
#include "journal/Journal.h"

namespace
{
// The parent shows the button but does not own it, so the caller must keep the returned pointer
// for as long as the button is to stay on the page.
std::unique_ptr<juce::TextButton> makeButton (juce::Component& parent, juce::Button::Listener& listener,
                                              const juce::String& text)
{
    auto button = std::make_unique<juce::TextButton> ("new button");
    parent.addAndMakeVisible (*button);
    button->setButtonText (juce::translate (text));
    button->addListener (&listener);
    palette::colourPageButton (*button);
    return button;
}
} // namespace

firmwarePage::firmwarePage (GUI& owner) : gui (owner), link (owner.getSeams().hid)
{
    openButton = makeButton (*this, *this, "Open File");
    updateButton = makeButton (*this, *this, "Update Firmware");

    lastFlashedLabel = std::make_unique<juce::Label> ("lastFlashedLabel", juce::String());
    addAndMakeVisible (*lastFlashedLabel);
    lastFlashedLabel->setFont (juce::Font (12.0f, juce::Font::plain));
    lastFlashedLabel->setJustificationType (juce::Justification::centredLeft);
    lastFlashedLabel->setMinimumHorizontalScale (0.8f);
    lastFlashedLabel->setColour (juce::Label::textColourId, palette::base0);
    // Needs the label made above. It runs here for earlier sessions, and again after each update
    // once the new journal entry is recorded.
    showLastFlashed();

    setSize (600, 300);

    updateButton->setEnabled (false);

    openButton->setTitle ("Open File");
    openButton->setDescription ("Chooses an Intel HEX firmware file; the console says what it holds (Ctrl+O)");
    updateButton->setTitle ("Update Firmware");
    updateButton->setDescription ("Flashes the firmware file opened, after asking (Ctrl+U)");
}

firmwarePage::~firmwarePage()
{
    // A component being deleted takes itself off its parent, so the children go while the page is
    // still whole.
    openButton = nullptr;
    updateButton = nullptr;
    lastFlashedLabel = nullptr;
}

void firmwarePage::showLastFlashed()
{
    auto& journal = kelto::Journal::get();
    lastFlashedLabel->setText (kelto::journalText::lastFlashed (journal.last (kelto::journalText::mainBoardFlash),
                                                                journal.last (kelto::journalText::voiceCardFlash)),
                               juce::dontSendNotification);
}

void firmwarePage::paint (juce::Graphics&) {}

void firmwarePage::resized()
{
    openButton->setBounds (152, 32, 144, 32);
    updateButton->setBounds (320, 32, 144, 32);
    lastFlashedLabel->setBounds (8, 68, getWidth() - 16, 34);
}

void firmwarePage::buttonClicked (juce::Button* buttonThatWasClicked)
{
    if (buttonThatWasClicked == openButton.get())
        loadFirmwareFile();
    else if (buttonThatWasClicked == updateButton.get())
        updateFirmware();
}

void firmwarePage::loadFirmwareFile()
{
    const auto chosen = gui.chooseFileToOpen ("firmware", "Open...", "*.hex");
    if (chosen.has_value())
        loadFirmwareFile (*chosen);
}

// Both updaters read image through a pointer while they run, so no file may be loaded until they
// have finished.
void firmwarePage::loadFirmwareFile (const juce::File& file)
{
    // What cannot be read is said in the console and leaves the loaded image
    // as it was.
    const auto name = file.getFileName();
    const auto read = HexFile::read (kelto::files::nativePath (file), image);
    if (! read.wasRead())
    {
        logToConsole ("Error: Could not open file " + kelto::printable (name) + "\nIt " + read.whyNotRead + ".\n\n");
        return;
    }

    logToConsole (updaterText::loadingFile (name));

    const auto result = read.result;
    const bool loaded = result == HexReadResult::loaded;
    // From here the new file counts even if its contents were rejected: its name is kept, and the
    // flags below drop any earlier image.
    imageFileName = name;

    // A voice-card file whose messages could not be delivered is refused here.
    const bool usable = loaded && updaterText::canSend (image);
    updateButton->setEnabled (usable);
    isVoiceCardImage = usable && image.getKind() == FirmwareKind::voiceCard;
    // A loaded main-board file gives usable true, voice card false, main board true. A file that
    // is not usable leaves both false, and updateFirmware() then does nothing.
    isMainBoardImage = usable && ! isVoiceCardImage;

    for (const auto& piece : updaterText::loadReport (result, image, name))
        logToConsole (piece);
}

void firmwarePage::updateFirmware()
{
    if (isVoiceCardImage)
        startVoiceCardUpdate();
    else if (isMainBoardImage)
        startMainBoardUpdate();
}

// Both start functions ask before they disable updateButton, so after a no the same file can be
// started again.
bool firmwarePage::confirmUpdate()
{
    if (gui.getSeams().dialogs.confirm (updaterText::confirmTitle, updaterText::confirmMessage (image, imageFileName),
                                        updaterText::confirmButton))
        return true;

    logToConsole (updaterText::notStarted);
    return false;
}

void firmwarePage::offerRetry (const juce::String& failureDescription)
{
    if (isMainBoardImage
        && gui.getSeams().dialogs.confirm (updaterText::retryTitle, updaterText::retryMessage (failureDescription),
                                           updaterText::retryButton))
        startMainBoardUpdate (true);
}

void firmwarePage::logToConsole (juce::String text)
{
    gui.logToConsole (text);
}
