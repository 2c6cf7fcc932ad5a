#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <memory>

namespace kelto
{

// Runs a blocking MIDI send on a thread of its own and waits for it only so
// long. A Windows output waits for the driver to mark a System Exclusive
// buffer done (MHDR_DONE), and WinMM sets no limit to it, so a driver that
// never does would hang the program; through this the send fails instead. After a send has run
// out of time the sender is broken: every later send fails at once, since the
// driver still holds the earlier one. A hung send keeps what it needs alive
// (the send function and what it captured) until it returns, if ever;
// otherwise the send function is destroyed with the sender.
class BoundedSender
{
public:
    // Returns whether the system took the message.
    using Send = std::function<bool (const juce::MidiMessage&)>;

    explicit BoundedSender (Send send);
    ~BoundedSender();

    // True when the send returned within limitMs and said the system took the message.
    bool send (const juce::MidiMessage& message, double limitMs);

    bool isBroken() const;

private:
    struct State;
    std::shared_ptr<State> state;

    JUCE_DECLARE_NON_COPYABLE (BoundedSender)
};

} // namespace kelto
