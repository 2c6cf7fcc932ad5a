#ifdef _WIN32

#include "platform/WinMidiOutput.h"

#include "platform/WinMm.h"

#include <memory>
#include <mutex>
#include <vector>

// By the WinMM documentation:
//  - midiOutShortMsg answers MIDIERR_NOTREADY while the driver is busy with an
//    earlier message; it is tried again for a short while, as JUCE does (50 ×
//    1 ms), and then counts as refused.
//  - A System Exclusive message goes in a MIDIHDR prepared with
//    midiOutPrepareHeader and handed over with midiOutLongMsg; the driver sets
//    MHDR_DONE when it has sent it, and only then may the header be unprepared
//    (midiOutUnprepareHeader answers MIDIERR_STILLPLAYING before) and its
//    buffer freed. A refusal of either call means the message did not go.
namespace kelto
{
namespace
{
constexpr int kNotReadyTries = 50;
constexpr int kUnprepareTries = 100; // × 1 ms, after the driver has marked the buffer done

struct LongMessage
{
    MIDIHDR header {};
    std::vector<char> data;
};

std::mutex keptLock;
std::vector<std::unique_ptr<LongMessage>>& keptMessages()
{
    static auto* kept = new std::vector<std::unique_ptr<LongMessage>>(); // never destroyed: a driver may write at exit
    return *kept;
}
} // namespace

struct WinMidiOutput::Impl
{
    HMIDIOUT handle = nullptr;
};

WinMidiOutput::WinMidiOutput (std::unique_ptr<Impl> i) : impl (std::move (i)) {}

WinMidiOutput::~WinMidiOutput()
{
    auto& mm = winmm::calls();
    mm.outReset (impl->handle);
    mm.outClose (impl->handle);
}

std::unique_ptr<WinMidiOutput> WinMidiOutput::open (unsigned deviceId)
{
    auto impl = std::make_unique<Impl>();
    if (winmm::calls().outOpen (&impl->handle, deviceId, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR)
        return nullptr;
    return std::unique_ptr<WinMidiOutput> (new WinMidiOutput (std::move (impl)));
}

bool WinMidiOutput::send (const juce::MidiMessage& message)
{
    auto& mm = winmm::calls();
    const auto size = (size_t) message.getRawDataSize();
    const auto* data = message.getRawData();

    if (size <= 3 && ! message.isSysEx())
    {
        DWORD packed = 0;
        for (size_t i = 0; i < size; ++i)
            packed |= (DWORD) data[i] << (8 * i);
        for (int tries = 0;; ++tries)
        {
            const auto result = mm.outShortMsg (impl->handle, packed);
            if (result != MIDIERR_NOTREADY)
                return result == MMSYSERR_NOERROR;
            if (tries + 1 >= kNotReadyTries)
                return false;
            mm.sleepMs (1);
        }
    }

    // The header and its buffer together, on the heap: a driver that will not
    // give them back keeps both.
    auto pending = std::make_unique<LongMessage>();
    pending->data.assign (data, data + size);
    auto& header = pending->header;
    header.lpData = pending->data.data();
    header.dwBufferLength = header.dwBytesRecorded = (DWORD) size;
    if (mm.outPrepareHeader (impl->handle, &header, sizeof (MIDIHDR)) != MMSYSERR_NOERROR)
        return false;

    const bool taken = mm.outLongMsg (impl->handle, &header, sizeof (MIDIHDR)) == MMSYSERR_NOERROR;
    if (taken)
        while ((header.dwFlags & MHDR_DONE) == 0)
            mm.sleepMs (1);

    for (int tries = 0;; ++tries)
    {
        if (mm.outUnprepareHeader (impl->handle, &header, sizeof (MIDIHDR)) != MIDIERR_STILLPLAYING)
            return taken;
        if (tries + 1 >= kUnprepareTries)
            break;
        mm.sleepMs (1);
    }

    std::lock_guard<std::mutex> guard (keptLock);
    keptMessages().push_back (std::move (pending));
    return taken;
}

int WinMidiOutput::buffersLeftWithDrivers()
{
    std::lock_guard<std::mutex> guard (keptLock);
    return (int) keptMessages().size();
}

} // namespace kelto

#endif
