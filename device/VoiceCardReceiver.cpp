/*
 * Checks a stream of voice-card messages as it arrives and collects the image it carries.
 * receive() tests the framing, has noteArrival() measure the pause since the previous message,
 * then hands over by kind to the begin, data or end handler. Breaches are passed to violation()
 * and reading goes on, so one bad message does not hide later ones. All handlers run under the
 * lock that receive() takes, and onChange is called after its release, so a listener may call
 * getLastStream().
 */
#include "device/VoiceCardReceiver.h"

#include <algorithm>
#include <cstdio>

namespace kelto::device
{

namespace
{
std::string hexByte (uint8_t b)
{
    char text[8];
    std::snprintf (text, sizeof (text), "0x%02X", b);
    return text;
}

std::string ms (double value)
{
    char text[48];
    std::snprintf (text, sizeof (text), "%.1f ms", value);
    return text;
}
} // namespace

bool VoiceCardReceiver::isStreamOpen() const
{
    std::lock_guard<std::mutex> guard (lock);
    return open;
}

void VoiceCardReceiver::receive (const uint8_t* raw, int size, double startMs, double endMs)
{
    {
        std::lock_guard<std::mutex> guard (lock);

        // The size test has to come first, since the others index raw. A message refused here is
        // counted but not timed, so the next gap runs from the last message that passed.
        if (size < 7 || raw[0] != 0xF0 || raw[size - 1] != 0xF7 || raw[1] != 0x7D || raw[2] != 0x00
            || raw[3] != 0x7F || ! handlesKind (raw[4]))
        {
            violation ("message " + std::to_string (stream.messages + 1) + ": not a voice-card message ("
                       + std::to_string (size) + " bytes)");
            ++stream.messages;
        }
        else
        {
            if (raw[4] == kBeginKind)
            {
                // A new stream starts here; whatever came before is forgotten.
                const bool wasOpen = open;
                // The reset comes before the violation, so the complaint about the unfinished
                // stream is recorded after the old state is gone. Clearing hasArrival keeps the
                // pause between two streams from counting as a gap.
                stream = {};
                hasArrival = false;
                if (wasOpen)
                    violation ("begin message while the previous stream had not ended");
            }

            noteArrival (startMs, endMs);
            ++stream.messages;

            if (raw[5] != 0x00)
                violation ("message " + std::to_string (stream.messages) + ": byte 5 is " + hexByte (raw[5]) + ", not 0x00");

            switch (raw[4])
            {
                case kBeginKind: receiveBegin (raw, size); break;
                case kDataKind:  receiveData (raw, size); break;
                default:         receiveEnd (raw, size); break;
            }
        }
    }

    if (onChange)
        onChange();
}

// Gaps run from the end of one message to the start of the next: one lasting from 0 to 10 ms and
// another from 35 to 50 ms give a gap of 25 ms and a total of 50 ms.
void VoiceCardReceiver::noteArrival (double startMs, double endMs)
{
    if (hasArrival)
    {
        const double gap = startMs - lastArrivalMs;
        // The first gap sets both extremes, as a starting value of 0 would stay the minimum.
        stream.minGapMs = stream.gaps == 0 ? gap : std::min (stream.minGapMs, gap);
        stream.maxGapMs = stream.gaps == 0 ? gap : std::max (stream.maxGapMs, gap);
        ++stream.gaps;
        stream.totalMs = endMs - firstArrivalMs;

        // The message being timed is not yet counted, hence the + 1; receive() has to call this
        // before it increments the count.
        if (gap < kMinGapMs)
            violation ("message " + std::to_string (stream.messages + 1) + " began " + ms (gap)
                       + " after the one before had ended (needs " + ms (kMinGapMs) + ")");
    }
    else
    {
        hasArrival = true;
        firstArrivalMs = startMs;
    }

    lastArrivalMs = endMs;
}

void VoiceCardReceiver::receiveBegin (const uint8_t*, int size)
{
    if (size != 7)
        violation ("begin message of " + std::to_string (size) + " bytes, not 7");

    stream.begun = true;
    open = true;
}

void VoiceCardReceiver::receiveData (const uint8_t* raw, int size)
{
    const std::string where = "block " + std::to_string (stream.blocks + 1) + ": ";

    if (! open)
        violation (where + (stream.ended ? "data message after the end message" : "data message before the begin message"));

    // 6 header bytes, 2 per image byte, 2 for the sum, F7.
    const int nibbleCount = size - 9;
    // Returning here keeps the sum from being read out of the header of a very short message. A
    // 73-byte message has 64 nibbles, so 32 image bytes.
    if (nibbleCount <= 0 || nibbleCount % 2 != 0)
    {
        violation (where + "data message of " + std::to_string (size) + " bytes cannot hold whole bytes and a sum");
        ++stream.blocks;
        return;
    }

    const int blockSize = nibbleCount / 2;
    // The first block sets the size for the whole stream, and the last block gets no exception.
    if (stream.blockSize == 0)
        stream.blockSize = blockSize;
    else if (blockSize != stream.blockSize)
        violation (where + std::to_string (blockSize) + " bytes, the blocks before had " + std::to_string (stream.blockSize));

    // Every byte between the kind's 0x00 and F7 is a nibble. Only the first bad one per block is reported.
    for (int i = 6; i < size - 1; ++i)
        if (raw[i] > 0x0F)
        {
            violation (where + "byte " + std::to_string (i) + " is " + hexByte (raw[i]) + ", above 0x0F");
            break;
        }

    uint8_t sum = 0;
    for (int k = 0; k < blockSize; ++k)
    {
        // Masking keeps a bad nibble from spilling into its neighbour, so the image still grows by
        // one byte per pair and later bytes keep their positions.
        const auto value = (uint8_t) (((raw[6 + 2 * k] & 0x0F) << 4) | (raw[7 + 2 * k] & 0x0F));
        // The sum wraps at 256: 0xF0 and 0x20 add up to 0x10.
        sum = (uint8_t) (sum + value);
        stream.image.push_back (value);
    }

    const auto sent = (uint8_t) (((raw[size - 3] & 0x0F) << 4) | (raw[size - 2] & 0x0F));
    if (sent != sum)
        violation (where + "sum " + hexByte (sent) + " sent, the bytes add up to " + hexByte (sum));

    ++stream.blocks;
}

void VoiceCardReceiver::receiveEnd (const uint8_t* raw, int size)
{
    if (! open)
        violation (stream.ended ? "second end message" : "end message before the begin message");

    const bool asHanded = size == 8 && raw[6] == 0xF7;
    // In a 7-byte message receive() has already found F7 at byte 6, so only the second one can be
    // absent.
    const bool secondF7Lost = size == 7 && endPath == EndMessage::secondF7MayBeLost;
    if (! asHanded && ! secondF7Lost)
        violation ("end message must be F0 7D 00 7F 7F 00 F7 F7 (" + std::to_string (size) + " bytes came)");

    // The stream closes even after a malformed end message, so a following begin is not reported
    // as an interruption.
    stream.ended = true;
    open = false;
}

VoiceCardReceiver::Stream VoiceCardReceiver::getLastStream() const
{
    std::lock_guard<std::mutex> guard (lock);
    return stream;
}

void VoiceCardReceiver::clear()
{
    {
        std::lock_guard<std::mutex> guard (lock);
        stream = {};
        open = false;
        hasArrival = false;
    }

    if (onChange)
        onChange();
}

} // namespace kelto::device
