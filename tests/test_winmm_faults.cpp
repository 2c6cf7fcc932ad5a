// The Kelto's MIDI input and output on Windows, through WinMM, in front of a
// driver standing in for the system's: one that behaves as the documentation
// says, and one with the faults the new Windows MIDI stack shows once the device
// has gone (microsoft/MIDI issue 1157: midiInReset and midiInStop answer
// MMSYSERR_NODRIVER, midiInClose MIDIERR_STILLPLAYING for good, and the buffers
// stay queued), or that refuses a message.
#include "platform/WinMidiInput.h"
#include "platform/WinMidiOutput.h"
#include "platform/WinMm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
struct Driver
{
    // Input
    bool gone = false; // the new stack after an unplug
    std::mutex lock;
    std::vector<MIDIHDR*> queued;
    DWORD_PTR callback = 0, instance = 0;

    // Output
    MMRESULT prepareAnswer = MMSYSERR_NOERROR, longAnswer = MMSYSERR_NOERROR, shortAnswer = MMSYSERR_NOERROR;
    bool keepsSentHeaders = false; // unprepare answers MIDIERR_STILLPLAYING for good
    std::vector<std::vector<uint8_t>> longMessages;
    std::vector<DWORD> shortMessages;
    int shortCalls = 0, outPrepared = 0, longCalls = 0;

    std::atomic<DWORD> sleptMs { 0 };

    // The driver fills the oldest queued buffer with bytes and tells the input.
    bool complete (const std::vector<uint8_t>& bytes, bool evenIfGone = false)
    {
        MIDIHDR* header = nullptr;
        {
            std::lock_guard<std::mutex> guard (lock);
            if (queued.empty() || (gone && ! evenIfGone))
                return false;
            header = queued.front();
            queued.erase (queued.begin());
        }
        std::memcpy (header->lpData, bytes.data(), bytes.size());
        header->dwBytesRecorded = (DWORD) bytes.size();
        header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
        reinterpret_cast<LPMIDICALLBACK> (callback) ((HDRVR) nullptr, MIM_LONGDATA, instance, (DWORD_PTR) header, 0);
        return true;
    }
};

Driver* driver = nullptr;
const HMIDIIN inHandle = (HMIDIIN) 0x4B1;
const HMIDIOUT outHandle = (HMIDIOUT) 0x4B2;

MMRESULT WINAPI inOpen (LPHMIDIIN handle, UINT, DWORD_PTR callback, DWORD_PTR instance, DWORD)
{
    *handle = inHandle;
    driver->callback = callback;
    driver->instance = instance;
    return MMSYSERR_NOERROR;
}
MMRESULT WINAPI inPrepare (HMIDIIN, LPMIDIHDR header, UINT)
{
    header->dwFlags |= MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}
MMRESULT WINAPI inUnprepare (HMIDIIN, LPMIDIHDR header, UINT)
{
    if ((header->dwFlags & MHDR_INQUEUE) != 0)
        return MIDIERR_STILLPLAYING;
    header->dwFlags &= ~MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}
