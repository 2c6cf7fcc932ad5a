/*
 * Turns packed short messages and raw buffer bytes into calls of one callback, made on the
 * caller's thread before the method returns. The message being gathered lives in sysex and carries
 * over from one longData call to the next, so buffers must be passed in arrival order. There is no
 * lock here: calls from several threads have to be serialised by the caller.
 */
#include "platform/MidiInAssembler.h"

#include <utility>

namespace kelto
{
namespace
{
// Bytes of a short message by its status byte, as MIDI 1.0 defines them
// (and juce::MidiMessage::getMessageLengthFromFirstByte).
size_t shortMessageLength (uint8_t status)
{
    // The mask drops bit 4, so 0xC5 and 0xD5 both give 0xC0.
    if (status < 0xF0)
        return (status & 0xE0) == 0xC0 ? 2 : 3; // program change, channel pressure: 2
    switch (status)
    {
        case 0xF1: case 0xF3: return 2;           // time code quarter frame, song select
        case 0xF2: return 3;                      // song position
        default: return 1;                        // tune request, real time, and F4/F5/F7
    }
}
} // namespace

MidiInAssembler::MidiInAssembler (Deliver d) : deliver (std::move (d)) {}

void MidiInAssembler::shortMessage (uint32_t packed)
{
    const auto status = (uint8_t) (packed & 0xFF);
    if (status < 0x80 || status == 0xF0 || status == 0xF7)
        return; // not a short message: System Exclusive comes only in long buffers
    const size_t length = shortMessageLength (status);
    Message message;
    // Packed 0x00403C90 gives 90 3C 40; the 7-bit mask keeps a data byte from passing as a status
    // byte.
    for (size_t i = 0; i < length; ++i)
        message.push_back ((uint8_t) ((packed >> (8 * i)) & (i == 0 ? 0xFF : 0x7F)));
    deliver (message);
}

void MidiInAssembler::longData (const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        const uint8_t b = bytes[i];

        if (b >= 0xF8)
        {
            deliver (Message { b });
            continue;
        }

        if (b == 0xF0)
        {
            if (gathering)
                dropUnfinished();
            gathering = true;
            overlong = false;
            sysex.assign (1, b);
            continue;
        }

        if (! gathering)
        {
            ++strayBytes;
            continue;
        }

        if ((b & 0x80) != 0 && b != 0xF7)
        {
            dropUnfinished();
            ++strayBytes;
            continue;
        }

        // Once overlong, bytes are discarded but gathering stays on until the message ends, so its
        // tail is not counted as stray. F0 and F7 count towards the limit.
        if (! overlong)
        {
            if (sysex.size() < kMaxSysexBytes)
                sysex.push_back (b);
            else
                overlong = true;
        }

        if (b == 0xF7)
        {
            if (overlong)
                dropUnfinished();
            else
            {
                gathering = false;
                // Moved out first, so the state is already idle if the callback calls back into
                // this object.
                Message whole;
                whole.swap (sysex);
                deliver (whole);
            }
        }
    }
}

void MidiInAssembler::lost()
{
    if (gathering)
        dropUnfinished();
}

void MidiInAssembler::reset()
{
    gathering = false;
    overlong = false;
    sysex.clear();
}

void MidiInAssembler::dropUnfinished()
{
    ++droppedMessages;
    reset();
}

} // namespace kelto
