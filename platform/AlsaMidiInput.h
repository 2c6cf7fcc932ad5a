#pragma once

// Linux only: the Kelto's MIDI input read from the ALSA sequencer directly.
#if defined(__linux__)

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <memory>

namespace kelto
{

// One input from a port of the ALSA sequencer, read by a sequencer client of
// its own. Used on Linux in place of JUCE's MidiInput, whose reader passes over
// the sequencer's report that events were lost and then joins the start of one
// System Exclusive message to the end of another (see AlsaMidiInput.cpp).
// Messages are delivered whole, on a thread of the input's own, in the order
// they came; a message some of whose bytes were lost is dropped. Destroying it
// stops the thread and closes the client (and with it the connection); no
// delivery is made after that.
class AlsaMidiInput
{
public:
    using Deliver = std::function<void (const juce::MidiMessage&)>;

    // The input from the sequencer port client:port (JUCE's identifier
    // "client-port"), connected and started; nothing when the sequencer cannot
    // be opened or refuses the connection (then *refused is set, when given:
    // another program holds the device's raw MIDI input).
    static std::unique_ptr<AlsaMidiInput> open (int client, int port, Deliver deliver, bool* refused = nullptr);

    ~AlsaMidiInput();

    struct Impl;

private:
    explicit AlsaMidiInput (std::unique_ptr<Impl>);
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (AlsaMidiInput)
};

} // namespace kelto

#endif
