// A stand-in for the ALSA sequencer part of libasound, loaded with LD_PRELOAD
// in front of the real library, so the product's real MIDI path (JUCE's ALSA
// MIDI code) runs on a machine with no sound hardware and no /dev/snd/seq.
//
// It defines the snd_seq_* and snd_midi_event_* calls JUCE 7's Linux MIDI code
// makes and keeps an in-process sequencer with these clients:
//     0  "System"          0 "Timer", 1 "Announce" (as the kernel has them)
//    14  "Midi Through"    0 "Midi Through Port-0"
//    16  "USB MIDI Interface" 0 "USB MIDI Interface MIDI 1" (USB card 0)
//    20  "Kelto"           0 "Kelto MIDI 1"       (the Kelto on USB card 1)
//                          1 "Kelto MIDI 2"       (KELTO_ALSA_STANDIN_SECOND_CABLE)
//    24  "Kelto"           0 "Kelto MIDI 1"       (a second Kelto on USB card 2: KELTO_ALSA_STANDIN_SECOND_KELTO)
//   128  "KELTO Editor"    0 "KELTO Editor Out"   (another program's port, upper case)
//   129… the program under test (each snd_seq_open)
// A USB-MIDI device is a kernel client of snd-usb-audio: client number 16 + 4 × card
// (seq_clientmgr.c, snd_seq_create_kernel_client: SNDRV_SEQ_GLOBAL_CLIENTS + card
// number × SNDRV_SEQ_CLIENTS_PER_CARD), client name the card's short name, the USB
// product string (seq_midi.c, snd_seq_midisynth_probe; usb/card.c), one port per
// cable, numbered from 0 in cable order (seq_midi.c: device × 32 + substream) and
// named "<short name> MIDI <cable>" (usb/midi.c, snd_usbmidi_init_substream, "%s %s
// %d" with the default jack name "MIDI"). Two Keltos have the same short name, so
// the same client and port names: only the client number tells them apart (the
// card's id is made unique, "Kelto_1", but the sequencer does not show it).
// Plugged in again a device comes back as the first free card, so under another
// client number (24, then 28, …).
//
// The Kelto is the device model the emulated Kelto wraps (device/, no JUCE inside).
// What it sends reaches readers as the kernel's rawmidi-to-sequencer bridge
// makes it: seq_midi.c parses the bytes with a parser of MAX_MIDI_EVENT_BUF = 256
// bytes (snd_seq_midisynth_new; include/sound/seq_midi_event.h), and
// seq_midi_event.c's snd_midi_event_encode_byte closes a System Exclusive event
// at F7 or when that buffer is full (dev->read >= dev->bufsize), so System
// Exclusive comes in events of at most 256 bytes, the first starting with F0,
// the last ending with F7 (a 295-byte patch dump: 256 + 39).
// Each event is queued for the readers when the USB packet holding its last
// byte has come, not when the whole message has: snd-usb-audio reads the
// Kelto's bulk IN endpoint with URBs of one packet each (sound/usb/midi.c,
// snd_usbmidi_in_endpoint_create: usb_maxpacket), hands each packet's bytes to
// the rawmidi layer as it completes (snd_usbmidi_in_urb_complete,
// snd_usbmidi_standard_input, snd_usbmidi_input_data: snd_rawmidi_receive), and
// snd_rawmidi_receive runs seq_midi.c's snd_midi_input_event on them
// (schedule_work (&runtime->event_work)), which dispatches every event as soon
// as the parser completes it (snd_seq_kernel_client_dispatch). A 64-byte packet
// holds 16 USB-MIDI event packets of 3 System Exclusive bytes each (48 bytes;
// a message's last one 1–3 bytes, and a message starts a packet of its own, as
// the gadget Kelto sends them: tests/kernel/kelto_gadget.cpp, toPackets); the
// Kelto sends one packet per 1 ms frame. So a dump's first event reaches a
// reader's FIFO one frame before its last, and a read can come between them.
//
// The limits of the real path, each as the kernel and alsa-lib have it:
//
// Output. An event for a hardware port goes through seq_midi.c's
// event_process_midi into the port's rawmidi output buffer, whose size is
// seq_midi.c's output_buffer_size = PAGE_SIZE (4096 bytes), and the call returns;
// the USB MIDI driver drains that buffer afterwards. A System Exclusive event
// written by a program (snd_seq_event_output_direct: one write() with the data
// behind the event) reaches the port with its data still in user space
// (SNDRV_SEQ_EXT_USRPTR), and seq_memory.c's snd_seq_dump_var_event hands it to
// seq_midi.c's dump_midi in pieces of 32 bytes (its char buf[32]). dump_midi
// refuses a piece larger than the free space ("seq_midi: MIDI output buffer
// overrun", -ENOMEM), dump_var_event stops at the first refused piece, and
// event_process_midi ignores the error: the pieces before it are on their way,
// the rest of the event is lost, and the sender learns nothing. An event that
// fits is never split, so with room for it the message goes whole.
// The drain: full-speed USB MIDI sends one packet of wMaxPacketSize (64 bytes)
// per 1 ms frame (sound/usb/midi.c, snd_usbmidi_out_endpoint_create:
// max_transfer = usb_maxpacket), i.e. 16 four-byte USB-MIDI events, each
// carrying up to 3 bytes of System Exclusive (snd_usbmidi_output_standard_packet):
// at most 48 bytes per frame. A Kelto that forwards to its voice cards at MIDI
// DIN speed takes 31250 baud / 10 bits = 3125 bytes/s.
//
// Input. A program's client has an input FIFO of SNDRV_SEQ_DEFAULT_CLIENT_EVENTS
// = 200 cells (include/sound/seq_kernel.h; seq_clientmgr.c, snd_seq_open). An
// event takes one cell, and a variable-length one one more per started
// sizeof (snd_seq_event_t) = 28 bytes of data (seq_memory.c, snd_seq_event_dup):
// a 256-byte System Exclusive event takes 11. An event that does not fit is not
// queued and the FIFO is marked overflowed (seq_fifo.c, snd_seq_fifo_event_in:
// atomic_inc (&f->overflow)); later events that fit are still queued. The next
// read() then empties the FIFO and fails with -ENOSPC (seq_clientmgr.c,
// snd_seq_read: "buffer overflow is detected", snd_seq_fifo_clear, which also
// resets the flag). alsa-lib reads the FIFO in one go into its own input buffer
// of SND_SEQ_IBUF_SIZE = 500 event-sized cells (seq_local.h), snd_seq_event_input
// hands events out from there and passes read()'s error on as it is
// (seq.c, snd_seq_event_input, snd_seq_event_read_buffer: "-ENOSPC ... the input
// FIFO of sequencer overran, and some events are lost. Once this error is
// returned, the input FIFO is cleared automatically"). The events lost are
// whatever did not fit and whatever was still queued at that read: a reader that
// holds the first event of a System Exclusive message may next be handed the
// last event of a later one.
//
// Environment:
//   KELTO_ALSA_STANDIN_STATE=file    the sequencer's state is written there (key=value
//                                    lines, replaced whole) whenever it changes
//   KELTO_ALSA_STANDIN_CONTROL=file  commands read from that file while the program
//                                    runs; the file is removed once they are done:
//                                    "unplug", "replug" (back under a new client number),
//                                    "plug" (back under the number it had),
//                                    "plug N" (back as USB card N: client 16 + 4 N)
//                                    "dump B S" (the Kelto sends the patch of bank B, 0-5,
//                                    slot S unasked, as its front panel's dump does),
//                                    "dump2 B S" (the second Kelto does)
//   KELTO_ALSA_STANDIN_SECOND_KELTO=1  a second Kelto on USB card 2 (client 24), a device
//                                    of its own (its own patch memory and voice card) with
//                                    the same client and port names; what reaches it is in
//                                    the state's kelto2_ keys. It takes bytes as they come
//                                    (the output buffer and its drain are the first one's)
//   KELTO_ALSA_STANDIN_SECOND_CABLE=1  the Kelto has a second USB-MIDI cable, port 1 "Kelto
//                                    MIDI 2" (its MIDI DIN jack): what is written there goes
//                                    out of the jack, not to the Kelto's memory or voice card
//                                    (cable2_events in the state); it sends nothing on it
//   KELTO_ALSA_STANDIN_UNPLUGGED=1   start with the Kelto unplugged
//   KELTO_ALSA_STANDIN_REPLUGGED=1   start with the Kelto already on its second card (client 24)
//   KELTO_ALSA_STANDIN_OUTPUT_FAILS=1  a connection to the Kelto's port for output is refused
//                                    (-EBUSY, as for a port another program holds exclusively);
//                                    the subscription queries then find no such connection
//   KELTO_ALSA_STANDIN_INPUT_FAILS=1   a connection from the Kelto's port (a program's input) is
//                                    refused with -EAGAIN, as when another program holds the
//                                    device's raw MIDI input: the kernel's port subscribes by
//                                    opening the rawmidi input (seq_midi.c, midisynth_subscribe:
//                                    snd_rawmidi_kernel_open), which finds the one input
//                                    substream taken and answers -EAGAIN (rawmidi.c,
//                                    assign_substream: an opened input is never shared), and
//                                    snd_seq_port_connect passes the error on (seq_ports.c)
//   KELTO_ALSA_STANDIN_LOG=1         every call into the stand-in is written to stderr
//   KELTO_ALSA_STANDIN_DRAIN=usb|din|instant
//                                    how fast the Kelto takes bytes from its port's output
//                                    buffer: usb (the default) 48 bytes per 1 ms frame, din
//                                    3125 bytes/s, instant as soon as they are written
//   KELTO_ALSA_STANDIN_OUTPUT_BUFFER=BYTES  the port's output buffer (default 4096)
//   KELTO_ALSA_STANDIN_DIN_SLOWER_PERCENT=P  with the din drain, each byte takes P % longer
//                                    than its DIN time (a Kelto that forwards with a pause
//                                    between bytes)
//   KELTO_ALSA_STANDIN_DIN_POLL_MS=N with the din drain, an idle port starts draining only at
//                                    the next multiple of N ms (an endpoint the host serves
//                                    every N ms, a frame to wait for): the start of a message
//                                    is late by up to N ms, and its end with it
//   KELTO_ALSA_STANDIN_READER_DELAY_MS=N    the program's reader is held up N ms for every
//                                    event snd_seq_event_input hands it, as a busy input
//                                    thread would be; the client's FIFO then overflows
//
// State keys beside the sequencer's own: output_overruns (events that lost bytes at
// the output buffer), output_bytes_dropped, output_peak_fill, input_events_lost
// (events the FIFO had no room for), input_overflows_reported (reads that failed
// with -ENOSPC), input_events_cleared (events still queued that such a read threw
// away), input_events_read (events snd_seq_event_input handed out), messages_from_kelto
// (messages whose last byte has left the Kelto), and the voice-card receiver's vc_* keys, its gaps measured from
// the arrival of one message's last byte to that of the next message's first.
//
// CMake target: alsa_seq_standin (a module: LD_PRELOAD=$<TARGET_FILE:alsa_seq_standin>).
// Everything else of libasound (PCM, mixer, rawmidi) stays the real library's,
// which finds no devices here.

