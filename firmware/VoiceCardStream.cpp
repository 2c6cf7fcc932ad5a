#include "firmware/VoiceCardStream.h"

#include <cmath>

namespace
{
// Every message of ours starts with these, then its kind byte and a fixed 0x00.
constexpr uint8_t kPrefix[] = { 0x7D, 0x00, 0x7F };
} // namespace

std::vector<uint8_t> VoiceCardStream::makeBeginPayload()
{
    return { kPrefix[0], kPrefix[1], kPrefix[2], kBeginKind, 0x00 };
}

std::vector<uint8_t> VoiceCardStream::makeDataPayload (const uint8_t* data, uint32_t dataEnd, uint32_t offset, uint32_t blockSize)
{
    std::vector<uint8_t> payload { kPrefix[0], kPrefix[1], kPrefix[2], kDataKind, 0x00 };
    payload.reserve (payload.size() + 2 * (size_t) blockSize + 2);

    uint8_t sum = 0;
    for (uint32_t i = 0; i < blockSize; ++i)
    {
        if ((uint64_t) offset + i < dataEnd)
        {
            const uint8_t v = data[offset + i];
            sum = (uint8_t) (sum + v);
            payload.push_back ((uint8_t) (v >> 4));
            payload.push_back ((uint8_t) (v & 0x0F));
        }
        else
        {
            payload.push_back (0x00);
            payload.push_back (0x00);
        }
    }

    payload.push_back ((uint8_t) ((sum >> 4) & 0x0F));
    payload.push_back ((uint8_t) (sum & 0x0F));
    return payload;
}

std::vector<uint8_t> VoiceCardStream::makeEndPayload()
{
    return { kPrefix[0], kPrefix[1], kPrefix[2], kEndKind, 0x00, 0xF7 };
}

juce::MidiMessage VoiceCardStream::frame (const std::vector<uint8_t>& payload)
{
    return juce::MidiMessage::createSysExMessage (payload.data(), (int) payload.size());
}

uint32_t VoiceCardStream::blockCount (const FirmwareImage& image) noexcept
{
    const uint32_t blockSize = image.getBlockSize();
    return blockSize == 0 ? 0 : (uint32_t) (((uint64_t) image.dataEnd + blockSize - 1) / blockSize);
}

bool VoiceCardStream::canDeliver (const FirmwareImage& image) noexcept
{
    return dataMessageBytes (image.getBlockSize()) <= kelto::midiWire::kOutputBufferBytes;
}

double VoiceCardStream::secondsLeft (uint32_t index, uint32_t count, uint32_t blockSize) noexcept
{
    using namespace kelto::midiWire;
    const double perBlockMs = deliveryTimeMs (dataMessageBytes (blockSize)) + kMessageGapMs;
    const uint32_t blocksLeft = index < count ? count - index : 0;
    return (blocksLeft * perBlockMs + deliveryTimeMs (makeEndPayload().size() + 2)) / 1000.0;
}

VoiceCardStream::VoiceCardStream (kelto::MidiOutputPort& o, const FirmwareImage& i) : output (o), image (i) {}

bool VoiceCardStream::run (Host& host)
{
    const uint32_t blockSize = image.getBlockSize();
    const uint32_t dataEnd = image.dataEnd;
    const uint32_t count = blockCount (image);
    blocksSent = 0;
    ending = Ending::completed;

    if (host.shouldStop())
    {
        ending = Ending::stopped;
        return false;
    }

    if (! send (makeBeginPayload()) || ! pauseAfterSend (host))
        return false;

    // readHex refuses a block size of 0; the test only keeps the loop finite.
    if (blockSize > 0)
    {
        for (uint32_t offset = 0; offset < dataEnd; offset += blockSize)
        {
            if (host.shouldStop())
            {
                ending = Ending::stopped;
                return false;
            }

            host.blockStarting (blocksSent, count);
            if (! send (makeDataPayload (image.data, dataEnd, offset, blockSize)))
                return false;
            ++blocksSent;
            if (! pauseAfterSend (host))
                return false;
        }
    }

    if (host.shouldStop())
    {
        ending = Ending::stopped;
        return false;
    }

    return send (makeEndPayload());
}

bool VoiceCardStream::send (const std::vector<uint8_t>& payload)
{
    if (! output.isStillConnected())
    {
        ending = Ending::disconnected;
        return false;
    }

    if (! output.sendMessageNow (frame (payload)))
    {
        // Gone while it was being sent, or the output gave up on it.
        ending = output.isStillConnected() ? Ending::sendFailed : Ending::disconnected;
        return false;
    }

    lastSendDoneMs = juce::Time::getMillisecondCounterHiRes();
    return true;
}

// Counted from when sendMessageNow returned, which is when the Kelto has the whole
// message, so it gets the full pause however long the message took to arrive. The
// wait can return early (notify, spurious wake-ups): the clock decides. A stop
// request ends the pause at once, since nothing is being sent then. False when
// the stream must end here: stopped, or the Kelto went away.
bool VoiceCardStream::pauseAfterSend (Host& host)
{
    for (;;)
    {
        const double left = kMessageGapMs - (juce::Time::getMillisecondCounterHiRes() - lastSendDoneMs);
        if (left <= 0.0)
            return true;
        if (host.shouldStop())
        {
            ending = Ending::stopped;
            return false;
        }
        host.waitMs (juce::jmin (kConnectionPollMs, (int) std::ceil (left)));
        if (! output.isStillConnected())
        {
            ending = Ending::disconnected;
            return false;
        }
    }
}
