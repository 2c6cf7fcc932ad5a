#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace kelto
{

// A MIDI output opened and written through WinMM itself (Windows only), so
// that a message the driver refuses is known. JUCE 7.0.5's Windows output
// (juce_win32_Midi.cpp, MidiOutHandle::sendMessageNow) drops a System
// Exclusive message whose midiOutPrepareHeader or midiOutLongMsg fails and
// returns as if it had been sent, and its open retries a port held by another
// program four times, 100 ms apart, on the calling thread.
class WinMidiOutput
{
public:
    // WinMM's device number is the output's position in midiOutGetDevCaps'
    // list. Nothing when the system would not open it (held by another program:
    // MMSYSERR_ALLOCATED, or gone).
    static std::unique_ptr<WinMidiOutput> open (unsigned deviceId);
    ~WinMidiOutput();

    // Blocks until the driver has the whole message (a System Exclusive buffer
    // marked done); WinMM sets no limit to that wait, so callers bound it
    // (BoundedSender). False when the driver refused the message.
    bool send (const juce::MidiMessage& message);

    // Buffers whose header a driver would not give back after the message had
    // gone out: kept, never freed, since the driver may still write to them.
    static int buffersLeftWithDrivers();

    struct Impl;

private:
    explicit WinMidiOutput (std::unique_ptr<Impl>);
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (WinMidiOutput)
};

} // namespace kelto