#include "device/PatchMemory.h"
#include "device/VoiceCardReceiver.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdarg>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <deque>
#include <cmath>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using kelto::device::Bytes;

//==============================================================================
// The MIDI event encoder/decoder, as alsa-lib (and the kernel, for the device
// side) has it.
struct snd_midi_event
{
    size_t bufsize = 0;
    std::vector<unsigned char> buf;
    int qlen = 0, read = 0, type = 0;
    unsigned char lastbyte = 0xFF;
};

namespace
{
constexpr int kStInvalid = 7;
constexpr int kStSpecial = 8;
constexpr int kStSysex = kStSpecial;

struct StatusEvent
{
    int event;
    int qlen;
};

// Channel messages 0x80–0xE0, then an invalid entry, then 0xF0–0xFF.
const StatusEvent kStatusEvents[] = {
    { SND_SEQ_EVENT_NOTEOFF, 2 },    { SND_SEQ_EVENT_NOTEON, 2 },    { SND_SEQ_EVENT_KEYPRESS, 2 },
    { SND_SEQ_EVENT_CONTROLLER, 2 }, { SND_SEQ_EVENT_PGMCHANGE, 1 }, { SND_SEQ_EVENT_CHANPRESS, 1 },
    { SND_SEQ_EVENT_PITCHBEND, 2 },  { SND_SEQ_EVENT_NONE, 0 },
    { SND_SEQ_EVENT_SYSEX, 1 },      { SND_SEQ_EVENT_QFRAME, 1 },    { SND_SEQ_EVENT_SONGPOS, 2 },
    { SND_SEQ_EVENT_SONGSEL, 1 },    { SND_SEQ_EVENT_NONE, -1 },     { SND_SEQ_EVENT_NONE, -1 },
    { SND_SEQ_EVENT_TUNE_REQUEST, 0 }, { SND_SEQ_EVENT_NONE, -1 }, // 0xF7: no event of its own
    { SND_SEQ_EVENT_CLOCK, 0 },      { SND_SEQ_EVENT_TICK, 0 },      { SND_SEQ_EVENT_START, 0 },
    { SND_SEQ_EVENT_CONTINUE, 0 },   { SND_SEQ_EVENT_STOP, 0 },      { SND_SEQ_EVENT_NONE, -1 },
    { SND_SEQ_EVENT_SENSING, 0 },    { SND_SEQ_EVENT_RESET, 0 },
};

void resetEncode (snd_midi_event_t* dev)
{
    dev->read = 0;
    dev->qlen = 0;
    dev->type = 0;
}

void fillFixedEvent (snd_midi_event_t* dev, snd_seq_event_t* ev)
{
    const auto* b = dev->buf.data();
    switch (ev->type)
    {
        case SND_SEQ_EVENT_NOTEOFF: case SND_SEQ_EVENT_NOTEON: case SND_SEQ_EVENT_KEYPRESS:
            ev->data.note.channel = b[0] & 0x0F; ev->data.note.note = b[1]; ev->data.note.velocity = b[2]; break;
        case SND_SEQ_EVENT_CONTROLLER:
            ev->data.control.channel = b[0] & 0x0F; ev->data.control.param = b[1]; ev->data.control.value = b[2]; break;
        case SND_SEQ_EVENT_PGMCHANGE: case SND_SEQ_EVENT_CHANPRESS: case SND_SEQ_EVENT_QFRAME: case SND_SEQ_EVENT_SONGSEL:
            ev->data.control.channel = b[0] & 0x0F; ev->data.control.value = b[1]; break;
        case SND_SEQ_EVENT_PITCHBEND:
            ev->data.control.channel = b[0] & 0x0F; ev->data.control.value = (b[1] | (b[2] << 7)) - 8192; break;
        case SND_SEQ_EVENT_SONGPOS:
            ev->data.control.value = b[1] | (b[2] << 7); break;
        default: break;
    }
}

// One byte into the encoder: 1 when it completed an event, 0 when it needs more.
int encodeByte (snd_midi_event_t* dev, int c, snd_seq_event_t* ev)
{
    c &= 0xFF;

    if (c >= 0xF8)
    {
        ev->type = kStatusEvents[kStSpecial + (c - 0xF0)].event;
        ev->flags &= ~SND_SEQ_EVENT_LENGTH_MASK;
        ev->flags |= SND_SEQ_EVENT_LENGTH_FIXED;
        return ev->type == SND_SEQ_EVENT_NONE ? 0 : 1;
    }

    if ((c & 0x80) && (c != 0xF7 || dev->type != kStSysex))
    {
        dev->buf[0] = (unsigned char) c;
        dev->type = (c & 0xF0) == 0xF0 ? (c & 0x0F) + kStSpecial : (c >> 4) & 0x07;
        dev->read = 1;
        dev->qlen = kStatusEvents[dev->type].qlen;
    }
    else if (dev->qlen > 0)
    {
        dev->buf[(size_t) dev->read++] = (unsigned char) c;
        if (dev->type != kStSysex)
            dev->qlen--;
    }
    else
    {
        // Running status.
        dev->buf[1] = (unsigned char) c;
        dev->qlen = kStatusEvents[dev->type].qlen - 1;
        dev->read = 2;
    }

    if (dev->qlen == 0)
    {
        ev->type = kStatusEvents[dev->type].event;
        ev->flags &= ~SND_SEQ_EVENT_LENGTH_MASK;
        ev->flags |= SND_SEQ_EVENT_LENGTH_FIXED;
        fillFixedEvent (dev, ev);
        if (dev->type >= kStSpecial)
            dev->type = kStInvalid;
        return 1;
    }

    if (dev->type == kStSysex && (c == 0xF7 || (size_t) dev->read >= dev->bufsize))
    {
        ev->flags &= ~SND_SEQ_EVENT_LENGTH_MASK;
        ev->flags |= SND_SEQ_EVENT_LENGTH_VARIABLE;
        ev->type = SND_SEQ_EVENT_SYSEX;
        ev->data.ext.len = (unsigned int) dev->read;
        ev->data.ext.ptr = dev->buf.data();
        if (c != 0xF7)
            dev->read = 0; // the System Exclusive goes on in the next event
        else
            resetEncode (dev);
        return 1;
    }

    return 0;
}

//==============================================================================
// The sequencer.
struct Port
{
    std::string name;
    unsigned caps = 0, type = 0;
};

struct Client
{
    std::string name;
    std::map<int, Port> ports;
    snd_seq_t* handle = nullptr; // the program's own clients
    int owner = 0;               // the id of the thread that opened it
};

struct Address
{
    int client, port;
    bool operator== (const Address& o) const { return client == o.client && port == o.port; }
};

struct Subscription
{
    Address sender, dest;
};

using Clock = std::chrono::steady_clock;

double nowMs()
{
    return std::chrono::duration<double, std::milli> (Clock::now().time_since_epoch()).count();
}

bool envSet (const char* name)
{
    const char* v = std::getenv (name);
    return v != nullptr && *v != 0 && std::strcmp (v, "0") != 0;
}

void log (const char* format, ...) __attribute__ ((format (printf, 1, 2)));
} // namespace

struct QueuedEvent
{
    snd_seq_event_t event {};
    Bytes data;
};

struct _snd_seq
{
    int client = -1;
    int pipe[2] = { -1, -1 }; // readable while the FIFO holds events: one byte each
    bool nonblock = false;
    std::deque<QueuedEvent> fifo;   // the kernel's input FIFO
    int fifoCells = 0;
    bool fifoOverflowed = false;
    std::deque<QueuedEvent> buffer; // alsa-lib's input buffer
    int bufferCells = 0;
    QueuedEvent current; // what snd_seq_event_input handed out last
};

struct _snd_seq_client_info
{
    int client;
    int numPorts;
    char name[64];
    int type; // SND_SEQ_USER_CLIENT or SND_SEQ_KERNEL_CLIENT
    int pid;  // the owning process of a user client, -1 for a kernel client
};

// snd_seq_query_subs as the kernel fills it (seq_clientmgr.c, snd_seq_ioctl_query_subs).
struct _snd_seq_query_subscribe
{
    snd_seq_addr_t root;
    int type; // SND_SEQ_QUERY_SUBS_READ or _WRITE
    int index;
    int numSubs;
    snd_seq_addr_t addr;
};

struct _snd_seq_port_subscribe
{
    snd_seq_addr_t sender, dest;
    unsigned int queue, flags;
};

struct _snd_seq_port_info
{
    int client, port;
    unsigned caps, type;
    char name[64];
};

struct _snd_seq_system_info
{
    int queues, clients, ports, channels, curClients, curQueues;
};

namespace
{
class Sequencer
{
public:
    static Sequencer& get()
    {
        static Sequencer* instance = new Sequencer(); // never destroyed: calls may come during exit
        return *instance;
    }

    std::recursive_mutex lock;
    std::map<int, Client> clients;
    std::vector<Subscription> subscriptions;

    //==========================================================================
    int openClient (snd_seq_t* handle)
    {
        std::lock_guard<std::recursive_mutex> guard (lock);
        startThread();
        int id = 128;
        while (clients.count (id) != 0)
            ++id;
        clients[id].name = "Client-" + std::to_string (id);
        clients[id].handle = handle;
        clients[id].owner = (int) ::gettid();
        handle->client = id;
        markDirty();
        return id;
    }

