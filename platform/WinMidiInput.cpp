#ifdef _WIN32

#include "platform/WinMidiInput.h"

#include "platform/WinMm.h"

#include "platform/MidiInAssembler.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// Why not JUCE's MidiInput: JUCE 7.0.5's Windows input
// (juce_win32_Midi.cpp, Win32MidiService::MidiInCollector) adds 32 buffers of
// 256 bytes, and on every MIM_DATA or MIM_LONGDATA it handles it calls
// writeFinishedBlocks, which hands back to the driver every buffer whose
// WHDR_DONE flag is set, not only the one the notification is about. When a
// System Exclusive message fills one buffer and ends in the next before the
// first notification is handled (a 295-byte patch dump: 256 + 39 bytes), the
// second buffer is re-added, its dwBytesRecorded reset to 0, before its own
// MIM_LONGDATA is handled; handleSysEx then finds it empty and the end of the
// message never reaches JUCE's reassembly. The driver is free to fill and mark
// buffers ahead of the callbacks: Wine's winealsa.drv does it on its MIDI
// thread and delivers the notifications from a queue, and a Windows driver may
// complete several buffers before the application's callback has run.
//
// What this does instead, by the WinMM documentation:
//  - midiInOpen with CALLBACK_FUNCTION; the callback (MidiInProc) receives
//    MIM_DATA (dwParam1: the short message), MIM_LONGDATA and MIM_LONGERROR
//    (dwParam1: the MIDIHDR of the buffer handed back; dwBytesRecorded: how
//    many of its bytes the driver filled).
//  - MidiInProc: "Applications should not call any multimedia functions from
//    inside the callback function, as doing so can cause a deadlock" (the
//    older text allows only EnterCriticalSection, LeaveCriticalSection,
//    SetEvent, PostMessage and a few more). midiInAddBuffer is one, so the
//    callback only queues what it was told and wakes the input's thread, which
//    reads the buffer each MIM_LONGDATA names (its dwBytesRecorded bytes: "The
//    returned buffer might not be full"), that buffer only, and then adds it
//    again with midiInAddBuffer.
//  - midiInReset hands back every buffer still with the driver (each marked
//    done, with MIM_LONGDATA); only then may they be unprepared
//    (midiInUnprepareHeader refuses a buffer in the queue, MIDIERR_STILLPLAYING)
//    and the device closed (midiInClose refuses while buffers are queued).
//  - A driver whose device has gone may refuse all of that for good: on the new
//    Windows MIDI stack midiInReset and midiInStop answer MMSYSERR_NODRIVER and
//    midiInClose MIDIERR_STILLPLAYING however often they are asked
//    (microsoft/MIDI issue 1157). Its buffers were never handed back, so they
//    are never freed: the input's state is kept for the rest of the program
//    (64 KiB), and the time spent asking is bounded in total.
//  - A notification can come after midiInClose (JUCE guards against the same
//    with its activeMidiCollectors list): the callback's instance value is a
//    number looked up among the open inputs, never a pointer it would follow.
namespace kelto
{
namespace
{
// Bigger than any message the Kelto sends (a patch dump is 295 bytes), so a
// dump normally takes one buffer; many of them, so that a burst of dumps (Dump
// All) always finds buffers with the driver while the thread catches up.
constexpr int kBuffers = 64;
constexpr DWORD kBufferBytes = 1024;
// Short messages waiting for the thread; more are dropped (and counted). The
// Kelto sends none the program uses.
constexpr size_t kShortMessagesQueued = 1024;

struct Notification
{
    UINT message;
    DWORD_PTR param1;
};

struct Registry
{
    Registry() { InitializeCriticalSection (&lock); }
    CRITICAL_SECTION lock;
    std::map<DWORD_PTR, WinMidiInput::Impl*> open;
    DWORD_PTR nextToken = 1;
};

Registry& registry()
{
    static Registry* r = new Registry(); // never destroyed: a late callback may come during exit
    return *r;
}
} // namespace

struct WinMidiInput::Impl
{
    explicit Impl (Deliver d)
        : deliver (std::move (d)),
          assembler ([this] (const MidiInAssembler::Message& m) {
              deliver (juce::MidiMessage (m.data(), (int) m.size(), juce::Time::getMillisecondCounterHiRes() * 0.001));
          })
    {
        InitializeCriticalSection (&queueLock);
        wake = CreateEventW (nullptr, FALSE, FALSE, nullptr);
        ring.resize (kBuffers + kShortMessagesQueued);
        buffers.resize (kBuffers);
        for (auto& b : buffers)
            b.data.resize (kBufferBytes);
    }