MMRESULT WINAPI inAddBuffer (HMIDIIN, LPMIDIHDR header, UINT)
{
    std::lock_guard<std::mutex> guard (driver->lock);
    header->dwFlags = (header->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
    driver->queued.push_back (header);
    return MMSYSERR_NOERROR;
}
MMRESULT WINAPI inStart (HMIDIIN) { return MMSYSERR_NOERROR; }
MMRESULT WINAPI inStop (HMIDIIN) { return driver->gone ? MMSYSERR_NODRIVER : MMSYSERR_NOERROR; }
MMRESULT WINAPI inReset (HMIDIIN)
{
    if (driver->gone)
        return MMSYSERR_NODRIVER;
    // Every queued buffer handed back, marked done, each with its notification.
    while (driver->complete ({}))
    {
    }
    return MMSYSERR_NOERROR;
}
MMRESULT WINAPI inClose (HMIDIIN)
{
    std::lock_guard<std::mutex> guard (driver->lock);
    return driver->gone || ! driver->queued.empty() ? MIDIERR_STILLPLAYING : MMSYSERR_NOERROR;
}

MMRESULT WINAPI outOpen (LPHMIDIOUT handle, UINT, DWORD_PTR, DWORD_PTR, DWORD)
{
    *handle = outHandle;
    return MMSYSERR_NOERROR;
}
MMRESULT WINAPI outShortMsg (HMIDIOUT, DWORD message)
{
    ++driver->shortCalls;
    if (driver->shortAnswer == MMSYSERR_NOERROR)
        driver->shortMessages.push_back (message);
    return driver->shortAnswer;
}
MMRESULT WINAPI outPrepare (HMIDIOUT, LPMIDIHDR header, UINT)
{
    if (driver->prepareAnswer != MMSYSERR_NOERROR)
        return driver->prepareAnswer;
    header->dwFlags |= MHDR_PREPARED;
    ++driver->outPrepared;
    return MMSYSERR_NOERROR;
}
MMRESULT WINAPI outUnprepare (HMIDIOUT, LPMIDIHDR header, UINT)
{
    if (driver->keepsSentHeaders && (header->dwFlags & MHDR_DONE) != 0)
        return MIDIERR_STILLPLAYING;
    header->dwFlags &= ~MHDR_PREPARED;
    --driver->outPrepared;
    return MMSYSERR_NOERROR;
}
MMRESULT WINAPI outLongMsg (HMIDIOUT, LPMIDIHDR header, UINT)
{
    ++driver->longCalls;
    if (driver->longAnswer != MMSYSERR_NOERROR)
        return driver->longAnswer;
    const auto* bytes = reinterpret_cast<const uint8_t*> (header->lpData);
    driver->longMessages.emplace_back (bytes, bytes + header->dwBufferLength);
    header->dwFlags |= MHDR_DONE;
    return MMSYSERR_NOERROR;
}
MMRESULT WINAPI outReset (HMIDIOUT) { return MMSYSERR_NOERROR; }
MMRESULT WINAPI outClose (HMIDIOUT) { return MMSYSERR_NOERROR; }

class WinMm : public ::testing::Test
{
protected:
    void SetUp() override
    {
        saved = kelto::winmm::calls();
        driver = &fake;
        auto& mm = kelto::winmm::calls();
        mm.inOpen = inOpen;
        mm.inPrepareHeader = inPrepare;
        mm.inUnprepareHeader = inUnprepare;
        mm.inAddBuffer = inAddBuffer;
        mm.inStart = inStart;
        mm.inStop = inStop;
        mm.inReset = inReset;
        mm.inClose = inClose;
        mm.outOpen = outOpen;
        mm.outShortMsg = outShortMsg;
        mm.outPrepareHeader = outPrepare;
        mm.outUnprepareHeader = outUnprepare;
        mm.outLongMsg = outLongMsg;
        mm.outReset = outReset;
        mm.outClose = outClose;
        mm.sleepMs = [] (DWORD ms) { driver->sleptMs += ms; };
    }

    void TearDown() override
    {
        kelto::winmm::calls() = saved;
        driver = nullptr;
    }

    // A whole patch dump as the Kelto sends it.
    static std::vector<uint8_t> dump()
    {
        std::vector<uint8_t> bytes (295, 0x11);
        bytes.front() = 0xF0;
        bytes.back() = 0xF7;
        return bytes;
    }

    struct Received
    {
        std::mutex lock;
        std::condition_variable arrived;
        std::vector<std::vector<uint8_t>> messages;

        void add (const juce::MidiMessage& m)
        {
            std::lock_guard<std::mutex> guard (lock);
            messages.emplace_back (m.getRawData(), m.getRawData() + m.getRawDataSize());
            arrived.notify_all();
        }
        bool waitFor (size_t count)
        {
            std::unique_lock<std::mutex> guard (lock);
            return arrived.wait_for (guard, std::chrono::seconds (20), [&] { return messages.size() >= count; });
        }
        size_t size()
        {
            std::lock_guard<std::mutex> guard (lock);
            return messages.size();
        }
    };

    Driver fake;
    kelto::winmm::Calls saved;
};
} // namespace

// A driver that behaves: a dump arrives whole, and closing hands every buffer
// back at once, with nothing kept and no waiting.
TEST_F (WinMm, InputClosesCleanlyOnADriverThatBehaves)
{
    Received received;
    const int keptBefore = kelto::WinMidiInput::inputsLeftWithDrivers();
    {
        auto input = kelto::WinMidiInput::open (0, [&] (const juce::MidiMessage& m) { received.add (m); });
        ASSERT_NE (input, nullptr);
        ASSERT_TRUE (fake.complete (dump()));
        ASSERT_TRUE (received.waitFor (1));
        EXPECT_EQ (received.messages[0], dump());
    }
    EXPECT_EQ (kelto::WinMidiInput::inputsLeftWithDrivers(), keptBefore);
    EXPECT_EQ (fake.sleptMs.load(), 0u);
    EXPECT_TRUE (fake.queued.empty());
}