    void closeClient (snd_seq_t* handle)
    {
        std::lock_guard<std::recursive_mutex> guard (lock);
        auto it = clients.find (handle->client);
        if (it == clients.end())
            return;
        std::vector<int> ports;
        for (auto& p : it->second.ports)
            ports.push_back (p.first);
        for (int p : ports)
            deletePort (handle->client, p);
        clients.erase (it);
        ++closedClients;
        markDirty();
    }

    int createPort (snd_seq_t* handle, const char* name, unsigned caps, unsigned type)
    {
        std::lock_guard<std::recursive_mutex> guard (lock);
        auto& client = clients[handle->client];
        int id = 0;
        while (client.ports.count (id) != 0)
            ++id;
        client.ports[id] = { name != nullptr ? name : "", caps, type };

        // JUCE's port for an opened output can be read from; one for an opened input written to.
        if (caps & SND_SEQ_PORT_CAP_READ)
            ++outputsOpened;
        if (caps & SND_SEQ_PORT_CAP_WRITE)
            ++inputsOpened;
        markDirty();
        return id;
    }

    int deletePort (int client, int port)
    {
        std::lock_guard<std::recursive_mutex> guard (lock);
        auto c = clients.find (client);
        if (c == clients.end() || c->second.ports.count (port) == 0)
            return -ENOENT;

        const auto caps = c->second.ports[port].caps;
        if (c->second.handle != nullptr)
        {
            if (caps & SND_SEQ_PORT_CAP_READ)
                ++outputsClosed;
            if (caps & SND_SEQ_PORT_CAP_WRITE)
                ++inputsClosed;
        }

        c->second.ports.erase (port);
        const Address gone { client, port };
        subscriptions.erase (std::remove_if (subscriptions.begin(), subscriptions.end(),
                                             [&] (const Subscription& s) { return s.sender == gone || s.dest == gone; }),
                             subscriptions.end());
        markDirty();
        return 0;
    }

    const Port* findPort (Address a)
    {
        auto c = clients.find (a.client);
        if (c == clients.end())
            return nullptr;
        auto p = c->second.ports.find (a.port);
        return p == c->second.ports.end() ? nullptr : &p->second;
    }

    int subscribe (Address sender, Address dest, bool toKeltoForOutput)
    {
        std::lock_guard<std::recursive_mutex> guard (lock);
        const auto* s = findPort (sender);
        const auto* d = findPort (dest);
        if (s == nullptr || d == nullptr)
            return -ENOENT;
        if ((s->caps & SND_SEQ_PORT_CAP_READ) == 0 || (d->caps & SND_SEQ_PORT_CAP_WRITE) == 0)
            return -EPERM;
        if (toKeltoForOutput && outputFails && dest.client == keltoClient)
        {
            ++outputConnectionsRefused;
            markDirty();
            return -EBUSY;
        }
        if (inputFails && sender.client == keltoClient && findPort (dest) != nullptr && clients[dest.client].handle != nullptr)
        {
            ++inputConnectionsRefused;
            markDirty();
            return -EAGAIN;
        }
        for (const auto& existing : subscriptions)
            if (existing.sender == sender && existing.dest == dest)
                return -EBUSY;
        subscriptions.push_back ({ sender, dest });
        markDirty();
        return 0;
    }

    //==========================================================================
    // The Kelto as a USB card.
    int keltoClient = -1;
    int keltoCard = 1;
    bool outputFails = false, inputFails = false;

    void plugKelto (int card)
    {
        std::lock_guard<std::recursive_mutex> guard (lock);
        if (keltoClient >= 0)
            return;
        keltoCard = card;
        keltoClient = 16 + 4 * card;
        auto& c = addKeltoClient (keltoClient);
        if (secondCable)
            c.ports[1] = { "Kelto MIDI 2", c.ports[0].caps, c.ports[0].type };
        keltoIn.clear();
        clearWireFromKelto();
        markDirty();
    }

    // A Kelto's client as snd-usb-audio makes it: named after the device, its
    // first cable's port "Kelto MIDI 1" (seq_midi.c, snd_seq_midisynth_probe).
    Client& addKeltoClient (int client)
    {
        auto& c = clients[client];
        c.name = "Kelto";
        c.ports[0] = { "Kelto MIDI 1",
                       SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SYNC_READ
                           | SND_SEQ_PORT_CAP_SYNC_WRITE | SND_SEQ_PORT_CAP_DUPLEX | SND_SEQ_PORT_CAP_SUBS_READ
                           | SND_SEQ_PORT_CAP_SUBS_WRITE,
                       SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_PORT };
        return c;
    }

    // The second Kelto: the same names, its own client and model; another
    // owner's, so its patches have other names ("Second Bass 1").
    void plugSecondKelto (int card)
    {
        std::lock_guard<std::recursive_mutex> guard (lock);
        for (int bank = 0; bank < kelto::device::PatchMemory::kBanks; ++bank)
            for (int slot = 0; slot < kelto::device::PatchMemory::kSlots; ++slot)
                patches2.setPatch (bank, slot, ("Second " + patches2.getName (bank, slot)).substr (0, 16), patches2.getParameters (bank, slot));
        kelto2Client = 16 + 4 * card;
        addKeltoClient (kelto2Client);
        markDirty();
    }

    // The first card from `from` on that no device has (the kernel takes the first free one).
    int freeCard (int from)
    {
        int card = from;
        while (clients.count (16 + 4 * card) != 0)
            ++card;
        return card;
    }

    void unplugKelto()
    {
        std::lock_guard<std::recursive_mutex> guard (lock);
        if (keltoClient < 0)
            return;
        // The kernel drops every subscription to or from a client that goes away.
        deletePort (keltoClient, 0);
        clients.erase (keltoClient);
        keltoClient = -1;
        // What was still in the port's buffer never reaches the Kelto, nor what
        // the Kelto was still sending the computer.
        clearOutputBuffer();
        keltoIn.clear();
        clearWireFromKelto();
        markDirty();
    }

    // A complete message from a Kelto (the second: which is 2) onto its USB
    // wire, in packets of up to 48 of its bytes, one per 1 ms frame behind what
    // is already on its way.
    void sendFromKelto (const Bytes& message, int which = 1)
    {
        std::lock_guard<std::recursive_mutex> guard (lock);
        if ((which == 2 ? kelto2Client : keltoClient) < 0 || message.empty())
            return;

        auto& wire = wires[which == 2 ? 1 : 0];
        double due = std::max (std::floor (nowMs()) + 1.0, wire.lastPacketDueMs + 1.0);
        for (size_t at = 0; at < message.size(); at += kBytesPerPacket)
        {
            const size_t n = std::min (kBytesPerPacket, message.size() - at);
            wire.packets.push_back ({ Bytes (message.begin() + (long) at, message.begin() + (long) (at + n)),
                                      at + n == message.size(), due });
            wire.lastPacketDueMs = due;
            due += 1.0;
        }
        packetsDue.notify_all();
    }

    // Each packet when its frame comes, its bytes through the kernel's encoder
    // into the subscribers' queues: every event as soon as its last byte is in.
    // A wire held up (a busy machine) delivers what fell due meanwhile at once,
    // as the host's URBs then complete one after another.
    void runWireFromKelto()
    {
        std::unique_lock<std::recursive_mutex> guard (lock);
        for (;;)
        {
            int next = -1;
            for (int w = 0; w < 2; ++w)
                if (! wires[w].packets.empty()
                    && (next < 0 || wires[w].packets.front().dueMs < wires[next].packets.front().dueMs))
                    next = w;
            if (next < 0)
            {
                packetsDue.wait (guard);
                continue;
            }
            const double now = nowMs();
            const double due = wires[next].packets.front().dueMs;
            if (due > now)
            {
                packetsDue.wait_for (guard, std::chrono::microseconds ((long long) ((due - now) * 1000.0) + 1));
                continue;
            }
            const auto packet = std::move (wires[next].packets.front());
            wires[next].packets.pop_front();
            bytesFromKelto (packet.bytes, next + 1);
            if (packet.endsMessage)
                ++(next == 1 ? messagesFromKelto2 : messagesFromKelto);
            markDirty();
        }
    }

    void bytesFromKelto (const Bytes& bytes, int which)
    {
        const int client = which == 2 ? kelto2Client : keltoClient;
        if (client < 0)
            return;
        auto& encoder = wires[which == 2 ? 1 : 0].encoder;
        for (auto byte : bytes)
        {
            snd_seq_event_t ev {};
            if (encodeByte (&encoder, byte, &ev) == 0)
                continue;
            ev.source = { (unsigned char) client, 0 };
            ev.queue = SND_SEQ_QUEUE_DIRECT;
            Bytes data;
            if ((ev.flags & SND_SEQ_EVENT_LENGTH_MASK) == SND_SEQ_EVENT_LENGTH_VARIABLE)
            {
                const auto* p = static_cast<const unsigned char*> (ev.data.ext.ptr);
                data.assign (p, p + ev.data.ext.len);
                largestEventToReaders = std::max (largestEventToReaders, (int) data.size());
            }
            deliverToSubscribers ({ client, 0 }, ev, data);
        }
    }

    // Unplugged or plugged in: nothing on its way survives, and the kernel's
    // parser starts afresh with the new device (snd_seq_midisynth_new).
    void clearWireFromKelto()
    {
        wires[0].packets.clear();
        wires[0].lastPacketDueMs = 0;
        resetEncode (&wires[0].encoder);
    }

    static constexpr size_t kBytesPerPacket = 16 * 3; // 16 USB-MIDI events of 3 bytes in a 64-byte packet
    struct Packet
    {
        Bytes bytes;
        bool endsMessage;
        double dueMs;
    };
    // Each Kelto's wire to the computer, with the kernel's parser for its rawmidi device.
    struct Wire
    {
        std::deque<Packet> packets;
        double lastPacketDueMs = 0;
        snd_midi_event_t encoder;
    };
    Wire wires[2];
    std::condition_variable_any packetsDue;

    void deliverToSubscribers (Address sender, const snd_seq_event_t& ev, const Bytes& data)
    {
        for (const auto& s : subscriptions)
        {
            if (! (s.sender == sender))
                continue;
            auto c = clients.find (s.dest.client);
            if (c == clients.end())
                continue;

            if (c->second.handle == nullptr)
            {
                deviceReceives (s.dest, ev, data);
                continue;
            }

            QueuedEvent q;
            q.event = ev;
            q.event.dest = { (unsigned char) s.dest.client, (unsigned char) s.dest.port };
            q.data = data;
            queueForReader (*c->second.handle, std::move (q));
        }
    }

