#if defined(__linux__)

#include "platform/AlsaMidiInput.h"

#include "platform/MidiInAssembler.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Why not JUCE's MidiInput: when a program's sequencer client reads too slowly
// (a busy computer during a Dump All), its input queue of 200 cells (about 18
// System Exclusive events of 256 bytes) fills and the kernel drops the events
// that do not fit (seq_fifo.c, snd_seq_fifo_event_in). The next read() then
// throws away what is still queued and fails with -ENOSPC (seq_clientmgr.c,
// snd_seq_read), which snd_seq_event_input passes on (alsa-lib seq.c: "the input
// FIFO of sequencer overran, and some events are lost"). The kernel hands System
// Exclusive over in events of at most 256 bytes (seq_midi.c parses with a buffer
// of MAX_MIDI_EVENT_BUF = 256; seq_midi_event.c, snd_midi_event_encode_byte), so
// a 295-byte patch dump is two events, and the loss can fall between them.
// JUCE 7.0.5's reader (juce_linux_Midi.cpp, AlsaClient::MidiInputThread::run)
// only acts on "snd_seq_event_input (...) >= 0" and says nothing of a failure,
// and its MidiDataConcatenator (juce_MidiDataConcatenator.h, processSysex)
// keeps the bytes gathered so far until an F7 comes, whatever was lost between:
// the first 256 bytes of one dump and the last 39 of a later one came out as a
// whole-looking 295-byte dump, which Dump All wrote as the first one's file (seen
// on the real kernel). A dump has no checksum, so nothing above can tell.
//
// So the Kelto's input is read here, from a client of its own, in the way of
// JUCE's (a port that may be written to, connected from the device's port, read
// without blocking after poll), with one difference: every read that fails with
// anything but "nothing there" (-EAGAIN) means events may be missing, and the
// message being put together is dropped (MidiInAssembler::lost). So is one that
// another message breaks into: the kernel's parser throws away the System
// Exclusive bytes it holds when a status byte comes (snd_midi_event_encode_byte,
// "new command"). What comes after a loss is taken only from its next F0 on; a
// dump dropped that way is simply missing, and the caller asks for it again.
namespace kelto
{
namespace
{
// The longest a poll waits before the thread looks whether it should stop
// (a stop also wakes it at once through its pipe).
constexpr int kPollMs = 500;
// After a wake-up that found nothing to read, a pause before the next poll, so
// that a descriptor that keeps reporting an error cannot make the thread spin.
constexpr int kIdleMs = 10;
// Enough for any message that is not System Exclusive (3 bytes at most).
constexpr long kShortMessageBytes = 16;

// JUCE names its own sequencer client after the program (juce_linux_Midi.cpp,
// getAlsaMidiName); this one says what it is beside it.
constexpr const char* kClientName = "KeltoUtil MIDI input";
constexpr const char* kPortName = "Input";
} // namespace

struct AlsaMidiInput::Impl
{
    explicit Impl (Deliver d)
        : deliver (std::move (d)),
          assembler ([this] (const MidiInAssembler::Message& m) {
              deliver (juce::MidiMessage (m.data(), (int) m.size(), juce::Time::getMillisecondCounterHiRes() * 0.001));
          })
    {
    }

    ~Impl()
    {
        if (thread.joinable())
        {
            quit = true;
            const char wakeByte = 1;
            [[maybe_unused]] const auto written = ::write (wake[1], &wakeByte, 1);
            thread.join();
        }
        if (decoder != nullptr)
            snd_midi_event_free (decoder);
        // Closing the client deletes its port and the connection with it.
        if (seq != nullptr)
            snd_seq_close (seq);
        for (int fd : wake)
            if (fd >= 0)
                ::close (fd);
    }

