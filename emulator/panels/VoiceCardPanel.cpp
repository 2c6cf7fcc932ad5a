/*
 * Shows the last stream a VoiceCardReceiver took, as a summary and a list of violations. The
 * receiver's change messages lead to refresh, which fetches the stream and passes it to describe
 * for the text. The clear button only empties the receiver; the display changes with the next
 * refresh.
 */
#include "emulator/panels/VoiceCardPanel.h"

namespace kelto::emu
{

VoiceCardPanel::VoiceCardPanel (VoiceCardReceiver& r) : receiver (r)
{
    addAndMakeVisible (summary);
    summary.setJustificationType (juce::Justification::topLeft);

    addAndMakeVisible (violations);
    violations.setMultiLine (true);
    violations.setReadOnly (true);
    violations.setScrollbarsShown (true);

    addAndMakeVisible (clearButton);
    clearButton.onClick = [this] { receiver.clear(); };

    receiver.addChangeListener (this);
    setSize (500, 340);
    refresh();
}

VoiceCardPanel::~VoiceCardPanel()
{
    receiver.removeChangeListener (this);
}

void VoiceCardPanel::resized()
{
    auto area = getLocalBounds().reduced (4);
    // Room for the four lines that describe produces at most.
    summary.setBounds (area.removeFromTop (96));
    clearButton.setBounds (area.removeFromBottom (28).removeFromLeft (180).reduced (2));
    violations.setBounds (area.reduced (0, 2));
}

// Depends on the stream alone, so it can be called without a panel. The ended flag is tested
// before begun: a stream with begun set and ended not set reads "in progress", and "no begin
// message" needs both unset.
juce::String VoiceCardPanel::describe (const VoiceCardReceiver::Stream& s)
{
    if (s.messages == 0)
        return "No voice-card update received yet.";

    juce::String text;
    text << "Last stream: " << (s.ended ? "complete" : (s.begun ? "in progress" : "no begin message")) << "\n";
    text << "Blocks received: " << s.blocks << " of " << s.blockSize << " bytes, "
         << (int) s.image.size() << " bytes in all\n";
    text << "Violations: " << s.violations.size() << "\n";
    // Times appear once a gap has been counted, rounded to one decimal: 12.34 is shown as 12.3.
    if (s.gaps > 0)
        text << "Gaps between messages: min " << juce::String (s.minGapMs, 1) << " ms, max "
             << juce::String (s.maxGapMs, 1) << " ms, total " << juce::String (s.totalMs, 1) << " ms";
    else
        text << "Gaps between messages: none yet";
    return text;
}

void VoiceCardPanel::changeListenerCallback (juce::ChangeBroadcaster*)
{
    refresh();
}

void VoiceCardPanel::refresh()
{
    // A local copy, so summary and violations describe the same stream.
    const auto stream = receiver.getLastStream();
    summary.setText (describe (stream), juce::dontSendNotification);
    violations.setText (stream.violations.joinIntoString ("\n"), false);
}

} // namespace kelto::emu