    //==========================================================================
    // Input: the client's FIFO in the kernel.
    static constexpr int kFifoCells = 200;          // SNDRV_SEQ_DEFAULT_CLIENT_EVENTS
    static constexpr int kCellBytes = (int) sizeof (snd_seq_event_t); // 28
    static constexpr int kReadBufferCells = 500;    // alsa-lib's SND_SEQ_IBUF_SIZE

    // One cell for the event, one more per started 28 bytes of its data (snd_seq_event_dup).
    static int cellsFor (const QueuedEvent& q)
    {
        return 1 + ((int) q.data.size() + kCellBytes - 1) / kCellBytes;
    }

    void queueForReader (snd_seq_t& reader, QueuedEvent q)
    {
        const int cells = cellsFor (q);
        if (reader.fifoCells + cells > kFifoCells)
        {
            reader.fifoOverflowed = true;
            ++inputEventsLost;
            return;
        }
        reader.fifoCells += cells;
        reader.fifo.push_back (std::move (q));
        const char wake = 1;
        [[maybe_unused]] auto written = ::write (reader.pipe[1], &wake, 1);
        ++eventsToReaders;
    }

    // What a read() of alsa-lib's input buffer size does: -ENOSPC (and an emptied
    // FIFO) after an overflow, else as many whole events as fit, moved over.
    int readIntoBuffer (snd_seq_t& reader)
    {
        if (reader.fifoOverflowed)
        {
            reader.fifoOverflowed = false;
            inputEventsCleared += (int) reader.fifo.size();
            dropFifo (reader);
            ++inputOverflowsReported;
            markDirty();
            return -ENOSPC;
        }
        if (reader.fifo.empty())
            return -EAGAIN;

        int room = kReadBufferCells;
        while (! reader.fifo.empty() && cellsFor (reader.fifo.front()) <= room)
        {
            const int cells = cellsFor (reader.fifo.front());
            room -= cells;
            reader.fifoCells -= cells;
            reader.bufferCells += cells;
            reader.buffer.push_back (std::move (reader.fifo.front()));
            reader.fifo.pop_front();
            char drained;
            [[maybe_unused]] auto n = ::read (reader.pipe[0], &drained, 1);
        }
        return 0;
    }

    void dropFifo (snd_seq_t& reader)
    {
        while (! reader.fifo.empty())
        {
            reader.fifo.pop_front();
            char drained;
            [[maybe_unused]] auto n = ::read (reader.pipe[0], &drained, 1);
        }
        reader.fifoCells = 0;
    }

    //==========================================================================
    // Output: the Kelto port's rawmidi output buffer and its drain.
    enum class Drain { usb, din, instant };
    Drain drain = Drain::usb;
    size_t outputBufferSize = 4096; // seq_midi.c: output_buffer_size = PAGE_SIZE
    static constexpr int kDumpPiece = 32;                 // seq_memory.c: dump_var_event's char buf[32]
    static constexpr int kUsbEventsPerFrame = 64 / 4;     // one 64-byte packet per 1 ms frame
    static constexpr int kUsbBytesPerEvent = 3;
    static constexpr double kDinByteMs = 1000.0 / 3125.0; // 10 bits a byte at 31250 baud

    struct WireByte
    {
        uint8_t byte;
        double leavesMs; // when it leaves the buffer and reaches the Kelto
    };
    std::deque<WireByte> outputBuffer;
    double lastLeavesMs = 0;     // din: the last queued byte
    double dinSlowerPercent = 0; // din: the delays on the way (see the environment above)
    double dinPollMs = 0;
    double usbFrameMs = -1;      // usb: the frame being filled, and what it holds
    int usbFrameEvents = 0, usbEventBytes = 0;
    size_t peakFill = 0;
    int outputOverruns = 0;
    long long outputBytesDropped = 0;
    std::condition_variable_any drained;

    size_t bufferFill (double now) const
    {
        const auto gone = std::upper_bound (outputBuffer.begin(), outputBuffer.end(), now,
                                            [] (double t, const WireByte& w) { return t < w.leavesMs; });
        return (size_t) (outputBuffer.end() - gone);
    }

    double scheduleByte (uint8_t b, double now)
    {
        if (drain == Drain::din)
        {
            double start = std::max (now, lastLeavesMs);
            if (dinPollMs > 0 && now >= lastLeavesMs)
                start = std::ceil (now / dinPollMs) * dinPollMs;
            lastLeavesMs = start + kDinByteMs * (1.0 + dinSlowerPercent / 100.0);
            return lastLeavesMs;
        }

        // usb: frames on whole milliseconds; a byte written now goes in the next frame at the earliest.
        const double earliest = std::floor (now) + 1.0;
        if (usbFrameMs < earliest)
        {
            usbFrameMs = earliest;
            usbFrameEvents = 0;
            usbEventBytes = 0;
        }
        // A status byte other than F7 starts a USB-MIDI event of its own.
        if ((b & 0x80) != 0 && b != 0xF7)
            usbEventBytes = 0;
        if (usbEventBytes == 0)
        {
            if (usbFrameEvents == kUsbEventsPerFrame)
            {
                usbFrameMs += 1.0;
                usbFrameEvents = 0;
            }
            ++usbFrameEvents;
        }
        usbEventBytes = (b == 0xF7) ? 0 : (usbEventBytes + 1) % kUsbBytesPerEvent;
        return usbFrameMs;
    }

    // dump_midi: a piece goes into the buffer whole or not at all.
    bool writePiece (const uint8_t* bytes, size_t length)
    {
        const double now = nowMs();
        if (drain == Drain::instant)
        {
            for (size_t i = 0; i < length; ++i)
                keltoByteArrives (bytes[i], now);
            return true;
        }

        const size_t fill = bufferFill (now);
        if (outputBufferSize - std::min (fill, outputBufferSize) < length)
            return false;
        for (size_t i = 0; i < length; ++i)
            outputBuffer.push_back ({ bytes[i], scheduleByte (bytes[i], now) });
        peakFill = std::max (peakFill, fill + length);
        drained.notify_all();
        return true;
    }

    // An event for a port of a device's client: the Kelto's first cable, its
    // second (out of its MIDI jack), or the second Kelto.
    void deviceReceives (Address dest, const snd_seq_event_t& ev, const Bytes& data)
    {
        if (dest.client == keltoClient && keltoClient >= 0)
        {
            if (dest.port == 0)
                keltoReceives (ev, data);
            else
                ++cable2Events;
        }
        else if (dest.client == kelto2Client && kelto2Client >= 0)
        {
            kelto2Receives (ev, data);
        }
    }

    // The second Kelto takes each System Exclusive message whole as its events come.
    void kelto2Receives (const snd_seq_event_t& ev, const Bytes& data)
    {
        if (ev.type != SND_SEQ_EVENT_SYSEX)
            return;
        for (auto b : data)
        {
            if (b == 0xF0)
                kelto2In.clear();
            kelto2In.push_back (b);
            if (b == 0xF7 && ! kelto2In.empty() && kelto2In.front() == 0xF0)
            {
                ++sysexAtKelto2;
                const double now = nowMs();
                if (kelto2In.size() >= 5 && kelto2In[1] == 0x7D && kelto2In[2] == 0x00 && kelto2In[3] == 0x7F)
                {
                    if (kelto::device::PatchMemory::handlesKind (kelto2In[4]))
                        patches2.receive (kelto2In);
                    else if (kelto::device::VoiceCardReceiver::handlesKind (kelto2In[4]))
                        voiceCard2.receive (kelto2In.data(), (int) kelto2In.size(), now, now);
                }
                kelto2In.clear();
            }
        }
        markDirty();
    }

    // The kernel's sequencer-to-rawmidi side (seq_midi.c, event_process_midi).
    void keltoReceives (const snd_seq_event_t& ev, const Bytes& data)
    {
        if (ev.type != SND_SEQ_EVENT_SYSEX)
        {
            ++otherEventsAtKelto;
            unsigned char msg[10];
            const long n = snd_midi_event_decode (nullptr, msg, sizeof (msg), &ev);
            if (n > 0 && ! writePiece (msg, (size_t) n))
                overrun ((long long) n);
            return;
        }

        for (size_t at = 0; at < data.size(); at += kDumpPiece)
        {
            const size_t n = std::min ((size_t) kDumpPiece, data.size() - at);
            if (! writePiece (data.data() + at, n))
            {
                overrun ((long long) (data.size() - at));
                return;
            }
        }
    }

    void overrun (long long bytesLost)
    {
        ++outputOverruns;
        outputBytesDropped += bytesLost;
        log ("seq_midi: MIDI output buffer overrun (%lld bytes lost)\n", bytesLost);
        markDirty();
    }

    // Bytes leave the buffer when their time comes, from a thread of the stand-in's own.
    void runDrain()
    {
        std::unique_lock<std::recursive_mutex> guard (lock);
        for (;;)
        {
            if (outputBuffer.empty())
            {
                drained.wait (guard);
                continue;
            }
            const double due = outputBuffer.front().leavesMs;
            const double now = nowMs();
            if (due > now)
            {
                drained.wait_for (guard, std::chrono::microseconds ((long long) ((due - now) * 1000.0) + 1));
                continue;
            }
            while (! outputBuffer.empty() && outputBuffer.front().leavesMs <= now)
            {
                const auto w = outputBuffer.front();
                outputBuffer.pop_front();
                keltoByteArrives (w.byte, w.leavesMs);
            }
        }
    }

