#include "platform/PacedMidiOutput.h"

#include "platform/MidiWire.h"

namespace kelto
{

PacedMidiOutput::PacedMidiOutput (std::unique_ptr<MidiOutputPort> systemOutput) : inner (std::move (systemOutput)) {}

bool PacedMidiOutput::sendMessageNow (const juce::MidiMessage& message)
{
    if (! inner->isStillConnected() || ! inner->sendMessageNow (message))
        return false;

    // Counted from the return: the drain cannot have started before the system
    // had the bytes.
    const double arrived = juce::Time::getMillisecondCounterHiRes() + midiWire::deliveryTimeMs ((size_t) message.getRawDataSize());
    for (double left = arrived - juce::Time::getMillisecondCounterHiRes(); left > 0.0;
         left = arrived - juce::Time::getMillisecondCounterHiRes())
        juce::Thread::sleep (juce::jmax (1, (int) left));

    // Gone while the message was on its way: it may not have arrived whole, so
    // it does not count as sent (sending it again does no harm; taking it for
    // delivered would).
    return inner->isStillConnected();
}

} // namespace kelto
