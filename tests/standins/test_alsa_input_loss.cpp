// The MIDI input on Linux when the sequencer has lost events, on the ALSA
// stand-in (preloaded by CTest, every reader held 200 ms an event). A client of
// the test plays the device, so that the events and the loss come in exactly the
// order that once joined two dumps on the real kernel: the first event of one
// dump is read; while the reader holds it, more come than its input queue has
// room for, and its next read fails with -ENOSPC (what was queued is gone, the
// rest of that dump with it); the next event it reads is the last of a later dump.
#include "platform/RealSeams.h"
#include "StandinState.h"

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include <mutex>
#include <vector>

using kelto::test::envPath;
using kelto::test::readState;
using kelto::test::runUntil;
using kelto::test::StandinState;
using kelto::test::waitForState;
using Bytes = std::vector<uint8_t>;

namespace
{
// The kernel hands System Exclusive on in events of at most this many bytes.
constexpr size_t kEventBytes = 256;

// A System Exclusive message of a dump's length whose bytes say which it is.
Bytes message (uint8_t tag)
{
    Bytes m (295, tag);
    m[0] = 0xF0;
    m[1] = 0x7D;
    m[2] = 0x00;
    m[3] = 0x7F;
    m.back() = 0xF7;
    return m;
}

// A port of the test's own that the program can read from, sending System
// Exclusive in events as the kernel's parser makes them.
struct Device
{
    static constexpr const char* name = "Loss Test Out";

    Device()
    {
        EXPECT_EQ (snd_seq_open (&seq, "default", SND_SEQ_OPEN_OUTPUT, 0), 0);
        port = snd_seq_create_simple_port (seq, name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                           SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    }

    ~Device() { snd_seq_close (seq); }

    // Bytes [from, to) of the message, as one event to the port's readers.
    void send (const Bytes& m, size_t from, size_t to)
    {
        snd_seq_event_t ev;
        snd_seq_ev_clear (&ev);
        snd_seq_ev_set_source (&ev, port);
        snd_seq_ev_set_subs (&ev);
        snd_seq_ev_set_direct (&ev);
        snd_seq_ev_set_sysex (&ev, (unsigned) (to - from), const_cast<uint8_t*> (m.data() + from));
        ASSERT_GT (snd_seq_event_output_direct (seq, &ev), 0);
    }

    void sendWhole (const Bytes& m)
    {
        send (m, 0, kEventBytes);
        send (m, kEventBytes, m.size());
    }

    snd_seq_t* seq = nullptr;
    int port = -1;
};

struct Collector : juce::MidiInputCallback
{
    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& m) override
    {
        std::lock_guard<std::mutex> guard (lock);
        messages.emplace_back (m.getRawData(), m.getRawData() + m.getRawDataSize());
    }

    std::vector<Bytes> taken()
    {
        std::lock_guard<std::mutex> guard (lock);
        return messages;
    }

    std::mutex lock;
    std::vector<Bytes> messages;
};

// The loss between a's first event and b's last, then c whole; returns once c has come.
void playTheLoss (Device& device, Collector& collector, const Bytes& a, const Bytes& b, const Bytes& c)
{
    const auto before = readState();
    auto risen = [&before] (const char* key) {
        return [&before, key] (const StandinState& s) { return s.number (key) > before.number (key); };
    };

    device.send (a, 0, kEventBytes);
    ASSERT_TRUE (waitForState (risen ("input_events_read"))) << "the reader never took a's first event";
    // The reader holds that event: meanwhile 20 events of 256 bytes (11 cells
    // each) come to its queue of 200 cells.
    const auto filler = message (0x11);
    for (int i = 0; i < 20; ++i)
        device.send (filler, 0, kEventBytes);
    ASSERT_TRUE (waitForState (risen ("input_overflows_reported"))) << "no read failed with -ENOSPC";

    device.send (b, kEventBytes, b.size());
    device.sendWhole (c);
    ASSERT_TRUE (runUntil ([&] { const auto t = collector.taken(); return ! t.empty() && t.back() == c; }, 10000))
        << collector.taken().size() << " messages came, c not last";
}

bool readerHeldBack() { return ! envPath ("KELTO_ALSA_STANDIN_READER_DELAY_MS").empty(); }
} // namespace

// The program's input drops the message it was putting together when the
// sequencer reports the loss; b's end, arriving without its start, makes no
// message; c comes whole. Nothing else is delivered.
TEST (AlsaInputAfterLoss, ProgramsInputDropsTheMessageItWasGathering)
{
    if (! readerHeldBack())
        GTEST_SKIP() << "needs KELTO_ALSA_STANDIN_READER_DELAY_MS";

    Device device;
    kelto::RealMidiPorts ports;
    juce::String id;
    for (const auto& port : ports.listInputs())
        if (port.name == Device::name)
            id = port.id;
    ASSERT_TRUE (id.isNotEmpty());
    ports.enableInput (id);
    ASSERT_TRUE (ports.isInputEnabled (id));
    Collector collector;
    ports.addInputCallback (id, &collector);

    const auto a = message (0x01), b = message (0x02), c = message (0x03);
    playTheLoss (device, collector, a, b, c);
    EXPECT_EQ (collector.taken(), std::vector<Bytes> { c });
    ports.removeInputCallback (id, &collector);
}

// JUCE's own input, given the same events, goes on gathering across the loss
// and delivers the start of one message with b's end as a whole one: the fault
// the program's input is there to prevent, shown on the same stand-in.
TEST (AlsaInputAfterLoss, JucesInputJoinsTwoMessagesAcrossTheLoss)
{
    if (! readerHeldBack())
        GTEST_SKIP() << "needs KELTO_ALSA_STANDIN_READER_DELAY_MS";

    Device device;
    juce::String identifier;
    for (const auto& info : juce::MidiInput::getAvailableDevices())
        if (info.name == Device::name)
            identifier = info.identifier;
    Collector collector;
    auto input = juce::MidiInput::openDevice (identifier, &collector);
    ASSERT_NE (input, nullptr);
    input->start();

    const auto a = message (0x01), b = message (0x02), c = message (0x03);
    playTheLoss (device, collector, a, b, c);
    const auto taken = collector.taken();
    ASSERT_EQ (taken.size(), 2u);
    // A 295-byte message no one sent: a start that is not b's, and b's end.
    const auto& joined = taken[0];
    ASSERT_EQ (joined.size(), b.size());
    EXPECT_NE (Bytes (joined.begin(), joined.begin() + kEventBytes), Bytes (b.begin(), b.begin() + kEventBytes));
    EXPECT_EQ (Bytes (joined.begin() + kEventBytes, joined.end()), Bytes (b.begin() + kEventBytes, b.end()));
    input->stop();
}