    ~Impl()
    {
        if (wake != nullptr)
            CloseHandle (wake);
        DeleteCriticalSection (&queueLock);
    }

    // Called on the driver's thread, from the callback, under the registry's lock.
    void notify (UINT message, DWORD_PTR param1)
    {
        EnterCriticalSection (&queueLock);
        const bool room = message == MIM_DATA ? queued < ring.size() - kBuffers && shortQueued < kShortMessagesQueued
                                              : queued < ring.size();
        if (room)
        {
            ring[(head + queued) % ring.size()] = { message, param1 };
            ++queued;
            if (message == MIM_DATA)
                ++shortQueued;
        }
        else
        {
            ++shortMessagesLost;
        }
        LeaveCriticalSection (&queueLock);
        SetEvent (wake);
    }

    bool next (Notification& n)
    {
        EnterCriticalSection (&queueLock);
        const bool any = queued > 0;
        if (any)
        {
            n = ring[head];
            head = (head + 1) % ring.size();
            --queued;
            if (n.message == MIM_DATA)
                --shortQueued;
        }
        LeaveCriticalSection (&queueLock);
        return any;
    }

    MIDIHDR* ownBuffer (DWORD_PTR param)
    {
        for (auto& b : buffers)
            if ((DWORD_PTR) &b.header == param)
                return &b.header;
        return nullptr;
    }

    void run()
    {
        while (! quit.load())
        {
            WaitForSingleObject (wake, INFINITE);
            Notification n;
            while (! quit.load() && next (n))
            {
                if (n.message == MIM_DATA)
                {
                    assembler.shortMessage ((uint32_t) n.param1);
                    continue;
                }

                auto* header = ownBuffer (n.param1);
                if (header == nullptr)
                    continue;
                if (n.message == MIM_LONGDATA)
                    assembler.longData (reinterpret_cast<const uint8_t*> (header->lpData),
                                        std::min (header->dwBytesRecorded, header->dwBufferLength));
                else
                    assembler.longError();

                // This buffer, read, goes back to the driver; no other.
                winmm::calls().inAddBuffer (handle, header, sizeof (MIDIHDR));
            }
        }
    }

    struct Buffer
    {
        MIDIHDR header {};
        std::vector<char> data;
    };

    Deliver deliver;
    MidiInAssembler assembler;
    HMIDIIN handle = nullptr;
    DWORD_PTR token = 0;
    std::vector<Buffer> buffers; // sized once: the headers never move
    std::vector<bool> prepared;

