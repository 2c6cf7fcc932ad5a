/*
 * Lets the user pick a HEX file, parses it into the page's image and starts the update that suits
 * it. buttonClicked passes a click to loadFirmwareFile or updateFirmware. A successful load sets
 * one of two flags by the image's kind and enables the update button; a refused file clears both
 * and disables it. updateFirmware chooses by those flags alone, so a load has to succeed first.
 */
#include "firmware/firmwarePage.h"

#include "gui/GUI.h"
#include "gui/Palette.h"

namespace
{
// The caller owns the button: addAndMakeVisible and addListener keep plain pointers, so parent and
// listener must outlive it or be detached.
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

    // setSize calls resized() at once, which dereferences both buttons, so they have to exist by
    // now.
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
    // The first button ends at 152 + 144 = 296, 24 pixels before the second.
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
    // A cancelled dialog returns before anything changes, so an image loaded earlier can still be
    // sent.
    const auto chosen = gui.getSeams().dialogs.chooseFileToOpen ("Open...", "*.hex");
    if (! chosen.has_value())
        return;

    juce::FileInputStream stream (*chosen);
    if (stream.failedToOpen())
    {
        juce::Logger::writeToLog ("failed to open stream");
        return;
    }

    const auto name = chosen->getFileName();
    logToConsole ("Loading file " + name + "\n");

    const auto result = image.readHex (stream);

    if (result == HexReadResult::loaded)
    {
        updateButton->setEnabled (true);

        if (image.getKind() == FirmwareKind::voiceCard)
        {
            isVoiceCardImage = true;
            isMainBoardImage = false;
            logToConsole ("Kelto voice card firmware");
        }
        else
        {
            isMainBoardImage = true;
            isVoiceCardImage = false;
            logToConsole ("Kelto main board firmware");
        }

        logToConsole (" v" + juce::String (image.getVersionMajor()) + "." + juce::String (image.getVersionMinor()));
        logToConsole (" (CRC: 0x" + image.getChecksumText() + ")\n\n");
        return;
    }

    // Undoes what an earlier successful load enabled, since readHex was given that same image to
    // fill.
    updateButton->setEnabled (false);
    isVoiceCardImage = false;
    isMainBoardImage = false;

    switch (result)
    {
        case HexReadResult::noData:
            logToConsole ("No address within range in file: " + name
                          + ".  Verify the correct firmware image was specified and is designed for your device.\n\n");
            break;

        case HexReadResult::badLine:
            logToConsole ("Error in file " + name + "\n\n");
            break;

        case HexReadResult::noHeader:
        case HexReadResult::badHeader: // a header the updaters could not use safely: as good as none
            logToConsole ("Not a valid Kelto firmware file. \n\n");
            break;

        // Already returned above; listed so that the switch names this value too.
        case HexReadResult::loaded:
            break;
    }
}

void firmwarePage::updateFirmware()
{
    if (isVoiceCardImage)
        startVoiceCardUpdate();
    else if (isMainBoardImage)
        startMainBoardUpdate();
}

void firmwarePage::logToConsole (juce::String text)
{
    gui.logToConsole (text);
}