    // The last writer to the Kelto's port leaving (its port deleted, its client
    // closed, or disconnected) makes the kernel drain the port's buffer before the
    // call returns: seq_midi.c's midisynth_unuse calls snd_rawmidi_drain_output,
    // which waits up to 10 s (rawmidi.c). Called without the lock held.
    void drainIfLastWriter (int client, int port)
    {
        int writers = 0;
        bool mine = false;
        {
            std::lock_guard<std::recursive_mutex> guard (lock);
            for (const auto& sub : subscriptions)
                if (sub.dest.client == keltoClient && keltoClient >= 0)
                {
                    ++writers;
                    mine = mine || (sub.sender.client == client && (port < 0 || sub.sender.port == port));
                }
        }
        if (! mine || writers != 1)
            return;
        const double until = nowMs() + 10000.0;
        while (nowMs() < until)
        {
            {
                std::lock_guard<std::recursive_mutex> guard (lock);
                if (outputBuffer.empty())
                    return;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    }

    void clearOutputBuffer()
    {
        outputBuffer.clear();
        usbFrameMs = -1;
        lastLeavesMs = 0;
    }

    // The Kelto's MIDI input: bytes as they arrive, System Exclusive gathered whole.
    void keltoByteArrives (uint8_t b, double t)
    {
        if (b >= 0xF8)
            return; // real-time bytes may come between any two
        if (b == 0xF0)
        {
            keltoIn.assign (1, b);
            keltoInFirstMs = t;
            return;
        }
        if (keltoIn.empty())
            return; // bytes outside a System Exclusive message
        if ((b & 0x80) != 0 && b != 0xF7)
        {
            keltoIn.clear(); // a status byte ends an unfinished System Exclusive
            return;
        }
        keltoIn.push_back (b);
        if (b == 0xF7)
        {
            receivedByKelto (keltoIn, keltoInFirstMs, t);
            keltoIn.clear();
        }
    }

    void receivedByKelto (const Bytes& message, double firstByteMs, double lastByteMs)
    {
        ++sysexAtKelto;
        markDirty();
        if (message.size() >= 5 && message[1] == 0x7D && message[2] == 0x00 && message[3] == 0x7F)
        {
            if (kelto::device::PatchMemory::handlesKind (message[4]))
                patches.receive (message);
            else if (kelto::device::VoiceCardReceiver::handlesKind (message[4]))
                voiceCard.receive (message.data(), (int) message.size(), firstByteMs, lastByteMs);
        }
    }

    //==========================================================================
    // The Kelto's own thread: timed answers, commands from the control file, the state file.
    void startThread()
    {
        if (threadStarted)
            return;
        threadStarted = true;
        std::thread ([this] { run(); }).detach();
        std::thread ([this] { runDrain(); }).detach();
        std::thread ([this] { runWireFromKelto(); }).detach();
        std::thread ([this] { runStateWriter(); }).detach();
    }

    void schedule (const Bytes& message, int delayMs, int which = 1)
    {
        std::lock_guard<std::mutex> guard (scheduleLock);
        pending.push ({ nowMs() + delayMs, sequence++, message, which });
        wake.notify_all();
    }

    void run()
    {
        for (;;)
        {
            std::vector<std::pair<Bytes, int>> due;
            {
                // Each message at its time: a real Kelto sends its dumps one by one,
                // never a late batch at once.
                std::unique_lock<std::mutex> guard (scheduleLock);
                const double nextMs = pending.empty() ? nowMs() + 10.0 : std::min (pending.top().at, nowMs() + 10.0);
                wake.wait_for (guard, std::chrono::microseconds ((long long) (std::max (0.0, nextMs - nowMs()) * 1000.0)));
                const double now = nowMs();
                while (! pending.empty() && pending.top().at <= now)
                {
                    due.push_back ({ pending.top().message, pending.top().which });
                    pending.pop();
                }
            }
            for (const auto& [m, which] : due)
                sendFromKelto (m, which);

            readControlFile();
        }
    }

    // The state file on a thread of its own: writing it takes time the Kelto's
    // messages must not wait for.
    void runStateWriter()
    {
        for (;;)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
            if (dirty.exchange (false))
                writeState();
        }
    }

    void readControlFile()
    {
        const char* path = std::getenv ("KELTO_ALSA_STANDIN_CONTROL");
        if (path == nullptr || *path == 0)
            return;
        FILE* f = std::fopen (path, "r");
        if (f == nullptr)
            return;
        char line[128];
        std::vector<std::string> commands;
        while (std::fgets (line, sizeof (line), f) != nullptr)
        {
            std::string command (line);
            while (! command.empty() && (command.back() == '\n' || command.back() == '\r' || command.back() == ' '))
                command.pop_back();
            if (! command.empty())
                commands.push_back (command);
        }
        std::fclose (f);
        // A writer replaces the file whole (write elsewhere, then rename), so what
        // was read is a complete set of commands; an empty read is left alone.
        if (commands.empty())
            return;
        std::remove (path);

        std::lock_guard<std::recursive_mutex> guard (lock);
        for (const auto& c : commands)
        {
            log ("control: %s\n", c.c_str());
            if (c == "unplug")
                unplugKelto();
            else if (c == "replug")
            {
                unplugKelto();
                plugKelto (freeCard (keltoCard + 1));
            }
            else if (c.rfind ("dump ", 0) == 0 || c.rfind ("dump2 ", 0) == 0)
            {
                int bank = -1, slot = -1;
                const bool second = c[4] == '2';
                if (std::sscanf (c.c_str() + (second ? 6 : 5), "%d %d", &bank, &slot) == 2)
                    (second ? patches2 : patches).sendUnsolicitedDump (bank, slot);
                else
                    ++unknownCommands;
            }
            else if (c == "plug")
                plugKelto (keltoCard);
            else if (c.rfind ("plug ", 0) == 0)
                plugKelto (std::atoi (c.c_str() + 5));
            else
                ++unknownCommands;
            ++commandsDone;
        }
        markDirty();
    }

    void markDirty() { dirty = true; }

    void writeState()
    {
        const char* path = std::getenv ("KELTO_ALSA_STANDIN_STATE");
        if (path == nullptr || *path == 0)
            return;
        std::lock_guard<std::mutex> writing (stateFileLock);

        std::string s;
        auto line = [&s] (const std::string& key, const std::string& value) { s += key + "=" + value + "\n"; };
        auto num = [&line] (const std::string& key, double v) {
            char text[32];
            std::snprintf (text, sizeof (text), "%.1f", v);
            line (key, text);
        };
        auto hex = [] (const Bytes& bytes) {
            static const char digits[] = "0123456789ABCDEF";
            std::string h;
            for (auto b : bytes)
            {
                h += digits[b >> 4];
                h += digits[b & 15];
            }
            return h;
        };

        {
            std::lock_guard<std::recursive_mutex> guard (lock);
            line ("kelto_client", std::to_string (keltoClient));
            line ("commands_done", std::to_string (commandsDone));
            line ("unknown_commands", std::to_string (unknownCommands));

            int programs = 0, outputsOpen = 0, inputsOpen = 0, outputsToKelto = 0, inputsFromKelto = 0;
            for (const auto& c : clients)
                if (c.second.handle != nullptr)
                {
                    ++programs;
                    for (const auto& p : c.second.ports)
                    {
                        outputsOpen += (p.second.caps & SND_SEQ_PORT_CAP_READ) ? 1 : 0;
                        inputsOpen += (p.second.caps & SND_SEQ_PORT_CAP_WRITE) ? 1 : 0;
                    }
                }
            for (const auto& sub : subscriptions)
            {
                outputsToKelto += sub.dest.client == keltoClient ? 1 : 0;
                inputsFromKelto += sub.sender.client == keltoClient ? 1 : 0;
            }
            line ("program_clients", std::to_string (programs));
            line ("program_clients_closed", std::to_string (closedClients));
            line ("outputs_opened", std::to_string (outputsOpened));
            line ("outputs_closed", std::to_string (outputsClosed));
            line ("outputs_open", std::to_string (outputsOpen));
            line ("outputs_to_kelto", std::to_string (outputsToKelto));
            line ("output_connections_refused", std::to_string (outputConnectionsRefused));
            line ("input_connections_refused", std::to_string (inputConnectionsRefused));
            line ("inputs_opened", std::to_string (inputsOpened));
            line ("inputs_closed", std::to_string (inputsClosed));
            line ("inputs_open", std::to_string (inputsOpen));
            line ("inputs_from_kelto", std::to_string (inputsFromKelto));
            line ("messages_from_kelto", std::to_string (messagesFromKelto));
            line ("events_to_readers", std::to_string (eventsToReaders));
            line ("largest_event_to_readers", std::to_string (largestEventToReaders));
            line ("sysex_at_kelto", std::to_string (sysexAtKelto));
            line ("other_events_at_kelto", std::to_string (otherEventsAtKelto));
            line ("output_drain", drain == Drain::usb ? "usb" : drain == Drain::din ? "din" : "instant");
            line ("output_buffer_size", std::to_string (outputBufferSize));
            line ("output_din_slower_percent", std::to_string ((int) dinSlowerPercent));
            line ("output_din_poll_ms", std::to_string ((int) dinPollMs));
            line ("output_overruns", std::to_string (outputOverruns));
            line ("output_bytes_dropped", std::to_string (outputBytesDropped));
            line ("output_peak_fill", std::to_string (peakFill));
            line ("input_events_lost", std::to_string (inputEventsLost));
            line ("input_overflows_reported", std::to_string (inputOverflowsReported));
            line ("input_events_cleared", std::to_string (inputEventsCleared));
            line ("input_events_read", std::to_string (inputEventsRead));
        }

        {
            std::lock_guard<std::recursive_mutex> guard (lock);
            line ("cable2_events", std::to_string (cable2Events));
            line ("kelto2_client", std::to_string (kelto2Client));
            line ("kelto2_messages_from_kelto", std::to_string (messagesFromKelto2));
            line ("kelto2_sysex_at_kelto", std::to_string (sysexAtKelto2));
        }
        // A Kelto's memory: its counters and each place's name and dump.
        const auto memory = [&] (const std::string& prefix, const kelto::device::PatchMemory& model)
        {
            line (prefix + "patch_requests_answered", std::to_string (model.getRequestsAnswered()));
            line (prefix + "patch_dumps_sent", std::to_string (model.getDumpsSent()));
            line (prefix + "patch_dumps_stored", std::to_string (model.getDumpsStored()));
            for (int bank = 0; bank < kelto::device::PatchMemory::kBanks; ++bank)
                for (int slot = 0; slot < kelto::device::PatchMemory::kSlots; ++slot)
                {
                    char key[32];
                    std::snprintf (key, sizeof (key), "patch_%c%02d", 'A' + bank, slot);
                    line (prefix + key + "_name", model.getName (bank, slot));
                    line (prefix + key + "_dump", hex (model.getDump (bank, slot)));
                }
        };
        if (kelto2Client >= 0)
        {
            memory ("kelto2_", patches2);
            const auto vc2 = voiceCard2.getLastStream();
            line ("kelto2_vc_begun", vc2.begun ? "1" : "0");
            line ("kelto2_vc_blocks", std::to_string (vc2.blocks));
        }
        memory ({}, patches);
        const auto rejected = patches.getRejected();
        line ("patch_rejected", std::to_string (rejected.size()));
        for (const auto& r : rejected)
            line ("patch_reject", r);

        const auto vc = voiceCard.getLastStream();
        line ("vc_begun", vc.begun ? "1" : "0");
        line ("vc_ended", vc.ended ? "1" : "0");
        line ("vc_messages", std::to_string (vc.messages));
        line ("vc_blocks", std::to_string (vc.blocks));
        line ("vc_block_size", std::to_string (vc.blockSize));
        line ("vc_gaps", std::to_string (vc.gaps));
        num ("vc_min_gap_ms", vc.minGapMs);
        num ("vc_max_gap_ms", vc.maxGapMs);
        num ("vc_total_ms", vc.totalMs); // first byte of the first message to last byte of the last, at the Kelto
        line ("vc_violations", std::to_string (vc.violations.size()));
        for (const auto& v : vc.violations)
            line ("vc_violation", v);
        line ("vc_image", hex (vc.image));

        const std::string temp = std::string (path) + ".tmp";
        if (FILE* f = std::fopen (temp.c_str(), "w"))
        {
            std::fwrite (s.data(), 1, s.size(), f);
            std::fclose (f);
            std::rename (temp.c_str(), path);
        }
    }

    //==========================================================================
    kelto::device::PatchMemory patches { [this] (const Bytes& m, int delayMs) { schedule (m, delayMs); } };
    // The end message's second F7 is no event through the sequencer (see the encoder above).
    kelto::device::VoiceCardReceiver voiceCard { kelto::device::VoiceCardReceiver::EndMessage::secondF7MayBeLost };
    // The second Kelto, when there is one (KELTO_ALSA_STANDIN_SECOND_KELTO).
    int kelto2Client = -1;
    kelto::device::PatchMemory patches2 { [this] (const Bytes& m, int delayMs) { schedule (m, delayMs, 2); } };
    kelto::device::VoiceCardReceiver voiceCard2 { kelto::device::VoiceCardReceiver::EndMessage::secondF7MayBeLost };
    Bytes kelto2In;
    int messagesFromKelto2 = 0, sysexAtKelto2 = 0;
    bool secondCable = false;
    int cable2Events = 0; // events written to the Kelto's second cable
    Bytes keltoIn;
    double keltoInFirstMs = 0;
    int inputEventsLost = 0, inputOverflowsReported = 0, inputEventsCleared = 0, inputEventsRead = 0;
    int readerDelayMs = 0;

    int outputsOpened = 0, outputsClosed = 0, inputsOpened = 0, inputsClosed = 0, closedClients = 0;
    int inputConnectionsRefused = 0;
    int outputConnectionsRefused = 0, messagesFromKelto = 0, eventsToReaders = 0, largestEventToReaders = 0;
    int sysexAtKelto = 0, otherEventsAtKelto = 0, commandsDone = 0, unknownCommands = 0;

private:
    Sequencer()
    {
        // As seq_midi.c sets up its parser for a rawmidi device.
        for (auto& wire : wires)
        {
            wire.encoder.bufsize = 256;
            wire.encoder.buf.resize (256);
        }

        clients[0].name = "System";
        clients[0].ports[0] = { "Timer", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_READ, 0 };
        clients[0].ports[1] = { "Announce", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, 0 };

        const unsigned both = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_READ
                              | SND_SEQ_PORT_CAP_SUBS_WRITE;
        clients[14].name = "Midi Through";
        clients[14].ports[0] = { "Midi Through Port-0", both, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SOFTWARE };
        clients[16].name = "USB MIDI Interface";
        clients[16].ports[0] = { "USB MIDI Interface MIDI 1", both, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE };
        clients[128].name = "KELTO Editor";
        clients[128].ports[0] = { "KELTO Editor Out", both, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION };

        outputFails = envSet ("KELTO_ALSA_STANDIN_OUTPUT_FAILS");
        inputFails = envSet ("KELTO_ALSA_STANDIN_INPUT_FAILS");
        if (const char* d = std::getenv ("KELTO_ALSA_STANDIN_DRAIN"))
            drain = std::strcmp (d, "din") == 0 ? Drain::din : std::strcmp (d, "instant") == 0 ? Drain::instant : Drain::usb;
        if (const char* b = std::getenv ("KELTO_ALSA_STANDIN_OUTPUT_BUFFER"); b != nullptr && std::atol (b) > 0)
            outputBufferSize = (size_t) std::atol (b);
        if (const char* p = std::getenv ("KELTO_ALSA_STANDIN_DIN_SLOWER_PERCENT"); p != nullptr)
            dinSlowerPercent = std::max (0, std::atoi (p));
        if (const char* p = std::getenv ("KELTO_ALSA_STANDIN_DIN_POLL_MS"); p != nullptr)
            dinPollMs = std::max (0, std::atoi (p));
        if (const char* r = std::getenv ("KELTO_ALSA_STANDIN_READER_DELAY_MS"); r != nullptr)
            readerDelayMs = std::max (0, std::atoi (r));
        secondCable = envSet ("KELTO_ALSA_STANDIN_SECOND_CABLE");
        if (envSet ("KELTO_ALSA_STANDIN_SECOND_KELTO"))
            plugSecondKelto (2);
        if (! envSet ("KELTO_ALSA_STANDIN_UNPLUGGED"))
            plugKelto (envSet ("KELTO_ALSA_STANDIN_REPLUGGED") ? freeCard (2) : 1);
        else
            keltoCard = 1;
        dirty = true;
    }

    struct Scheduled
    {
        double at;
        long long order;
        Bytes message;
        int which = 1; // the Kelto that sends it
        bool operator< (const Scheduled& o) const { return at != o.at ? at > o.at : order > o.order; }
    };

    std::mutex scheduleLock, stateFileLock;
    std::condition_variable wake;
    std::priority_queue<Scheduled> pending;
    long long sequence = 0;
    bool threadStarted = false;
    std::atomic<bool> dirty { false };
};

void log (const char* format, ...)
{
    static const bool enabled = envSet ("KELTO_ALSA_STANDIN_LOG");
    if (! enabled)
        return;
    va_list args;
    va_start (args, format);
    std::fprintf (stderr, "[alsa stand-in] ");
    std::vfprintf (stderr, format, args);
    va_end (args);
}
} // namespace

//==============================================================================
// The calls.
int snd_seq_open (snd_seq_t** handle, const char* name, int streams, int mode)
{
    log ("snd_seq_open %s %d %d\n", name != nullptr ? name : "(null)", streams, mode);
    if (handle == nullptr)
        return -EINVAL;
    *handle = nullptr;
    if (name == nullptr || (std::strcmp (name, "default") != 0 && std::strcmp (name, "hw") != 0))
        return -ENOENT;

    auto* seq = new _snd_seq();
    if (::pipe2 (seq->pipe, O_NONBLOCK | O_CLOEXEC) != 0)
    {
        delete seq;
        return -errno;
    }
    seq->nonblock = (mode & SND_SEQ_NONBLOCK) != 0;
    Sequencer::get().openClient (seq);
    *handle = seq;
    return 0;
}

int snd_seq_close (snd_seq_t* seq)
{
    log ("snd_seq_close\n");
    if (seq == nullptr)
        return -EINVAL;
    Sequencer::get().drainIfLastWriter (seq->client, -1);
    Sequencer::get().closeClient (seq);
    // The program may be about to exit: the state it leaves is written at once.
    Sequencer::get().writeState();
    ::close (seq->pipe[0]);
    ::close (seq->pipe[1]);
    delete seq;
    return 0;
}

const char* snd_seq_name (snd_seq_t*) { return "default"; }
snd_seq_type_t snd_seq_type (snd_seq_t*) { return SND_SEQ_TYPE_HW; }

int snd_seq_nonblock (snd_seq_t* seq, int nonblock)
{
    seq->nonblock = nonblock != 0;
    return 0;
}

int snd_seq_client_id (snd_seq_t* seq) { return seq->client; }

int snd_seq_set_client_name (snd_seq_t* seq, const char* name)
{
    auto& s = Sequencer::get();
    std::lock_guard<std::recursive_mutex> guard (s.lock);
    s.clients[seq->client].name = name != nullptr ? name : "";
    s.markDirty();
    return 0;
}

int snd_seq_create_simple_port (snd_seq_t* seq, const char* name, unsigned int caps, unsigned int type)
{
    const int port = Sequencer::get().createPort (seq, name, caps, type);
    log ("snd_seq_create_simple_port %s caps %x -> %d:%d\n", name, caps, seq->client, port);
    return port;
}

int snd_seq_delete_simple_port (snd_seq_t* seq, int port)
{
    log ("snd_seq_delete_simple_port %d:%d\n", seq->client, port);
    Sequencer::get().drainIfLastWriter (seq->client, port);
    return Sequencer::get().deletePort (seq->client, port);
}

int snd_seq_delete_port (snd_seq_t* seq, int port) { return snd_seq_delete_simple_port (seq, port); }

int snd_seq_connect_from (snd_seq_t* seq, int myPort, int srcClient, int srcPort)
{
    const int result = Sequencer::get().subscribe ({ srcClient, srcPort }, { seq->client, myPort }, false);
    log ("snd_seq_connect_from %d:%d <- %d:%d = %d\n", seq->client, myPort, srcClient, srcPort, result);
    return result;
}

int snd_seq_connect_to (snd_seq_t* seq, int myPort, int destClient, int destPort)
{
    const int result = Sequencer::get().subscribe ({ seq->client, myPort }, { destClient, destPort }, true);
    log ("snd_seq_connect_to %d:%d -> %d:%d = %d\n", seq->client, myPort, destClient, destPort, result);
    return result;
}

int snd_seq_disconnect_from (snd_seq_t* seq, int myPort, int srcClient, int srcPort)
{
    auto& s = Sequencer::get();
    std::lock_guard<std::recursive_mutex> guard (s.lock);
    const Address sender { srcClient, srcPort }, dest { seq->client, myPort };
    const auto before = s.subscriptions.size();
    s.subscriptions.erase (std::remove_if (s.subscriptions.begin(), s.subscriptions.end(),
                                           [&] (const Subscription& x) { return x.sender == sender && x.dest == dest; }),
                           s.subscriptions.end());
    s.markDirty();
    return before == s.subscriptions.size() ? -ENOENT : 0;
}

int snd_seq_disconnect_to (snd_seq_t* seq, int myPort, int destClient, int destPort)
{
    auto& s = Sequencer::get();
    if (destClient == s.keltoClient)
        s.drainIfLastWriter (seq->client, myPort);
    std::lock_guard<std::recursive_mutex> guard (s.lock);
    const Address sender { seq->client, myPort }, dest { destClient, destPort };
    const auto before = s.subscriptions.size();
    s.subscriptions.erase (std::remove_if (s.subscriptions.begin(), s.subscriptions.end(),
                                           [&] (const Subscription& x) { return x.sender == sender && x.dest == dest; }),
                           s.subscriptions.end());
    s.markDirty();
    return before == s.subscriptions.size() ? -ENOENT : 0;
}

int snd_seq_event_output_direct (snd_seq_t* seq, snd_seq_event_t* ev)
{
    if (seq == nullptr || ev == nullptr)
        return -EINVAL;

    // As the kernel's write(): an event of type NONE is skipped without a word.
    if (ev->type == SND_SEQ_EVENT_NONE)
        return (int) sizeof (snd_seq_event_t);

    Bytes data;
    if ((ev->flags & SND_SEQ_EVENT_LENGTH_MASK) == SND_SEQ_EVENT_LENGTH_VARIABLE)
    {
        const auto* p = static_cast<const unsigned char*> (ev->data.ext.ptr);
        data.assign (p, p + ev->data.ext.len);
    }

    auto& s = Sequencer::get();
    std::lock_guard<std::recursive_mutex> guard (s.lock);
    if (s.findPort ({ seq->client, ev->source.port }) == nullptr)
        return -EINVAL;

    snd_seq_event_t copy = *ev;
    copy.source.client = (unsigned char) seq->client;
    if (ev->dest.client == SND_SEQ_ADDRESS_SUBSCRIBERS)
        s.deliverToSubscribers ({ seq->client, ev->source.port }, copy, data);
    else
        s.deviceReceives ({ ev->dest.client, ev->dest.port }, copy, data);
    s.markDirty();
    return (int) (sizeof (snd_seq_event_t) + data.size());
}

int snd_seq_poll_descriptors_count (snd_seq_t*, short events) { return (events & POLLIN) != 0 ? 1 : 0; }

int snd_seq_poll_descriptors (snd_seq_t* seq, struct pollfd* pfds, unsigned int space, short events)
{
    if (space < 1 || (events & POLLIN) == 0)
        return 0;
    pfds[0].fd = seq->pipe[0];
    pfds[0].events = POLLIN;
    pfds[0].revents = 0;
    return 1;
}

int snd_seq_event_input (snd_seq_t* seq, snd_seq_event_t** ev)
{
    auto& s = Sequencer::get();
    std::unique_lock<std::recursive_mutex> guard (s.lock);
    *ev = nullptr;
    if (seq->buffer.empty())
        if (const int err = s.readIntoBuffer (*seq); err < 0)
            return err;

    seq->current = std::move (seq->buffer.front());
    seq->buffer.pop_front();
    seq->bufferCells -= Sequencer::cellsFor (seq->current);

    if ((seq->current.event.flags & SND_SEQ_EVENT_LENGTH_MASK) == SND_SEQ_EVENT_LENGTH_VARIABLE)
    {
        seq->current.event.data.ext.ptr = seq->current.data.data();
        seq->current.event.data.ext.len = (unsigned int) seq->current.data.size();
    }
    *ev = &seq->current.event;
    ++s.inputEventsRead;
    s.markDirty();

    // A reader held up: meanwhile the Kelto goes on sending into the FIFO.
    const int delayMs = s.readerDelayMs;
    guard.unlock();
    if (delayMs > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (delayMs));
    return 1; // as alsa-lib's snd_seq_event_retrieve_buffer
}

// alsa-lib: the cells in its own input buffer, after a read of the FIFO if asked for and empty.
int snd_seq_event_input_pending (snd_seq_t* seq, int fetchSequencer)
{
    auto& s = Sequencer::get();
    std::lock_guard<std::recursive_mutex> guard (s.lock);
    if (seq->buffer.empty() && fetchSequencer != 0)
        if (const int err = s.readIntoBuffer (*seq); err < 0 && err != -EAGAIN)
            return err;
    return seq->bufferCells;
}

int snd_seq_free_event (snd_seq_event_t*) { return 0; }

int snd_seq_drop_input (snd_seq_t* seq)
{
    auto& s = Sequencer::get();
    std::lock_guard<std::recursive_mutex> guard (s.lock);
    s.dropFifo (*seq);
    seq->buffer.clear();
    seq->bufferCells = 0;
    return 0;
}

//==============================================================================
size_t snd_seq_system_info_sizeof() { return sizeof (snd_seq_system_info_t); }

int snd_seq_system_info (snd_seq_t*, snd_seq_system_info_t* info)
{
    auto& s = Sequencer::get();
    std::lock_guard<std::recursive_mutex> guard (s.lock);
    info->queues = 32;
    info->clients = 192;
    info->ports = 254;
    info->channels = 256;
    info->curClients = (int) s.clients.size();
    info->curQueues = 0;
    return 0;
}

int snd_seq_system_info_get_cur_clients (const snd_seq_system_info_t* info) { return info->curClients; }
int snd_seq_system_info_get_clients (const snd_seq_system_info_t* info) { return info->clients; }
int snd_seq_system_info_get_ports (const snd_seq_system_info_t* info) { return info->ports; }

size_t snd_seq_client_info_sizeof() { return sizeof (snd_seq_client_info_t); }
int snd_seq_client_info_get_client (const snd_seq_client_info_t* info) { return info->client; }
int snd_seq_client_info_get_num_ports (const snd_seq_client_info_t* info) { return info->numPorts; }
const char* snd_seq_client_info_get_name (snd_seq_client_info_t* info) { return info->name; }
void snd_seq_client_info_set_client (snd_seq_client_info_t* info, int client) { info->client = client; }
snd_seq_client_type_t snd_seq_client_info_get_type (const snd_seq_client_info_t* info) { return (snd_seq_client_type_t) info->type; }
int snd_seq_client_info_get_pid (const snd_seq_client_info_t* info) { return info->pid; }

namespace
{
// As seq_clientmgr.c's get_client_info: a user client's pid is its owner's
// (pid_vnr (owner)), a kernel client's -1. The owner is what snd_seq_open took
// as get_pid (task_pid (current)): the pid of the task that opened it, which for
// a thread is the thread's own id (gettid), not the process's. The clients below
// 128 are the kernel's; "KELTO Editor" belongs to another program (here, the
// parent process, which is none of this one's threads).
void fillClientInfo (int id, const Client& c, snd_seq_client_info_t* info)
{
    info->client = id;
    info->numPorts = (int) c.ports.size();
    std::snprintf (info->name, sizeof (info->name), "%s", c.name.c_str());
    const bool user = id >= 128;
    info->type = user ? SND_SEQ_USER_CLIENT : SND_SEQ_KERNEL_CLIENT;
    info->pid = ! user ? -1 : c.handle != nullptr ? c.owner : (int) ::getppid();
}

void fillPortInfo (int client, int port, const Port& p, snd_seq_port_info_t* info)
{
    info->client = client;
    info->port = port;
    info->caps = p.caps;
    info->type = p.type;
    std::snprintf (info->name, sizeof (info->name), "%s", p.name.c_str());
}
} // namespace

// As the kernel: the next client after the one in info (a zeroed info starts after System).
int snd_seq_query_next_client (snd_seq_t*, snd_seq_client_info_t* info)
{
    auto& s = Sequencer::get();
    std::lock_guard<std::recursive_mutex> guard (s.lock);
    auto it = s.clients.upper_bound (std::max (info->client, -1));
    if (it == s.clients.end())
        return -ENOENT;
    fillClientInfo (it->first, it->second, info);
    return 0;
}

int snd_seq_get_any_client_info (snd_seq_t*, int client, snd_seq_client_info_t* info);
int snd_seq_get_client_info (snd_seq_t* seq, snd_seq_client_info_t* info)
{
    return snd_seq_get_any_client_info (seq, seq->client, info);
}

int snd_seq_get_any_client_info (snd_seq_t*, int client, snd_seq_client_info_t* info)
{
    auto& s = Sequencer::get();
    std::lock_guard<std::recursive_mutex> guard (s.lock);
    auto it = s.clients.find (client);
    if (it == s.clients.end())
        return -ENOENT;
    fillClientInfo (it->first, it->second, info);
    return 0;
}

size_t snd_seq_port_info_sizeof() { return sizeof (snd_seq_port_info_t); }
void snd_seq_port_info_set_client (snd_seq_port_info_t* info, int client) { info->client = client; }
void snd_seq_port_info_set_port (snd_seq_port_info_t* info, int port) { info->port = port; }
int snd_seq_port_info_get_client (const snd_seq_port_info_t* info) { return info->client; }
int snd_seq_port_info_get_port (const snd_seq_port_info_t* info) { return info->port; }
unsigned int snd_seq_port_info_get_capability (const snd_seq_port_info_t* info) { return info->caps; }
unsigned int snd_seq_port_info_get_type (const snd_seq_port_info_t* info) { return info->type; }
const char* snd_seq_port_info_get_name (const snd_seq_port_info_t* info) { return info->name; }

int snd_seq_query_next_port (snd_seq_t*, snd_seq_port_info_t* info)
{
    auto& s = Sequencer::get();
    std::lock_guard<std::recursive_mutex> guard (s.lock);
    auto c = s.clients.find (info->client);
    if (c == s.clients.end())
        return -ENOENT;
    auto p = c->second.ports.upper_bound (info->port);
    if (p == c->second.ports.end())
        return -ENOENT;
    fillPortInfo (c->first, p->first, p->second, info);
    return 0;
}

int snd_seq_get_any_port_info (snd_seq_t*, int client, int port, snd_seq_port_info_t* info)
{
    auto& s = Sequencer::get();
    std::lock_guard<std::recursive_mutex> guard (s.lock);
    const auto* p = s.findPort ({ client, port });
    if (p == nullptr)
        return -ENOENT;
    fillPortInfo (client, port, *p, info);
    return 0;
}

//==============================================================================
// Subscriptions, as the kernel answers for them. A connection the sequencer
// refused (KELTO_ALSA_STANDIN_OUTPUT_FAILS) was never made, so neither query finds it.
size_t snd_seq_port_subscribe_sizeof() { return sizeof (snd_seq_port_subscribe_t); }
void snd_seq_port_subscribe_set_sender (snd_seq_port_subscribe_t* info, const snd_seq_addr_t* addr) { info->sender = *addr; }
void snd_seq_port_subscribe_set_dest (snd_seq_port_subscribe_t* info, const snd_seq_addr_t* addr) { info->dest = *addr; }
const snd_seq_addr_t* snd_seq_port_subscribe_get_sender (const snd_seq_port_subscribe_t* info) { return &info->sender; }
const snd_seq_addr_t* snd_seq_port_subscribe_get_dest (const snd_seq_port_subscribe_t* info) { return &info->dest; }

// seq_clientmgr.c, snd_seq_ioctl_get_subscription: -EINVAL when the sender's
// client or port does not exist, -ENOENT when the sender port has no
// subscription to the destination (seq_ports.c, snd_seq_port_get_subscription).
int snd_seq_get_port_subscription (snd_seq_t*, snd_seq_port_subscribe_t* sub)
{
    auto& s = Sequencer::get();
    std::lock_guard<std::recursive_mutex> guard (s.lock);
    const Address sender { sub->sender.client, sub->sender.port }, dest { sub->dest.client, sub->dest.port };
    if (s.findPort (sender) == nullptr)
        return -EINVAL;
    for (const auto& x : s.subscriptions)
        if (x.sender == sender && x.dest == dest)
        {
            sub->queue = 0;
            sub->flags = 0;
            return 0;
        }
    return -ENOENT;
}

size_t snd_seq_query_subscribe_sizeof() { return sizeof (snd_seq_query_subscribe_t); }
void snd_seq_query_subscribe_set_root (snd_seq_query_subscribe_t* info, const snd_seq_addr_t* addr) { info->root = *addr; }
void snd_seq_query_subscribe_set_type (snd_seq_query_subscribe_t* info, snd_seq_query_subs_type_t type) { info->type = (int) type; }
void snd_seq_query_subscribe_set_index (snd_seq_query_subscribe_t* info, int index) { info->index = index; }
int snd_seq_query_subscribe_get_index (const snd_seq_query_subscribe_t* info) { return info->index; }
int snd_seq_query_subscribe_get_num_subs (const snd_seq_query_subscribe_t* info) { return info->numSubs; }
const snd_seq_addr_t* snd_seq_query_subscribe_get_addr (const snd_seq_query_subscribe_t* info) { return &info->addr; }
const snd_seq_addr_t* snd_seq_query_subscribe_get_root (const snd_seq_query_subscribe_t* info) { return &info->root; }

// seq_clientmgr.c, snd_seq_ioctl_query_subs: -ENXIO for a root port that does
// not exist or an unknown type; otherwise the number of subscriptions, and the
// index-th one's other end in the order they were made (seq_ports.c adds each
// at the tail of the port's list), or -ENOENT past the last.
int snd_seq_query_port_subscribers (snd_seq_t*, snd_seq_query_subscribe_t* subs)
{
    auto& s = Sequencer::get();
    std::lock_guard<std::recursive_mutex> guard (s.lock);
    const Address root { subs->root.client, subs->root.port };
    if (s.findPort (root) == nullptr)
        return -ENXIO;
    if (subs->type != SND_SEQ_QUERY_SUBS_READ && subs->type != SND_SEQ_QUERY_SUBS_WRITE)
        return -ENXIO;

    const bool read = subs->type == SND_SEQ_QUERY_SUBS_READ;
    std::vector<Address> others;
    for (const auto& x : s.subscriptions)
        if ((read ? x.sender : x.dest) == root)
            others.push_back (read ? x.dest : x.sender);

    subs->numSubs = (int) others.size();
    if (subs->index < 0 || subs->index >= (int) others.size())
        return -ENOENT;
    const auto& other = others[(size_t) subs->index];
    subs->addr = { (unsigned char) other.client, (unsigned char) other.port };
    return 0;
}

//==============================================================================
int snd_midi_event_new (size_t bufsize, snd_midi_event_t** rdev)
{
    auto* dev = new snd_midi_event();
    dev->bufsize = bufsize;
    dev->buf.resize (std::max<size_t> (bufsize, 3));
    *rdev = dev;
    return 0;
}

void snd_midi_event_free (snd_midi_event_t* dev) { delete dev; }

void snd_midi_event_reset_encode (snd_midi_event_t* dev) { resetEncode (dev); }
void snd_midi_event_reset_decode (snd_midi_event_t* dev) { dev->lastbyte = 0xFF; }
void snd_midi_event_init (snd_midi_event_t* dev)
{
    resetEncode (dev);
    dev->lastbyte = 0xFF;
}
int snd_midi_event_resize_buffer (snd_midi_event_t* dev, size_t bufsize)
{
    dev->bufsize = bufsize;
    dev->buf.assign (std::max<size_t> (bufsize, 3), 0);
    resetEncode (dev);
    return 0;
}
void snd_midi_event_no_status (snd_midi_event_t*, int) {}

int snd_midi_event_encode_byte (snd_midi_event_t* dev, int c, snd_seq_event_t* ev) { return encodeByte (dev, c, ev); }

long snd_midi_event_encode (snd_midi_event_t* dev, const unsigned char* buf, long count, snd_seq_event_t* ev)
{
    long result = 0;
    ev->type = SND_SEQ_EVENT_NONE;
    while (count-- > 0)
    {
        const int rc = encodeByte (dev, *buf++, ev);
        ++result;
        if (rc < 0)
            return rc;
        if (rc > 0)
            return result;
    }
    return result;
}

long snd_midi_event_decode (snd_midi_event_t*, unsigned char* buf, long count, const snd_seq_event_t* ev)
{
    if (ev->type == SND_SEQ_EVENT_NONE)
        return -ENOENT;

    if (ev->type == SND_SEQ_EVENT_SYSEX)
    {
        if ((ev->flags & SND_SEQ_EVENT_LENGTH_MASK) != SND_SEQ_EVENT_LENGTH_VARIABLE)
            return -EINVAL;
        if ((long) ev->data.ext.len > count)
            return -ENOMEM;
        std::memcpy (buf, ev->data.ext.ptr, ev->data.ext.len);
        return (long) ev->data.ext.len;
    }

    unsigned char bytes[3];
    long n = 0;
    const auto ch = (unsigned char) (ev->data.control.channel & 0x0F);
    switch (ev->type)
    {
        case SND_SEQ_EVENT_NOTEOFF: case SND_SEQ_EVENT_NOTEON: case SND_SEQ_EVENT_KEYPRESS:
        {
            const unsigned char status = ev->type == SND_SEQ_EVENT_NOTEOFF ? 0x80 : (ev->type == SND_SEQ_EVENT_NOTEON ? 0x90 : 0xA0);
            bytes[0] = (unsigned char) (status | (ev->data.note.channel & 0x0F));
            bytes[1] = ev->data.note.note & 0x7F;
            bytes[2] = ev->data.note.velocity & 0x7F;
            n = 3;
            break;
        }
        case SND_SEQ_EVENT_CONTROLLER:
            bytes[0] = (unsigned char) (0xB0 | ch); bytes[1] = (unsigned char) (ev->data.control.param & 0x7F);
            bytes[2] = (unsigned char) (ev->data.control.value & 0x7F); n = 3; break;
        case SND_SEQ_EVENT_PGMCHANGE:
            bytes[0] = (unsigned char) (0xC0 | ch); bytes[1] = (unsigned char) (ev->data.control.value & 0x7F); n = 2; break;
        case SND_SEQ_EVENT_CHANPRESS:
            bytes[0] = (unsigned char) (0xD0 | ch); bytes[1] = (unsigned char) (ev->data.control.value & 0x7F); n = 2; break;
        case SND_SEQ_EVENT_PITCHBEND:
        {
            const int v = ev->data.control.value + 8192;
            bytes[0] = (unsigned char) (0xE0 | ch); bytes[1] = (unsigned char) (v & 0x7F); bytes[2] = (unsigned char) ((v >> 7) & 0x7F);
            n = 3;
            break;
        }
        case SND_SEQ_EVENT_QFRAME: bytes[0] = 0xF1; bytes[1] = (unsigned char) (ev->data.control.value & 0x7F); n = 2; break;
        case SND_SEQ_EVENT_SONGPOS:
            bytes[0] = 0xF2; bytes[1] = (unsigned char) (ev->data.control.value & 0x7F);
            bytes[2] = (unsigned char) ((ev->data.control.value >> 7) & 0x7F); n = 3; break;
        case SND_SEQ_EVENT_SONGSEL: bytes[0] = 0xF3; bytes[1] = (unsigned char) (ev->data.control.value & 0x7F); n = 2; break;
        case SND_SEQ_EVENT_TUNE_REQUEST: bytes[0] = 0xF6; n = 1; break;
        case SND_SEQ_EVENT_CLOCK: bytes[0] = 0xF8; n = 1; break;
        case SND_SEQ_EVENT_TICK: bytes[0] = 0xF9; n = 1; break;
        case SND_SEQ_EVENT_START: bytes[0] = 0xFA; n = 1; break;
        case SND_SEQ_EVENT_CONTINUE: bytes[0] = 0xFB; n = 1; break;
        case SND_SEQ_EVENT_STOP: bytes[0] = 0xFC; n = 1; break;
        case SND_SEQ_EVENT_SENSING: bytes[0] = 0xFE; n = 1; break;
        case SND_SEQ_EVENT_RESET: bytes[0] = 0xFF; n = 1; break;
        default: return -ENOENT;
    }
    if (n > count)
        return -ENOMEM;
    std::memcpy (buf, bytes, (size_t) n);
    return n;
}
