#pragma once

#ifdef _WIN32

#ifndef NOMINMAX
 #define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
 #define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <mmsystem.h>

namespace kelto::winmm
{
// Every WinMM call the Kelto's MIDI input and output make, in one table, so
// that a test can stand a driver with its faults in front of them (the ones the
// new Windows MIDI stack shows after an unplug: microsoft/MIDI issue 1157,
// midiInReset and midiInStop answering MMSYSERR_NODRIVER, midiInClose
// MIDIERR_STILLPLAYING for good). The program never changes it.
struct Calls
{
    decltype (&::midiInOpen) inOpen = ::midiInOpen;
    decltype (&::midiInPrepareHeader) inPrepareHeader = ::midiInPrepareHeader;
    decltype (&::midiInUnprepareHeader) inUnprepareHeader = ::midiInUnprepareHeader;
    decltype (&::midiInAddBuffer) inAddBuffer = ::midiInAddBuffer;
    decltype (&::midiInStart) inStart = ::midiInStart;
    decltype (&::midiInStop) inStop = ::midiInStop;
    decltype (&::midiInReset) inReset = ::midiInReset;
    decltype (&::midiInClose) inClose = ::midiInClose;

    decltype (&::midiOutOpen) outOpen = ::midiOutOpen;
    decltype (&::midiOutShortMsg) outShortMsg = ::midiOutShortMsg;
    decltype (&::midiOutPrepareHeader) outPrepareHeader = ::midiOutPrepareHeader;
    decltype (&::midiOutUnprepareHeader) outUnprepareHeader = ::midiOutUnprepareHeader;
    decltype (&::midiOutLongMsg) outLongMsg = ::midiOutLongMsg;
    decltype (&::midiOutReset) outReset = ::midiOutReset;
    decltype (&::midiOutClose) outClose = ::midiOutClose;

    void (*sleepMs) (DWORD) = [] (DWORD ms) { ::Sleep (ms); };
};

Calls& calls();

} // namespace kelto::winmm

#endif
