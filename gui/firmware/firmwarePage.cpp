#include "gui/firmware/firmwarePage.h"

#include "firmware/UpdaterTexts.h"

#include "gui/GUI.h"
#include "gui/Palette.h"

namespace
{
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

    setSize (600, 300);

    updateButton->setEnabled (false);
}

firmwarePage::~firmwarePage()
{
    openButton = nullptr;
    updateButton = nullptr;
}

void firmwarePage::paint (juce::Graphics&) {}

void firmwarePage::resized()
{
    openButton->setBounds (152, 32, 144, 32);
    updateButton->setBounds (320, 32, 144, 32);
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

void firmwarePage::loadFirmwareFile (const juce::File& file)
{
    const auto chosen = &file;
    juce::FileInputStream stream (*chosen);
    if (stream.failedToOpen())
    {
        juce::Logger::writeToLog ("failed to open stream");
        return;
    }

    const auto name = chosen->getFileName();
    logToConsole (updaterText::loadingFile (name));

    const auto result = image.readHex (stream);
    const bool loaded = result == HexReadResult::loaded;
    imageFileName = name;

    updateButton->setEnabled (loaded);
    isVoiceCardImage = loaded && image.getKind() == FirmwareKind::voiceCard;
    isMainBoardImage = loaded && ! isVoiceCardImage;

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
