#pragma once

#include "emulator/VoiceCardReceiver.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kelto::emu
{

// The last voice-card stream the emulated Kelto took: how many blocks and
// bytes, the spacing of its messages and every rule it broke.
class VoiceCardPanel : public juce::Component,
                       private juce::ChangeListener
{
public:
    explicit VoiceCardPanel (VoiceCardReceiver& receiver);
    ~VoiceCardPanel() override;

    void resized() override;

    juce::String getSummary() const { return summary.getText(); }
    juce::String getViolationsText() const { return violations.getText(); }

    // Text for a stream, as the panel shows it.
    static juce::String describe (const VoiceCardReceiver::Stream& stream);

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void refresh();

    VoiceCardReceiver& receiver;
    juce::Label summary;
    juce::TextEditor violations;
    juce::TextButton clearButton { "Forget last stream" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VoiceCardPanel)
};

} // namespace kelto::emu
