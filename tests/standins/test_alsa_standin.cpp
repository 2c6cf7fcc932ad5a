// The ALSA sequencer stand-in's own limits, driven through the same calls a
// program makes: the Kelto port's 4096-byte output buffer and how fast it
// drains, what an overrun loses, and the client's 200-cell input FIFO. The
// stand-in is compiled into this program, so its calls are the ones made here.
// Each drain runs as a test entry of its own (KELTO_ALSA_STANDIN_DRAIN); the
// state file (KELTO_ALSA_STANDIN_STATE) is where the results are read.
#include <alsa/asoundlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr int keltoClient = 20;

double nowMs() { return std::chrono::duration<double, std::milli> (Clock::now().time_since_epoch()).count(); }

std::string drainUnderTest()
{
    const char* d = std::getenv ("KELTO_ALSA_STANDIN_DRAIN");
    return d != nullptr && *d != 0 ? d : "usb";
}

std::map<std::string, std::string> readState()
{
    std::map<std::string, std::string> state;
    const char* path = std::getenv ("KELTO_ALSA_STANDIN_STATE");
    if (path == nullptr)
        return state;
    std::ifstream in (path);
    std::string line;
    while (std::getline (in, line))
        if (const auto eq = line.find ('='); eq != std::string::npos && state.count (line.substr (0, eq)) == 0)
            state[line.substr (0, eq)] = line.substr (eq + 1);
    return state;
}

double number (const std::map<std::string, std::string>& state, const std::string& key)
{
    const auto it = state.find (key);
    return it == state.end() ? -1.0 : std::atof (it->second.c_str());
}

