#pragma once

#include "platform/MidiPorts.h"

#include <memory>

namespace kelto
{

// An output whose send returns once the Kelto has the message, made from one
// whose send returns as soon as the system has taken it. No MIDI API says when
// the bytes have left the computer (see MidiWire.h), so after the system has
// taken a message this waits for its time on the wire at DIN rate, the slowest
// the Kelto takes bytes at. The next message then goes into an empty output
// buffer, so a backlog can never build up and overflow it, and a pause counted
// from the return is a pause at the Kelto. A message during whose delivery the
// device went away counts as not sent.
class PacedMidiOutput final : public MidiOutputPort
{
public:
    explicit PacedMidiOutput (std::unique_ptr<MidiOutputPort> systemOutput);

    bool sendMessageNow (const juce::MidiMessage& message) override;
    bool isStillConnected() override { return inner->isStillConnected(); }

private:
    std::unique_ptr<MidiOutputPort> inner;
};

} // namespace kelto
