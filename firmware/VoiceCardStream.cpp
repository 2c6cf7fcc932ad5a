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

VoiceCardStream::VoiceCardStream (kelto::MidiOutputPort& o, const FirmwareImage& i) : output (o), image (i) {}

bool VoiceCardStream::run (Host& host)
{
    const uint32_t blockSize = image.getBlockSize();
    const uint32_t dataEnd = image.dataEnd;
    const uint32_t count = blockCount (image);
    blocksSent = 0;

    if (host.shouldStop())
        return false;

    send (makeBeginPayload());
    pauseAfterSend (host);

    // readHex refuses a block size of 0; the test only keeps the loop finite.
    if (blockSize > 0)
    {
        for (uint32_t offset = 0; offset < dataEnd; offset += blockSize)
        {
            if (host.shouldStop())
                return false;

            host.blockStarting (blocksSent, count);
            send (makeDataPayload (image.data, dataEnd, offset, blockSize));
            ++blocksSent;
            pauseAfterSend (host);
        }
    }

    if (host.shouldStop())
        return false;

    send (makeEndPayload());
    return true;
}

void VoiceCardStream::send (const std::vector<uint8_t>& payload)
{
    const auto message = frame (payload);
    output.sendMessageNow (message);
    lastSendDoneMs = juce::Time::getMillisecondCounterHiRes();
}

// Counted from when sendMessageNow returned, that is once the driver has sent the whole
// message, so the Kelto gets the full pause after each message however long it took to
// send. The wait can return early (notify, spurious wake-ups): the clock decides. A stop
// request ends the pause at once, since nothing is being sent then.
void VoiceCardStream::pauseAfterSend (Host& host)
{
    for (;;)
    {
        const double left = kMessageGapMs - (juce::Time::getMillisecondCounterHiRes() - lastSendDoneMs);
        if (left <= 0.0 || host.shouldStop())
            return;
        host.waitMs ((int) std::ceil (left));
    }
}