// Waits (up to 20 s) until the state file says what is asked.
template <typename Condition>
std::map<std::string, std::string> waitForState (Condition condition)
{
    for (int i = 0; i < 2000; ++i)
    {
        auto state = readState();
        if (condition (state))
            return state;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return readState();
}

// A program's client with one port connected to the Kelto both ways, as JUCE opens them.
struct Program
{
    snd_seq_t* seq = nullptr;
    int port = -1;

    Program()
    {
        EXPECT_EQ (snd_seq_open (&seq, "default", SND_SEQ_OPEN_DUPLEX, 0), 0);
        snd_seq_nonblock (seq, SND_SEQ_NONBLOCK);
        port = snd_seq_create_simple_port (seq, "test", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE
                                                            | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                           SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        EXPECT_EQ (snd_seq_connect_to (seq, port, keltoClient, 0), 0);
        EXPECT_EQ (snd_seq_connect_from (seq, port, keltoClient, 0), 0);
    }

    ~Program() { snd_seq_close (seq); }

    // One System Exclusive message as one direct event, as JUCE's sendMessageNow writes it.
    int send (const Bytes& message)
    {
        snd_seq_event_t ev;
        snd_seq_ev_clear (&ev);
        snd_seq_ev_set_source (&ev, port);
        snd_seq_ev_set_subs (&ev);
        snd_seq_ev_set_direct (&ev);
        snd_seq_ev_set_sysex (&ev, (unsigned) message.size(), const_cast<unsigned char*> (message.data()));
        return snd_seq_event_output_direct (seq, &ev);
    }
};

// A voice-card message the Kelto's receiver counts (kind 0x7C begins, 0x7E carries data),
// `length` bytes long; what is inside does not matter to the gaps.
Bytes voiceCardMessage (unsigned char kind, size_t length)
{
    Bytes m (length, 0x01);
    m[0] = 0xF0;
    m[1] = 0x7D;
    m[2] = 0x00;
    m[3] = 0x7F;
    m[4] = kind;
    m[5] = 0x00;
    m.back() = 0xF7;
    return m;
}

// A count from the state, 0 before the state file's first writing.
double counter (const std::map<std::string, std::string>& state, const std::string& key)
{
    return std::max (0.0, number (state, key));
}

int sysexAtKelto() { return (int) counter (readState(), "sysex_at_kelto"); }
} // namespace

// The pause a program counts from the return of its send is not the pause the
// Kelto sees: the gap at the Kelto runs from the last byte of one message
// leaving the buffer to the first byte of the next, so it is shorter by the
// first message's time on the wire (usb: 4000 bytes in 1334 USB-MIDI events,
// 16 a frame, 84 frames), or gone altogether when the wire is slower than the
// pause (din: 4000 bytes take 1280 ms; the next message queues behind them).
TEST (AlsaStandinOutput, GapsAtTheKeltoRunFromLastByteToFirstByte)
{
    Program program;
    const auto drain = drainUnderTest();

    ASSERT_GT (program.send (voiceCardMessage (0x7C, 7)), 0);
    std::this_thread::sleep_for (std::chrono::milliseconds (700));
    // Each write happens somewhere between the clock readings around it.
    const double t1 = nowMs();
    ASSERT_GT (program.send (voiceCardMessage (0x7E, 4000)), 0);
    const double returned = nowMs();
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    const double t2 = nowMs();
    ASSERT_GT (program.send (voiceCardMessage (0x7E, 7)), 0);
    const double t2After = nowMs();

    const auto state = waitForState ([] (auto& s) { return number (s, "vc_messages") >= 3; });
    ASSERT_EQ (number (state, "vc_messages"), 3);
    ASSERT_EQ (number (state, "vc_gaps"), 2);
    EXPECT_EQ (number (state, "output_overruns"), 0);
    const double minGap = number (state, "vc_min_gap_ms");

    if (drain == "usb")
    {
        // Frames on whole milliseconds: written at n1, the long message's last byte
        // leaves with frame floor (n1) + 84; written at n2, the short one's first byte
        // with frame floor (n2) + 1. The gap, floor (n2) - floor (n1) - 83, lies
        // within 1 ms either side of n2 - n1 - 83.
        EXPECT_GE (minGap, (t2 - returned) - 84.0) << "sent " << (t2 - t1) << " ms apart";
        EXPECT_LE (minGap, (t2After - t1) - 82.0) << "sent " << (t2 - t1) << " ms apart";
        EXPECT_LT (minGap, 500.0);
    }
    else if (drain == "din")
    {
        EXPECT_LT (minGap, 1.0); // one byte's time: the second message waited behind the first
    }
    else
    {
        EXPECT_GE (minGap, t2 - returned - 0.1);
        EXPECT_LE (minGap, t2After - t1 + 0.1);
    }

    // The write returned before the Kelto had the 4000 bytes (except when instant):
    // their last one came at the second message's first byte less the gap, which
    // is no earlier than t2.
    if (drain != "instant")
    {
        EXPECT_GT (t2 - minGap, returned);
    }
}

// An event larger than the free space loses its tail: the 32-byte pieces that
// fit go on, the first that does not and everything after it are dropped, and
// the writer is told nothing. The Kelto gets an unfinished message, which it
// discards at the next F0.
TEST (AlsaStandinOutput, OverrunDropsTheRestOfTheEventSilently)
{
    if (drainUnderTest() == "instant")
        GTEST_SKIP() << "an instant drain never fills";

    Program program;
    const auto before = readState();
    const int overrunsBefore = (int) counter (before, "output_overruns");
    const double droppedBefore = counter (before, "output_bytes_dropped");
    const int atKeltoBefore = (int) counter (before, "sysex_at_kelto");

    const Bytes tooLong = voiceCardMessage (0x7E, 5000);
    EXPECT_EQ (program.send (tooLong), (int) (sizeof (snd_seq_event_t) + tooLong.size()));

    auto state = waitForState ([&] (auto& s) { return number (s, "output_overruns") > overrunsBefore; });
    EXPECT_EQ (number (state, "output_overruns"), overrunsBefore + 1);
    const double dropped = number (state, "output_bytes_dropped") - droppedBefore;
    // 4096 bytes fit in 128 pieces; each frame that passes while they are
    // written makes room for more (a slow writer, such as a sanitized build
    // on a busy machine, sees several), so what goes on is at least 128 whole
    // pieces and what is dropped is the rest, from a piece boundary on.
    const double wentOn = 5000 - dropped;
    EXPECT_GT (dropped, 0) << dropped;
    EXPECT_GE (wentOn, 128 * 32) << dropped;
    EXPECT_EQ (std::fmod (wentOn, 32.0), 0.0) << dropped;

    // A message that fits afterwards arrives whole.
    std::this_thread::sleep_for (std::chrono::milliseconds (drainUnderTest() == "din" ? 1500 : 150));
    ASSERT_GT (program.send (voiceCardMessage (0x7C, 7)), 0);
    state = waitForState ([&] (auto& s) { return number (s, "sysex_at_kelto") > atKeltoBefore; });
    EXPECT_EQ (number (state, "sysex_at_kelto"), atKeltoBefore + 1);
    EXPECT_EQ (number (state, "output_peak_fill") <= 4096, true);
}

// The buffer size is a switch; with it larger the same message goes whole.
TEST (AlsaStandinOutput, LargerBufferTakesTheLongMessage)
{
    const auto size = number (readState(), "output_buffer_size");
    if (size < 5000 || drainUnderTest() == "instant")
        GTEST_SKIP() << "needs KELTO_ALSA_STANDIN_OUTPUT_BUFFER of at least 5000";

    Program program;
    const int atKeltoBefore = sysexAtKelto();
    ASSERT_GT (program.send (voiceCardMessage (0x7E, 5000)), 0);
    const auto state = waitForState ([&] (auto& s) { return number (s, "sysex_at_kelto") > atKeltoBefore; });
    EXPECT_EQ (number (state, "output_overruns"), 0);
    EXPECT_EQ (number (state, "sysex_at_kelto"), atKeltoBefore + 1);
}

namespace
{
// Reads what is waiting: complete dumps (events ending with F7), and how often the read failed with -ENOSPC.
struct Reading
{
    int dumps = 0, enospc = 0;
};

void readAll (Program& program, Reading& r, double forMs)
{
    const double end = nowMs() + forMs;
    while (nowMs() < end)
    {
        snd_seq_event_t* ev = nullptr;
        const int result = snd_seq_event_input (program.seq, &ev);
        if (result == -ENOSPC)
            ++r.enospc;
        else if (result >= 0 && ev != nullptr && ev->type == SND_SEQ_EVENT_SYSEX && ev->data.ext.len > 0
                 && static_cast<const unsigned char*> (ev->data.ext.ptr)[ev->data.ext.len - 1] == 0xF7)
            ++r.dumps;
        else if (result == -EAGAIN)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

const Bytes requestAll { 0xF0, 0x7D, 0x00, 0x7F, 0x5F, 0x7F, 0xF7 };
} // namespace

Bytes requestOne (int slot) { return { 0xF0, 0x7D, 0x00, 0x7F, 0x50, (unsigned char) slot, 0xF7 }; }

// The FIFO's arithmetic, without a clock: a dump reaches a reader as two events,
// 256 bytes (1 + 10 cells) and 39 bytes (1 + 2 cells), so 14 dumps fill 196 of
// the 200 cells. A 15th loses its first event (11 cells do not fit) while its
// last (3 cells) still goes in, and the next read fails with -ENOSPC and finds
// the FIFO emptied: all fifteen are gone.
TEST (AlsaStandinInput, FifoOf200CellsHoldsFourteenDumps)
{
    if (std::getenv ("KELTO_ALSA_STANDIN_READER_DELAY_MS") != nullptr)
        GTEST_SKIP() << "the reader is held back in this run";

    Program program;
    auto requestAndWait = [&] (int count)
    {
        const auto before = readState();
        for (int slot = 0; slot < count; ++slot)
            ASSERT_GT (program.send (requestOne (slot)), 0);
        const double sent = counter (before, "messages_from_kelto") + count;
        waitForState ([&] (auto& s) { return number (s, "messages_from_kelto") >= sent; });
        ASSERT_EQ (number (readState(), "messages_from_kelto"), sent);
    };

    const double lostBefore = counter (readState(), "input_events_lost");
    requestAndWait (14);
    Reading r;
    readAll (program, r, 300);
    EXPECT_EQ (r.dumps, 14);
    EXPECT_EQ (r.enospc, 0);
    EXPECT_EQ (number (readState(), "input_events_lost"), lostBefore);

    requestAndWait (15);
    Reading after;
    readAll (program, after, 300);
    EXPECT_EQ (after.enospc, 1);
    EXPECT_EQ (after.dumps, 0);
    EXPECT_EQ (number (readState(), "input_events_lost"), lostBefore + 1);
}

// A dump comes off the Kelto's USB wire in packets of 48 bytes, one a frame (7
// for its 295 bytes), and each of its two events reaches the reader's FIFO when
// its last byte has come: the first (256 bytes, complete in the 6th packet) a
// frame before the last. So neither can be read before its bytes are in, and a
// reader waiting for the first finds it alone: a read can end between them.
TEST (AlsaStandinInput, EachEventOfADumpIsQueuedWhenItsBytesHaveCome)
{
    if (std::getenv ("KELTO_ALSA_STANDIN_READER_DELAY_MS") != nullptr)
        GTEST_SKIP() << "the reader is held back in this run";

    Program program;
    int firstAlone = 0;
    // A busy machine may keep this reader from the FIFO for a frame at times
    // (the two events come a frame apart): it tries again, up to 20 times.
    for (int attempt = 0; attempt < 20 && firstAlone == 0; ++attempt)
    {
        const double sent = nowMs();
        ASSERT_GT (program.send (requestOne (attempt)), 0);
        double firstAt = 0, lastAt = 0;
        while (lastAt == 0 && nowMs() < sent + 3000)
        {
            snd_seq_event_t* ev = nullptr;
            const int result = snd_seq_event_input (program.seq, &ev);
            if (result == -EAGAIN)
                continue; // read again at once
            ASSERT_GE (result, 0);
            ASSERT_EQ (ev->type, SND_SEQ_EVENT_SYSEX);
            if (ev->data.ext.len == 256)
            {
                firstAt = nowMs();
                firstAlone += snd_seq_event_input_pending (program.seq, 0) == 0 ? 1 : 0;
            }
            else
            {
                EXPECT_EQ (ev->data.ext.len, 39u);
                lastAt = nowMs();
            }
        }
        ASSERT_GT (firstAt, 0.0);
        ASSERT_GT (lastAt, 0.0);
        // The answer leaves the Kelto 20 ms after the request; its 6th and 7th
        // packets follow the first by 5 and 6 frames.
        EXPECT_GE (firstAt - sent, 25.0);
        EXPECT_GE (lastAt - sent, 26.0);
        EXPECT_GE (lastAt, firstAt);
    }
    EXPECT_GT (firstAlone, 0) << "the dump's first event never came without its last";
}

// A Dump All (384 dumps, 10 ms apart) to a reader that looks away for two
// seconds: -ENOSPC on its first read, and far from every dump in the end.
TEST (AlsaStandinInput, ReaderThatLooksAwayLosesDumpsForGood)
{
    if (std::getenv ("KELTO_ALSA_STANDIN_READER_DELAY_MS") != nullptr)
        GTEST_SKIP() << "the reader is held back in this run";

    Program program;
    const auto before = readState();
    ASSERT_GT (program.send (requestAll), 0);
    std::this_thread::sleep_for (std::chrono::milliseconds (2000));
    Reading r;
    readAll (program, r, 5000);
    EXPECT_GE (r.enospc, 1);
    EXPECT_LT (r.dumps, 384);
    const auto state = readState();
    EXPECT_GT (counter (state, "input_events_lost"), counter (before, "input_events_lost"));
    EXPECT_EQ (counter (state, "input_overflows_reported") - counter (before, "input_overflows_reported"), r.enospc);
}

// The switch that holds the reader back: the same reading loop loses dumps.
TEST (AlsaStandinInput, HeldBackReaderLosesDumps)
{
    if (std::getenv ("KELTO_ALSA_STANDIN_READER_DELAY_MS") == nullptr)
        GTEST_SKIP() << "needs KELTO_ALSA_STANDIN_READER_DELAY_MS";

    Program program;
    ASSERT_GT (program.send (requestAll), 0);
    Reading r;
    readAll (program, r, 8000);
    EXPECT_LT (r.dumps, 384);
    EXPECT_GE (r.enospc, 1);
    EXPECT_GT (number (readState(), "input_events_lost"), 0);
}

// What a program learns about connections, as the kernel answers: a user
// client's pid (a kernel client has none), whether a port is subscribed to
// another (snd_seq_get_port_subscription), and a port's writers in the order
// they connected (snd_seq_query_port_subscribers), with the kernel's errors.
TEST (AlsaStandinQueries, SubscriptionsAsTheKernelReportsThem)
{
    Program first, second;
    snd_seq_t* other = nullptr;
    ASSERT_EQ (snd_seq_open (&other, "default", SND_SEQ_OPEN_OUTPUT, 0), 0);
    const int unconnected = snd_seq_create_simple_port (other, "unconnected", SND_SEQ_PORT_CAP_READ, SND_SEQ_PORT_TYPE_APPLICATION);

    snd_seq_client_info_t* info = nullptr;
    snd_seq_client_info_alloca (&info);
    ASSERT_EQ (snd_seq_get_any_client_info (other, snd_seq_client_id (first.seq), info), 0);
    EXPECT_EQ (snd_seq_client_info_get_pid (info), (int) getpid());
    EXPECT_EQ (snd_seq_client_info_get_type (info), SND_SEQ_USER_CLIENT);
    ASSERT_EQ (snd_seq_get_any_client_info (other, keltoClient, info), 0);
    EXPECT_EQ (snd_seq_client_info_get_pid (info), -1);
    EXPECT_EQ (snd_seq_client_info_get_type (info), SND_SEQ_KERNEL_CLIENT);

    // A client opened by another thread is that thread's (snd_seq_open takes
    // task_pid (current) as its owner): its id, not the process's.
    int workerId = 0, workerClient = -1;
    std::thread ([&]
                 {
                     workerId = (int) gettid();
                     snd_seq_t* seq = nullptr;
                     if (snd_seq_open (&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) == 0)
                     {
                         workerClient = snd_seq_client_id (seq);
                         ASSERT_EQ (snd_seq_get_any_client_info (seq, workerClient, info), 0);
                         snd_seq_close (seq);
                     }
                 })
        .join();
    ASSERT_GE (workerClient, 128);
    EXPECT_NE (workerId, (int) getpid());
    EXPECT_EQ (snd_seq_client_info_get_pid (info), workerId);

    const snd_seq_addr_t kelto { (unsigned char) keltoClient, 0 };
    auto subscribed = [&] (int client, int port, snd_seq_addr_t dest)
    {
        snd_seq_port_subscribe_t* sub = nullptr;
        snd_seq_port_subscribe_alloca (&sub);
        const snd_seq_addr_t sender { (unsigned char) client, (unsigned char) port };
        snd_seq_port_subscribe_set_sender (sub, &sender);
        snd_seq_port_subscribe_set_dest (sub, &dest);
        return snd_seq_get_port_subscription (other, sub);
    };
    EXPECT_EQ (subscribed (snd_seq_client_id (first.seq), first.port, kelto), 0);
    EXPECT_EQ (subscribed (snd_seq_client_id (other), unconnected, kelto), -ENOENT);
    EXPECT_EQ (subscribed (snd_seq_client_id (other), unconnected + 1, kelto), -EINVAL); // no such sender port

    // The Kelto's port: written to by both programs (in that order), read by both.
    snd_seq_query_subscribe_t* query = nullptr;
    snd_seq_query_subscribe_alloca (&query);
    snd_seq_query_subscribe_set_root (query, &kelto);
    snd_seq_query_subscribe_set_type (query, SND_SEQ_QUERY_SUBS_WRITE);
    const int expected[] = { snd_seq_client_id (first.seq), snd_seq_client_id (second.seq) };
    for (int index = 0; index < 2; ++index)
    {
        snd_seq_query_subscribe_set_index (query, index);
        ASSERT_EQ (snd_seq_query_port_subscribers (other, query), 0);
        EXPECT_EQ (snd_seq_query_subscribe_get_num_subs (query), 2);
        EXPECT_EQ (snd_seq_query_subscribe_get_addr (query)->client, expected[index]);
    }
    snd_seq_query_subscribe_set_index (query, 2);
    EXPECT_EQ (snd_seq_query_port_subscribers (other, query), -ENOENT);

    const snd_seq_addr_t nowhere { (unsigned char) keltoClient, 5 };
    snd_seq_query_subscribe_set_root (query, &nowhere);
    snd_seq_query_subscribe_set_index (query, 0);
    EXPECT_EQ (snd_seq_query_port_subscribers (other, query), -ENXIO);

    snd_seq_close (other);
}
