/*
 * Shows and sets the fault switches and timings of the emulated bootloader. The two tables fill
 * the choice boxes, name the armed fault and turn a selection back into the values the bootloader
 * takes. A fault takes effect only when the arm button runs apply(), while the number boxes write
 * to the bootloader as soon as they change. In the other direction, refresh() reads the
 * bootloader's state back into the status lines, the violations and the unplug count.
 */
#include "emulator/panels/BootloaderPanel.h"

namespace kelto::emu
{
namespace
{
using Fault = EmulatedBootloader::Fault;

struct FaultChoice
{
    Fault fault;
    const char* text;
};

// An entry's position plus 1 is its id in the box, as JUCE keeps id 0 for no selection. The first
// entry is the one selected at the start.
const FaultChoice kFaults[] = {
    { Fault::none, "None" },
    { Fault::noAnswer, "No answer" },
    { Fault::lateAnswer, "Late answer" },
    { Fault::wrongCommandByte, "Wrong command byte" },
    { Fault::wrongEcho, "Wrong echo" },
    { Fault::wrongChecksum, "Wrong checksum" },
    { Fault::refuseReport, "Refuse the report" },
};

struct TargetChoice
{
    uint8_t target;
    const char* text;
};

const TargetChoice kTargets[] = {
    { 0x0C, "hello" },
    { 0x05, "readInfo" },
    { 0x03, "beginWrite" },
    { EmulatedBootloader::kDataReport, "data report" },
    { 0x07, "commitBlock" },
    { 0x04, "finishWrite" },
    { 0x0E, "goodbye" },
};

// Occurrence counts from 0 and is shown from 1: wrongEcho, 0x05 and 2 give "Armed: Wrong echo on
// readInfo #3." A target that is not in the table is left out of the text.
juce::String describe (Fault fault, uint8_t target, int occurrence)
{
    if (fault == Fault::none)
        return "No fault armed.";

    juce::String text = "Armed: ";
    for (const auto& f : kFaults)
        if (f.fault == fault)
            text << f.text;
    for (const auto& t : kTargets)
        if (t.target == target)
            text << " on " << t.text;
    text << " #" << (occurrence + 1) << ".";
    return text;
}
} // namespace

BootloaderPanel::BootloaderPanel (EmulatedBootloader& b) : bootloader (b)
{
    for (auto* label : { &faultLabel, &targetLabel, &occurrenceLabel, &unplugLabel, &delayLabel, &checkTimeLabel,
                         &blockSizeLabel, &armedLine, &resultLine })
        addAndMakeVisible (*label);

    addAndMakeVisible (faultBox);
    for (int i = 0; i < (int) std::size (kFaults); ++i)
        faultBox.addItem (kFaults[i].text, i + 1);
    faultBox.setSelectedId (1, juce::dontSendNotification);

    addAndMakeVisible (targetBox);
    for (int i = 0; i < (int) std::size (kTargets); ++i)
        targetBox.addItem (kTargets[i].text, i + 1);
    targetBox.setSelectedId (1, juce::dontSendNotification);

    // Counted from 1 here; the bootloader counts from 0.
    addAndMakeVisible (occurrenceBox);
    occurrenceBox.setRange (1, 100000, 1);
    occurrenceBox.setValue (1, juce::dontSendNotification);

    addAndMakeVisible (armButton);
    armButton.onClick = [this] { apply(); };

    // Gets no value here; the refresh() at the end of the constructor fills it in.
    addAndMakeVisible (unplugBox);
    unplugBox.setRange (0, 100000, 1);
    unplugBox.onValueChange = [this] { bootloader.setUnplugAfterReports ((int) unplugBox.getValue()); };

    addAndMakeVisible (delayBox);
    // The range comes before the value because setValue clips to the range in force, and a new
    // slider's ends at 10.
    delayBox.setRange (0, 6000, 1);
    delayBox.setValue (bootloader.getAnswerDelayMs(), juce::dontSendNotification);
    delayBox.onValueChange = [this] { bootloader.setAnswerDelayMs ((int) delayBox.getValue()); };

    addAndMakeVisible (checkTimeBox);
    checkTimeBox.setRange (0, 10000, 1);
    checkTimeBox.setValue (bootloader.getCheckTimeMs(), juce::dontSendNotification);
    checkTimeBox.onValueChange = [this] { bootloader.setCheckTimeMs ((int) checkTimeBox.getValue()); };

    addAndMakeVisible (blockSizeBox);
    blockSizeBox.setRange (1, 65535, 1);
    blockSizeBox.setValue (bootloader.getBlockSize(), juce::dontSendNotification);
    blockSizeBox.onValueChange = [this] { bootloader.setBlockSize ((int) blockSizeBox.getValue()); };

    addAndMakeVisible (violations);
    violations.setMultiLine (true);
    violations.setReadOnly (true);
    violations.setScrollbarsShown (true);

    addAndMakeVisible (clearButton);
    clearButton.onClick = [this]
    {
        bootloader.clearViolations();
        refresh();
    };

    // Gives the status lines, the violations and the unplug count their first contents before any
    // timer tick.
    refresh();
    startTimer (250);
}

BootloaderPanel::~BootloaderPanel() = default;

void BootloaderPanel::apply()
{
    // With nothing selected the id is 0 and the index would be -1; the limit turns that into the
    // first entry and keeps the table access in range.
    const int faultIndex = juce::jlimit (0, (int) std::size (kFaults) - 1, faultBox.getSelectedId() - 1);
    const int targetIndex = juce::jlimit (0, (int) std::size (kTargets) - 1, targetBox.getSelectedId() - 1);
    // Choosing "None" and pressing the button disarms a fault; the target and occurrence are
    // passed along all the same.
    bootloader.setFault (kFaults[faultIndex].fault, kTargets[targetIndex].target, (int) occurrenceBox.getValue() - 1);
    refresh();
}

// Nothing written here sends a notification, so showing the unplug count does not set it on the
// bootloader again through onValueChange.
void BootloaderPanel::refresh()
{
    armedLine.setText (describe (bootloader.getFault(), bootloader.getFaultTarget(), bootloader.getFaultOccurrence()),
                       juce::dontSendNotification);
    resultLine.setText ("Last transfer: " + bootloader.getSummary(), juce::dontSendNotification);

    const auto text = bootloader.getViolations().joinIntoString ("\n");
    // Written only when it differs, so the text box is left alone while nothing new has come.
    if (text != violations.getText())
        violations.setText (text, false);

    // The unplug count runs down as reports arrive.
    if (! unplugBox.isMouseButtonDown())
        unplugBox.setValue (bootloader.getUnplugAfterReports(), juce::dontSendNotification);
}

// Each removeFrom call cuts a strip off what is left, so the order of the calls is the layout. The
// fixed strips take 278 pixels and the margins 16: a panel 400 high leaves 106 for the violations.
void BootloaderPanel::resized()
{
    auto area = getLocalBounds().reduced (8);

    auto row = area.removeFromTop (26);
    faultLabel.setBounds (row.removeFromLeft (50));
    faultBox.setBounds (row.removeFromLeft (170).reduced (0, 2));
    targetLabel.setBounds (row.removeFromLeft (34));
    targetBox.setBounds (row.removeFromLeft (130).reduced (0, 2));
    armButton.setBounds (row.removeFromRight (60).reduced (0, 2));

    area.removeFromTop (4);
    row = area.removeFromTop (26);
    occurrenceLabel.setBounds (row.removeFromLeft (90));
    occurrenceBox.setBounds (row.removeFromLeft (140));

    area.removeFromTop (4);
    row = area.removeFromTop (26);
    unplugLabel.setBounds (row.removeFromLeft (220));
    unplugBox.setBounds (row.removeFromLeft (140));

    area.removeFromTop (4);
    row = area.removeFromTop (26);
    delayLabel.setBounds (row.removeFromLeft (220));
    delayBox.setBounds (row.removeFromLeft (140));

    area.removeFromTop (4);
    row = area.removeFromTop (26);
    checkTimeLabel.setBounds (row.removeFromLeft (220));
    checkTimeBox.setBounds (row.removeFromLeft (140));

    area.removeFromTop (4);
    row = area.removeFromTop (26);
    blockSizeLabel.setBounds (row.removeFromLeft (220));
    blockSizeBox.setBounds (row.removeFromLeft (140));

    area.removeFromTop (8);
    armedLine.setBounds (area.removeFromTop (22));
    resultLine.setBounds (area.removeFromTop (44));
    // Cut off the bottom before the violations take the rest, which would otherwise lie over the
    // button.
    clearButton.setBounds (area.removeFromBottom (28).removeFromLeft (120).reduced (2));
    violations.setBounds (area.reduced (0, 2));
}

} // namespace kelto::emu