    bool start (int client, int port)
    {
        if (::pipe2 (wake, O_NONBLOCK | O_CLOEXEC) != 0)
            return false;
        if (snd_seq_open (&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0)
        {
            seq = nullptr;
            return false;
        }
        snd_seq_set_client_name (seq, kClientName);

        // Written to only through the connection this makes: no one else may subscribe.
        ownPort = snd_seq_create_simple_port (seq, kPortName, SND_SEQ_PORT_CAP_WRITE,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (ownPort < 0)
            return false;
        if (snd_seq_connect_from (seq, ownPort, client, port) < 0)
        {
            connectionRefused = true;
            return false;
        }
        source.client = (unsigned char) client;
        source.port = (unsigned char) port;

        if (snd_midi_event_new ((size_t) kShortMessageBytes, &decoder) < 0)
        {
            decoder = nullptr;
            return false;
        }
        snd_midi_event_no_status (decoder, 1); // every message with its status byte

        const int count = snd_seq_poll_descriptors_count (seq, POLLIN);
        if (count <= 0)
            return false;
        fds.resize ((size_t) count + 1);
        snd_seq_poll_descriptors (seq, fds.data(), (unsigned) count, POLLIN);
        fds.back() = { wake[0], POLLIN, 0 };

        thread = std::thread ([this] { run(); });
        return true;
    }

    void run()
    {
        while (! quit.load())
        {
            const int ready = ::poll (fds.data(), (nfds_t) fds.size(), kPollMs);
            if (quit.load())
                break;
            if (ready > 0 && ! readAll())
                ::poll (&fds.back(), 1, kIdleMs);
        }
    }

    // Everything waiting; false when there was nothing.
    bool readAll()
    {
        bool any = false;
        while (! quit.load())
        {
            snd_seq_event_t* ev = nullptr;
            const int result = snd_seq_event_input (seq, &ev);
            if (result == -EAGAIN || result == -EINTR)
                break;
            any = true;
            if (result < 0)
            {
                // -ENOSPC: events were dropped and the queue emptied; anything
                // else (alsa-lib's -EINVAL for an event that did not come whole):
                // an event is gone. Either way what follows does not continue
                // what came before.
                assembler.lost();
                if (result == -ENOSPC)
                    continue;
                break;
            }
            if (ev != nullptr)
                take (*ev);
        }
        return any;
    }

    void take (const snd_seq_event_t& ev)
    {
        if (ev.source.client != source.client || ev.source.port != source.port)
            return; // only the device's messages

        if (ev.type == SND_SEQ_EVENT_SYSEX)
        {
            if ((ev.flags & SND_SEQ_EVENT_LENGTH_MASK) == SND_SEQ_EVENT_LENGTH_VARIABLE && ev.data.ext.ptr != nullptr)
                assembler.longData (static_cast<const uint8_t*> (ev.data.ext.ptr), ev.data.ext.len);
            return;
        }

        unsigned char bytes[kShortMessageBytes];
        const long length = snd_midi_event_decode (decoder, bytes, kShortMessageBytes, &ev);
        if (length <= 0)
            return; // not a MIDI message (the sequencer's own events)

        // A real-time byte may come inside a System Exclusive message; any other
        // message cut it short.
        if (bytes[0] < 0xF8 && assembler.isGathering())
            assembler.lost();

        uint32_t packed = 0;
        for (long i = 0; i < length && i < 3; ++i)
            packed |= (uint32_t) bytes[i] << (8 * i);
        assembler.shortMessage (packed);
    }

    Deliver deliver;
    MidiInAssembler assembler; // touched by the thread only, once it runs
    snd_seq_t* seq = nullptr;
    snd_midi_event_t* decoder = nullptr;
    int ownPort = -1;
    bool connectionRefused = false; // the sequencer would not connect us to the device
    snd_seq_addr_t source {};
    int wake[2] = { -1, -1 };
    std::vector<pollfd> fds;
    std::atomic<bool> quit { false };
    std::thread thread;
};

AlsaMidiInput::AlsaMidiInput (std::unique_ptr<Impl> i) : impl (std::move (i)) {}

AlsaMidiInput::~AlsaMidiInput() = default;

std::unique_ptr<AlsaMidiInput> AlsaMidiInput::open (int client, int port, Deliver deliver, bool* refused)
{
    auto impl = std::make_unique<Impl> (std::move (deliver));
    if (! impl->start (client, port))
    {
        if (refused != nullptr)
            *refused = impl->connectionRefused;
        return nullptr;
    }
    return std::unique_ptr<AlsaMidiInput> (new AlsaMidiInput (std::move (impl)));
}

} // namespace kelto

#endif
