#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kelto
{

// Whole MIDI messages from what a Windows MIDI input (WinMM) hands over, in the
// order its notifications come:
//  - MIM_DATA: one short message packed into a DWORD, status in the lowest byte;
//  - MIM_LONGDATA: one of the program's long buffers, of which the driver has
//    filled dwBytesRecorded bytes. A System Exclusive message longer than a
//    buffer comes in several, one notification each; a buffer is handed back
//    when it is full or when the message has ended (F7).
//  - MIM_LONGERROR: a buffer holding an invalid or unfinished message.
// The ALSA sequencer's events come to it the same way (AlsaMidiInput): System
// Exclusive events as long data, the others as short messages, and a loss the
// sequencer reports as lost().
// No system calls here, so the logic is tested on every platform; the WinMM
// side is WinMidiInput, the ALSA side AlsaMidiInput.
class MidiInAssembler
{
public:
    using Message = std::vector<uint8_t>;
    using Deliver = std::function<void (const Message&)>;

    // A System Exclusive message longer than this is dropped: no message the
    // Kelto sends comes near it, and an endless one must not take all memory.
    static constexpr size_t kMaxSysexBytes = 64 * 1024;

    explicit MidiInAssembler (Deliver deliver);

    // MIM_DATA's dwParam1. A byte below 0x80 in the status position is no
    // message (WinMM expands running status) and is ignored. A short message
    // does not end a System Exclusive message being gathered: the driver may
    // notify it before the buffer with the start of that message.
    void shortMessage (uint32_t packed);

    // MIM_LONGDATA: the first dwBytesRecorded bytes of the buffer. Zero bytes
    // (a buffer handed back by midiInReset, or one the driver had nothing for)
    // change nothing. F0 starts a message, F7 ends it and delivers it whole;
    // real-time bytes (F8-FF) inside are delivered on their own without breaking
    // it. Any other status byte ends the message unfinished, as does a new F0
    // before the F7 and growing past kMaxSysexBytes; such a message is dropped
    // and counted, as are data bytes that belong to no message.
    void longData (const uint8_t* bytes, size_t count);

    // MIM_LONGERROR: what was being gathered is dropped.
    void longError() { lost(); }

    // Input was lost between what came before and what comes next (the
    // sequencer's input queue overflowed, a message broke into the middle of
    // another): a message being gathered is dropped and counted, so that no
    // message is ever put together from bytes that did not follow each other.
    void lost();

    // Drops a message being gathered (the input is being stopped or restarted).
    void reset();

    bool isGathering() const { return gathering; }
    // Messages dropped unfinished, and stray bytes outside any message.
    int getDroppedMessages() const { return droppedMessages; }
    size_t getStrayBytes() const { return strayBytes; }

private:
    void dropUnfinished();

    Deliver deliver;
    Message sysex;
    bool gathering = false;
    bool overlong = false;
    int droppedMessages = 0;
    size_t strayBytes = 0;
};

} // namespace kelto