// The device gone on the new stack: closing gives up within a bounded time
// (it held the message thread for 32 s), keeps the buffers the driver still
// holds rather than freeing them, and a notification the driver sends late
// delivers nothing.
TEST_F (WinMm, InputOfAGoneDeviceKeepsItsBuffersAndDoesNotHold)
{
    Received received;
    const int keptBefore = kelto::WinMidiInput::inputsLeftWithDrivers();
    auto input = kelto::WinMidiInput::open (0, [&] (const juce::MidiMessage& m) { received.add (m); });
    ASSERT_NE (input, nullptr);
    ASSERT_TRUE (fake.complete (dump()));
    ASSERT_TRUE (received.waitFor (1));

    fake.gone = true;
    input.reset();
    EXPECT_LE (fake.sleptMs.load(), 600u);
    EXPECT_EQ (kelto::WinMidiInput::inputsLeftWithDrivers(), keptBefore + 1);
    EXPECT_EQ (fake.queued.size(), 64u);

    // The driver writes into a buffer it held and says so: the buffer is still
    // the input's (kept), and nothing is delivered any more.
    ASSERT_TRUE (fake.complete (dump(), true));
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    EXPECT_EQ (received.size(), 1u);
}

// What the output's send says, by what the driver answers: a refused prepare
// or midiOutLongMsg is a failed send (JUCE's Windows output counted both as
// sent), a header a refused message was prepared with is unprepared, and a
// header the driver will not give back is kept.
TEST_F (WinMm, OutputSaysWhatTheDriverTook)
{
    const std::vector<uint8_t> sysex = dump();
    const auto sysexMessage = juce::MidiMessage (sysex.data(), (int) sysex.size());
    const auto noteOn = juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100);

    const struct
    {
        const char* what;
        MMRESULT prepare, longMsg, shortMsg;
        bool keepsHeaders, sysexTaken, shortTaken;
    } cases[] = {
        { "the driver takes everything", MMSYSERR_NOERROR, MMSYSERR_NOERROR, MMSYSERR_NOERROR, false, true, true },
        { "prepare refused", MMSYSERR_NOMEM, MMSYSERR_NOERROR, MMSYSERR_NOERROR, false, false, true },
        { "long message refused", MMSYSERR_NOERROR, MMSYSERR_NODRIVER, MMSYSERR_NOERROR, false, false, true },
        { "short message refused", MMSYSERR_NOERROR, MMSYSERR_NOERROR, MMSYSERR_NODRIVER, false, true, false },
        { "driver never ready", MMSYSERR_NOERROR, MMSYSERR_NOERROR, MIDIERR_NOTREADY, false, true, false },
        { "sent, header kept by the driver", MMSYSERR_NOERROR, MMSYSERR_NOERROR, MMSYSERR_NOERROR, true, true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Driver d;
        driver = &d;
        d.prepareAnswer = c.prepare;
        d.longAnswer = c.longMsg;
        d.shortAnswer = c.shortMsg;
        d.keepsSentHeaders = c.keepsHeaders;
        const int keptBefore = kelto::WinMidiOutput::buffersLeftWithDrivers();

        auto output = kelto::WinMidiOutput::open (1);
        ASSERT_NE (output, nullptr);
        EXPECT_EQ (output->send (sysexMessage), c.sysexTaken);
        EXPECT_EQ (output->send (noteOn), c.shortTaken);

        EXPECT_EQ (d.longMessages.size(), c.sysexTaken ? 1u : 0u);
        if (c.sysexTaken)
            EXPECT_EQ (d.longMessages[0], sysex);
        EXPECT_EQ (d.longCalls, c.prepare == MMSYSERR_NOERROR ? 1 : 0);
        EXPECT_EQ (d.outPrepared, c.keepsHeaders ? 1 : 0);
        EXPECT_EQ (kelto::WinMidiOutput::buffersLeftWithDrivers(), keptBefore + (c.keepsHeaders ? 1 : 0));
        EXPECT_LE (d.shortCalls, 50);
        if (c.shortTaken)
            EXPECT_EQ (d.shortMessages, std::vector<DWORD> { 0x643C90u });
        driver = &fake;
    }
}