    CRITICAL_SECTION queueLock;
    std::vector<Notification> ring;
    size_t head = 0, queued = 0, shortQueued = 0, shortMessagesLost = 0;
    HANDLE wake = nullptr;
    std::atomic<bool> quit { false };
    std::thread thread;
};

namespace
{
void CALLBACK midiInProc (HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR)
{
    if (message != MIM_DATA && message != MIM_LONGDATA && message != MIM_LONGERROR)
        return; // MIM_OPEN, MIM_CLOSE, MIM_ERROR (an invalid short message), MIM_MOREDATA
    auto& r = registry();
    EnterCriticalSection (&r.lock);
    const auto it = r.open.find (instance);
    if (it != r.open.end())
        it->second->notify (message, param1);
    LeaveCriticalSection (&r.lock);
}

void forget (DWORD_PTR token)
{
    auto& r = registry();
    EnterCriticalSection (&r.lock);
    r.open.erase (token);
    LeaveCriticalSection (&r.lock);
}

// How long closing an input may spend waiting for its driver, all told: each
// buffer handed back by midiInReset may take the driver a moment to mark, and
// the close is tried a few times. A driver that has not let go by then will
// not (per buffer, as before, 64 buffers × 50 × 10 ms held the message thread
// for 32 s).
constexpr DWORD kUnprepareBudgetMs = 500;
constexpr int kCloseTries = 5;
constexpr DWORD kCloseRetryMs = 20;

std::mutex keptLock;
std::vector<std::unique_ptr<WinMidiInput::Impl>>& keptInputs()
{
    static auto* kept = new std::vector<std::unique_ptr<WinMidiInput::Impl>>(); // never destroyed: a driver may write at exit
    return *kept;
}

// Stops the device, takes every buffer back, closes it. False when the driver
// may still hold buffers: then they must not be freed.
bool shutDown (WinMidiInput::Impl& in)
{
    if (in.thread.joinable())
    {
        in.quit = true;
        SetEvent (in.wake);
        in.thread.join();
    }

    // From here on a late notification finds nothing.
    forget (in.token);

    if (in.handle == nullptr)
        return true;

    auto& mm = winmm::calls();
    mm.inStop (in.handle);
    // midiInReset hands every queued buffer back; a driver that refuses it
    // hands back none, and waiting for them is pointless.
    DWORD budgetMs = mm.inReset (in.handle) == MMSYSERR_NOERROR ? kUnprepareBudgetMs : 0;
    bool allBack = true;
    for (size_t i = 0; i < in.buffers.size(); ++i)
    {
        if (! in.prepared[i])
            continue;
        for (;;)
        {
            if (mm.inUnprepareHeader (in.handle, &in.buffers[i].header, sizeof (MIDIHDR)) != MIDIERR_STILLPLAYING)
            {
                in.prepared[i] = false;
                break;
            }
            if (budgetMs == 0)
            {
                allBack = false;
                break;
            }
            const DWORD step = std::min<DWORD> (10, budgetMs);
            mm.sleepMs (step);
            budgetMs -= step;
        }
    }

    bool closed = false;
    for (int tries = 0; tries < kCloseTries && ! closed; ++tries)
    {
        if (tries > 0)
            mm.sleepMs (kCloseRetryMs);
        closed = mm.inClose (in.handle) == MMSYSERR_NOERROR;
    }
    in.handle = nullptr;
    return closed && allBack;
}
} // namespace

WinMidiInput::WinMidiInput (std::unique_ptr<Impl> i) : impl (std::move (i)) {}

WinMidiInput::~WinMidiInput()
{
    if (shutDown (*impl))
        return;
    std::lock_guard<std::mutex> guard (keptLock);
    keptInputs().push_back (std::move (impl));
}

int WinMidiInput::inputsLeftWithDrivers()
{
    std::lock_guard<std::mutex> guard (keptLock);
    return (int) keptInputs().size();
}

std::unique_ptr<WinMidiInput> WinMidiInput::open (unsigned deviceId, Deliver deliver)
{
    auto impl = std::make_unique<Impl> (std::move (deliver));
    if (impl->wake == nullptr)
        return nullptr;

    auto& r = registry();
    EnterCriticalSection (&r.lock);
    impl->token = r.nextToken++;
    r.open[impl->token] = impl.get();
    LeaveCriticalSection (&r.lock);

    auto& mm = winmm::calls();
    if (mm.inOpen (&impl->handle, deviceId, (DWORD_PTR) &midiInProc, impl->token, CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
    {
        impl->handle = nullptr;
        shutDown (*impl);
        return nullptr;
    }

    impl->prepared.assign (impl->buffers.size(), false);
    bool ready = true;
    for (size_t i = 0; i < impl->buffers.size() && ready; ++i)
    {
        auto& b = impl->buffers[i];
        b.header.lpData = b.data.data();
        b.header.dwBufferLength = kBufferBytes;
        impl->prepared[i] = mm.inPrepareHeader (impl->handle, &b.header, sizeof (MIDIHDR)) == MMSYSERR_NOERROR;
        ready = impl->prepared[i] && mm.inAddBuffer (impl->handle, &b.header, sizeof (MIDIHDR)) == MMSYSERR_NOERROR;
    }

    if (ready)
    {
        auto* raw = impl.get();
        impl->thread = std::thread ([raw] { raw->run(); });
        ready = mm.inStart (impl->handle) == MMSYSERR_NOERROR;
    }

    if (! ready)
    {
        if (! shutDown (*impl))
        {
            std::lock_guard<std::mutex> guard (keptLock);
            keptInputs().push_back (std::move (impl));
        }
        return nullptr;
    }

    return std::unique_ptr<WinMidiInput> (new WinMidiInput (std::move (impl)));
}

} // namespace kelto

#endif
