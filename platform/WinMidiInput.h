#pragma once

// Windows only: the Kelto's MIDI input read through WinMM directly.
#ifdef _WIN32

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <memory>

namespace kelto
{

// One opened and started WinMM MIDI input. Used on Windows in place of JUCE's
// MidiInput, whose collector loses the end of a System Exclusive message that
// fills more than one of its buffers (see WinMidiInput.cpp). Messages are
// delivered whole, on a thread of the input's own, in the order they came.
// Destroying it stops and closes the device; no delivery is made after that.
// A driver that will not give its buffers back or close (a device gone on the
// new Windows MIDI stack) keeps them: they are never freed.
class WinMidiInput
{
public:
    using Deliver = std::function<void (const juce::MidiMessage&)>;

    // The input with WinMM device identifier deviceId (its position among
    // midiInGetNumDevs' devices), opened and started; nothing when it cannot be.
    static std::unique_ptr<WinMidiInput> open (unsigned deviceId, Deliver deliver);

    ~WinMidiInput();

    // Inputs whose driver kept their buffers when they were closed.
    static int inputsLeftWithDrivers();

    struct Impl;

private:
    explicit WinMidiInput (std::unique_ptr<Impl>);
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (WinMidiInput)
};

} // namespace kelto

#endif
