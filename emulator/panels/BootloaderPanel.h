#pragma once

#include "emulator/EmulatedBootloader.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kelto::emu
{

// The emulated bootloader in the control window: one fault to arm (what goes
// wrong, on which report, at which occurrence), the unplug count, the answer
// delay, the time finishWrite takes to check the flash, the block size, a line
// on the last transfer and every report it did not accept.
class BootloaderPanel : public juce::Component,
                        private juce::Timer
{
public:
    explicit BootloaderPanel (EmulatedBootloader& bootloader);
    ~BootloaderPanel() override;

    void resized() override;

    juce::ComboBox& getFaultBox() { return faultBox; }
    juce::ComboBox& getTargetBox() { return targetBox; }
    juce::String getResultText() const { return resultLine.getText(); }
    juce::String getArmedText() const { return armedLine.getText(); }
    juce::Slider& getCheckTimeBox() { return checkTimeBox; }
    juce::Slider& getBlockSizeBox() { return blockSizeBox; }
    juce::String getViolationsText() const { return violations.getText(); }

    // Reads the bootloader again; also done four times a second.
    void refresh();

private:
    void timerCallback() override { refresh(); }
    void apply();

    EmulatedBootloader& bootloader;

    juce::Label faultLabel { {}, "Fault:" }, targetLabel { {}, "on:" }, occurrenceLabel { {}, "occurrence:" };
    juce::ComboBox faultBox, targetBox;
    juce::Slider occurrenceBox { juce::Slider::IncDecButtons, juce::Slider::TextBoxLeft };
    juce::TextButton armButton { "Arm" };
    juce::Label unplugLabel { {}, "Unplug after reports (0: never):" };
    juce::Slider unplugBox { juce::Slider::IncDecButtons, juce::Slider::TextBoxLeft };
    juce::Label delayLabel { {}, "Answer delay, ms:" };
    juce::Slider delayBox { juce::Slider::IncDecButtons, juce::Slider::TextBoxLeft };
    juce::Label checkTimeLabel { {}, "finishWrite check time, ms:" };
    juce::Slider checkTimeBox { juce::Slider::IncDecButtons, juce::Slider::TextBoxLeft };
    juce::Label blockSizeLabel { {}, "Block size, bytes:" };
    juce::Slider blockSizeBox { juce::Slider::IncDecButtons, juce::Slider::TextBoxLeft };
    juce::Label armedLine, resultLine;
    juce::TextEditor violations;
    juce::TextButton clearButton { "Clear" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BootloaderPanel)
};

} // namespace kelto::emu
