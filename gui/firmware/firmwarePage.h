#pragma once

#include "firmware/BootloaderLink.h"
#include "firmware/FirmwareImage.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class GUI;

// The "Firmware Update" tab: open a firmware file and send it to the Kelto.
class firmwarePage : public juce::Component,
                     public juce::Button::Listener
{
public:
    explicit firmwarePage (GUI& owner);
    ~firmwarePage() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void buttonClicked (juce::Button* buttonThatWasClicked) override;

    // "Open File": pick a HEX file, read it into image and say what it was.
    void loadFirmwareFile();
    // The same with a file already chosen (a dropped one).
    void loadFirmwareFile (const juce::File& file);
    // "Update Firmware": start the update that fits the loaded image's kind.
    void updateFirmware();

    // Each checks its own preconditions, then asks (unless already answered) whether
    // to go ahead, writes its own messages and disables updateButton when it really
    // starts. Defined in updateVC.cpp and updateMB.cpp.
    void startVoiceCardUpdate (bool confirmed = false);
    void startMainBoardUpdate (bool confirmed = false);

    // The question before an update: the file, kind and version, and not to switch off.
    // Logs that the update did not start when the answer is no.
    bool confirmUpdate();

    // After a main-board transfer failed in a way that trying again can cure: offers
    // "Retry", which sends the loaded image again without asking first.
    void offerRetry (const juce::String& failureDescription);

    void logToConsole (juce::String text);

    const FirmwareImage& getImage() const noexcept { return image; }
    bool isVoiceCardImageLoaded() const noexcept { return isVoiceCardImage; }
    bool isMainBoardImageLoaded() const noexcept { return isMainBoardImage; }
    juce::TextButton& getOpenButton() noexcept { return *openButton; }
    juce::TextButton& getUpdateButton() noexcept { return *updateButton; }
    juce::Label& getLastFlashedLabel() noexcept { return *lastFlashedLabel; }

    // What the journal says this computer flashed last, of each kind.
    void showLastFlashed();

private:
    GUI& gui;

    // At most one is true, and only while the last completed load returned loaded.
    bool isVoiceCardImage = false;
    bool isMainBoardImage = false;
    BootloaderLink link; // only startMainBoardUpdate uses it
    FirmwareImage image;
    juce::String imageFileName; // the file image was loaded from

    std::unique_ptr<juce::TextButton> openButton;
    std::unique_ptr<juce::TextButton> updateButton;
    std::unique_ptr<juce::Label> lastFlashedLabel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (firmwarePage)
};
