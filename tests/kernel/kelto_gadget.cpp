// The Kelto as a real USB device, on Linux's gadgetfs: the device model
// (device/) behind real USB descriptors and endpoints, so that the real
// kernel's drivers (snd-usb-audio, usbhid, hidraw) and the unmodified program
// talk to it. Run inside the test bed's virtual machine, on dummy_hcd.
//
//   kelto_gadget midi --state FILE [--pace din|usb|BYTES_PER_SECOND] [--unplug-after N]
//       A USB-MIDI 1.0 device with the product string "Kelto" (the host names
//       its port "Kelto MIDI 1"). Its OUT endpoint is read no faster than the
//       pace: at DIN rate (3,125 bytes/s, the default) a packet is taken only
//       once the bytes before it would have left, so the host's driver backs
//       up exactly as with a Kelto forwarding at DIN rate (data not read is
//       NAKed). Patch requests and dumps go to device::PatchMemory, voice-card
//       messages to device::VoiceCardReceiver with their first and last byte's
//       time. With --unplug-after it is pulled out once it has sent N messages
//       (a Dump All's 384 come in seconds: faster than a script can watch).
//   kelto_gadget bootloader --state FILE [--erase-ms N] [--flash FILE]
//       The main-board bootloader, 16d0:0b80, with the report descriptor of
//       device/BootloaderHid.h; every SET_REPORT goes to device::Bootloader,
//       its answers leave as input reports. After "begin write" the first data
//       report is taken only once the erase time has passed.
//
// The state (what the Kelto stored, gaps, violations) is written to FILE as
// "key value" lines, replaced whole (write and rename), whenever it changed;
// with --flash the flashed image goes there too. SIGTERM and SIGINT end it
// (closing ep0 is the unplug).

#include "device/Bootloader.h"
#include "device/BootloaderHid.h"
#include "device/PatchMemory.h"
#include "device/VoiceCardReceiver.h"

#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace
{
std::atomic<bool> stopping { false };
const Clock::time_point started = Clock::now();

double nowMs()
{
    return std::chrono::duration<double, std::milli> (Clock::now() - started).count();
}

void sleepUntilMs (double t)
{
    const double left = t - nowMs();
    if (left > 0)
        std::this_thread::sleep_for (std::chrono::microseconds ((long long) (left * 1000.0)));
}

// When the guest was held: its one virtual processor got no time from the
// machine running it (a loaded computer). Everything in the guest stops
// then, but its clock goes on, so a message on its way reaches the gadget
// later than the program, which had counted its time from when it sent it,
// expects: a gap the program keeps after a block is measured shorter by as
// much. A Kelto on a real computer is never held so; a gap cut short only
// by this is the machine's doing, not the program's, and is told apart by
// this watch: a thread at the gadget's real-time priority that wakes every
// 2 ms and notes every wake-up late by more than kLateMs.
class HeldWatch
{
public:
    static constexpr double kTickMs = 2, kLateMs = 4;

    HeldWatch() : thread ([this] { watch(); }) {}
    ~HeldWatch()
    {
        running = false;
        thread.join();
    }

    // How long the guest was held between from and to (ms since start).
    double heldWithin (double from, double to)
    {
        std::lock_guard<std::mutex> l (lock);
        double total = 0;
        for (const auto& [start, end] : held)
            total += std::max (0.0, std::min (end, to) - std::max (start, from));
        return total;
    }

private:
    void watch()
    {
        while (running)
        {
            const double before = nowMs();
            std::this_thread::sleep_for (std::chrono::microseconds ((long long) (kTickMs * 1000)));
            const double after = nowMs();
            if (after - before > kTickMs + kLateMs)
            {
                std::lock_guard<std::mutex> l (lock);
                held.emplace_back (before + kTickMs, after);
            }
        }
    }

    std::atomic<bool> running { true };
    std::mutex lock;
    std::vector<std::pair<double, double>> held;
    std::thread thread;
};

// A read or write blocked on an endpoint file ends (EINTR) when its thread
// gets a signal; closing the file from another thread would not end it.
void interrupt (std::thread& t)
{
    pthread_kill (t.native_handle(), SIGUSR1);
}

[[noreturn]] void fail (const std::string& what)
{
    std::fprintf (stderr, "kelto_gadget: %s: %s\n", what.c_str(), std::strerror (errno));
    std::exit (1);
}

void put16 (Bytes& b, int v)
{
    b.push_back ((uint8_t) (v & 0xFF));
    b.push_back ((uint8_t) (v >> 8));
}

Bytes stringDescriptor (const std::string& ascii)
{
    Bytes d { (uint8_t) (2 + 2 * ascii.size()), USB_DT_STRING };
    for (char c : ascii)
        put16 (d, (uint8_t) c);
    return d;
}

std::string hex (const Bytes& b)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve (b.size() * 2);
    for (auto v : b)
    {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

//==============================================================================
// The state file, written by a thread of its own when something changed.
class StateFile
{
public:
    StateFile (std::string filePath, std::function<std::string()> describe)
        : path (std::move (filePath)), make (std::move (describe)), thread ([this] { run(); }) {}

    ~StateFile()
    {
        {
            std::lock_guard<std::mutex> l (lock);
            done = true;
        }
        wake.notify_all();
        thread.join();
        write();
    }

    void changed()
    {
        {
            std::lock_guard<std::mutex> l (lock);
            dirty = true;
        }
        wake.notify_all();
    }

private:
    void run()
    {
        // Below the device's own threads when it runs at a real-time
        // priority: describing the whole memory must not delay taking bytes.
        sched_param normal {};
        pthread_setschedparam (pthread_self(), SCHED_OTHER, &normal);

        std::unique_lock<std::mutex> l (lock);
        while (! done)
        {
            wake.wait (l, [this] { return dirty || done; });
            if (done)
                break;
            dirty = false;
            l.unlock();
            write();
            // Not more than every 100 ms: describing the whole memory takes
            // time from the one processor the program under test needs too.
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            l.lock();
        }
    }

    void write()
    {
        const std::string s = make();
        const std::string temp = path + ".tmp";
        if (FILE* f = std::fopen (temp.c_str(), "w"))
        {
            std::fwrite (s.data(), 1, s.size(), f);
            std::fclose (f);
            std::rename (temp.c_str(), path.c_str());
        }
    }

    std::string path;
    std::function<std::string()> make;
    std::mutex lock;
    std::condition_variable wake;
    bool dirty = true, done = false;
    std::thread thread;
};

//==============================================================================
// ep0 and the endpoint files of gadgetfs.
struct Gadget
{
    int ep0 = -1;
    std::string dir = "/dev/gadget";

    // The first file in the gadgetfs folder: the controller's ep0 (dummy_udc here).
    void open (const Bytes& fullSpeedConfig, const Bytes& device)
    {
        std::string name;
        if (DIR* d = opendir (dir.c_str()))
        {
            while (auto* e = readdir (d))
                if (std::strncmp (e->d_name, "ep", 2) != 0 && e->d_name[0] != '.')
                    name = e->d_name;
            closedir (d);
        }
        if (name.empty())
            fail ("no controller in " + dir + " (is gadgetfs mounted?)");
        ep0 = ::open ((dir + "/" + name).c_str(), O_RDWR);
        if (ep0 < 0)
            fail ("open " + dir + "/" + name);

        // Tag 0, the full-speed configuration alone (so the device runs at full
        // speed, as a USB-MIDI 1.0 device and a HID bootloader do), the device.
        Bytes b { 0, 0, 0, 0 };
        b.insert (b.end(), fullSpeedConfig.begin(), fullSpeedConfig.end());
        b.insert (b.end(), device.begin(), device.end());
        if (::write (ep0, b.data(), b.size()) < 0)
            fail ("configure ep0");
    }

    // An endpoint file configured with its (7-byte) descriptor.
    int endpoint (const char* name, uint8_t address, uint8_t attributes, int maxPacket, uint8_t interval)
    {
        const int fd = ::open ((dir + "/" + name).c_str(), O_RDWR);
        if (fd < 0)
            fail (std::string ("open endpoint ") + name);
        Bytes b { 1, 0, 0, 0, USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, attributes };
        put16 (b, maxPacket);
        b.push_back (interval);
        if (::write (fd, b.data(), b.size()) < 0)
            fail (std::string ("configure endpoint ") + name);
        return fd;
    }

    void ack() { char c; (void) ::read (ep0, &c, 0); }
    void stall (const usb_ctrlrequest& r)
    {
        char c;
        if (r.bRequestType & USB_DIR_IN)
            (void) ::read (ep0, &c, 0);
        else
            (void) ::write (ep0, &c, 0);
    }
    void answer (const usb_ctrlrequest& r, const Bytes& data)
    {
        const size_t n = std::min<size_t> (data.size(), r.wLength);
        (void) ::write (ep0, data.data(), n);
    }

    // Waits for ep0 events; hands each SETUP to handle. Returns when stopping.
    template <typename Handler>
    void run (Handler&& handle)
    {
        while (! stopping)
        {
            pollfd p { ep0, POLLIN, 0 };
            if (::poll (&p, 1, 100) <= 0)
                continue;
            usb_gadgetfs_event events[5];
            const ssize_t n = ::read (ep0, events, sizeof (events));
            if (n < 0)
            {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                fail ("read ep0");
            }
            for (ssize_t i = 0; i < n / (ssize_t) sizeof (usb_gadgetfs_event); ++i)
                if (events[i].type == GADGETFS_SETUP)
                    handle (events[i].u.setup);
        }
    }
};

Bytes deviceDescriptor (uint16_t vendor, uint16_t product, uint8_t iProduct)
{
    Bytes d { USB_DT_DEVICE_SIZE, USB_DT_DEVICE };
    put16 (d, 0x0200);
    d.insert (d.end(), { 0, 0, 0, 64 });
    put16 (d, vendor);
    put16 (d, product);
    put16 (d, 0x0100);
    d.insert (d.end(), { 0, iProduct, 0, 1 });
    return d;
}

void finishConfig (Bytes& c, int interfaces)
{
    c[2] = (uint8_t) (c.size() & 0xFF);
    c[3] = (uint8_t) (c.size() >> 8);
    c[4] = (uint8_t) interfaces;
}

Bytes configHeader() { return { USB_DT_CONFIG_SIZE, USB_DT_CONFIG, 0, 0, 0, 1, 0, 0x80, 50 }; }

//==============================================================================
// The MIDI Kelto.
class MidiKelto
{
public:
    MidiKelto (const std::string& statePath, double bytesPerSecond, int unplugAfterMessages)
        : rate (bytesPerSecond), unplugAfter (unplugAfterMessages), state (statePath, [this] { return describe(); }) {}

    void run()
    {
        // AudioControl interface (no units), MIDIStreaming interface with one
        // embedded and one external jack each way, bulk OUT 0x02 and IN 0x81.
        Bytes c = configHeader();
        c.insert (c.end(), { 9, USB_DT_INTERFACE, 0, 0, 0, USB_CLASS_AUDIO, 1, 0, 0 });
        c.insert (c.end(), { 9, USB_DT_CS_INTERFACE, 1, 0x00, 0x01, 9, 0, 1, 1 });
        c.insert (c.end(), { 9, USB_DT_INTERFACE, 1, 0, 2, USB_CLASS_AUDIO, 3, 0, 0 });
        const size_t msHeader = c.size();
        c.insert (c.end(), { 7, USB_DT_CS_INTERFACE, 1, 0x00, 0x01, 0, 0 });
        c.insert (c.end(), { 6, USB_DT_CS_INTERFACE, 2, 1, 1, 0 });        // IN jack 1, embedded
        c.insert (c.end(), { 6, USB_DT_CS_INTERFACE, 2, 2, 2, 0 });        // IN jack 2, external
        c.insert (c.end(), { 9, USB_DT_CS_INTERFACE, 3, 1, 3, 1, 2, 1, 0 }); // OUT jack 3, embedded, from 2
        c.insert (c.end(), { 9, USB_DT_CS_INTERFACE, 3, 2, 4, 1, 1, 1, 0 }); // OUT jack 4, external, from 1
        c.insert (c.end(), { 9, USB_DT_ENDPOINT, 0x02, USB_ENDPOINT_XFER_BULK, 64, 0, 0, 0, 0 });
        c.insert (c.end(), { 5, USB_DT_CS_ENDPOINT, 1, 1, 1 });            // to IN jack 1
        c.insert (c.end(), { 9, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_BULK, 64, 0, 0, 0, 0 });
        c.insert (c.end(), { 5, USB_DT_CS_ENDPOINT, 1, 1, 3 });            // from OUT jack 3
        const size_t msLength = c.size() - msHeader;
        c[msHeader + 5] = (uint8_t) (msLength & 0xFF);
        c[msHeader + 6] = (uint8_t) (msLength >> 8);
        finishConfig (c, 2);

        gadget.open (c, deviceDescriptor (0x16D0, 0x0B7F, 1));
        gadget.run ([this] (const usb_ctrlrequest& r) { setup (r); });

        stopEndpoints();
    }

private:
    void setup (const usb_ctrlrequest& r)
    {
        if (r.bRequest == USB_REQ_GET_DESCRIPTOR && (r.wValue >> 8) == USB_DT_STRING)
        {
            const int index = r.wValue & 0xFF;
            if (index == 0)
                gadget.answer (r, { 4, USB_DT_STRING, 0x09, 0x04 });
            else if (index == 1)
                gadget.answer (r, stringDescriptor ("Kelto"));
            else
                gadget.stall (r);
        }
        else if (r.bRequest == USB_REQ_SET_CONFIGURATION && r.bRequestType == 0)
        {
            stopEndpoints();
            if (r.wValue == 1)
            {
                out = gadget.endpoint ("ep2out-bulk", 0x02, USB_ENDPOINT_XFER_BULK, 64, 0);
                in = gadget.endpoint ("ep1in-bulk", 0x81, USB_ENDPOINT_XFER_BULK, 64, 0);
                endpointsRunning = true;
                reader = std::thread ([this] { readOut(); });
                writer = std::thread ([this] { writeIn(); });
            }
            gadget.ack();
        }
        else if (r.bRequest == USB_REQ_SET_INTERFACE && r.bRequestType == USB_RECIP_INTERFACE)
            gadget.ack();
        else
            gadget.stall (r);
    }

    void stopEndpoints()
    {
        if (! endpointsRunning)
            return;
        endpointsRunning = false;
        queueWake.notify_all();
        interrupt (reader);
        interrupt (writer);
        reader.join();
        writer.join();
        ::close (out);
        ::close (in);
    }

    //==========================================================================
    // Host to Kelto: USB-MIDI event packets, taken at the pace.
    void readOut()
    {
        uint8_t packet[64];
        double wireFreeMs = 0; // when the last byte taken has left at the pace
        while (endpointsRunning)
        {
            const ssize_t n = ::read (out, packet, sizeof (packet));
            if (n <= 0)
            {
                if (n < 0 && errno == EINTR)
                    continue;
                break;
            }
            const double takenMs = nowMs();
            for (ssize_t i = 0; i + 4 <= n; i += 4)
            {
                const int cin = packet[i] & 0x0F;
                int count = 0;
                switch (cin)
                {
                    case 0x4: case 0x7: case 0x8: case 0x9: case 0xA: case 0xB: case 0xE: count = 3; break;
                    case 0x3: case 0x6: case 0xC: case 0xD: count = 2; break; // 3: two-byte system common
                    case 0x2: count = 2; break;
                    case 0x5: case 0xF: count = 1; break;
                    default: count = 0; break; // reserved
                }
                for (int k = 0; k < count; ++k)
                {
                    if (rate > 0)
                        wireFreeMs = std::max (wireFreeMs, takenMs) + 1000.0 / rate;
                    else
                        wireFreeMs = takenMs;
                    byteArrives (packet[i + 1 + k], wireFreeMs);
                }
            }
            // The next packet only once the bytes before these are gone: the
            // Kelto holds one packet on its way out and takes one more, so its
            // wire never waits for the host while bytes are coming; until then
            // the host's driver is NAKed and keeps the rest in its own buffer.
            if (rate > 0)
                sleepUntilMs (wireFreeMs - (double) (n / 4 * 3) * 1000.0 / rate);
        }
    }

    void byteArrives (uint8_t b, double t)
    {
        std::lock_guard<std::mutex> l (inLock);
        ++bytesIn;
        if (b >= 0xF8)
            return;
        if (b == 0xF0)
        {
            message.assign (1, b);
            firstByteMs = t;
            return;
        }
        if (message.empty())
        {
            ++strayBytes;
            return;
        }
        if ((b & 0x80) != 0 && b != 0xF7)
        {
            ++cutMessages; // a status byte ends an unfinished System Exclusive
            message.clear();
            return;
        }
        message.push_back (b);
        if (b == 0xF7)
        {
            ++sysexIn;
            if (message.size() >= 5 && message[1] == 0x7D && message[2] == 0x00 && message[3] == 0x7F)
            {
                if (kelto::device::PatchMemory::handlesKind (message[4]))
                    patches.receive (message);
                else if (kelto::device::VoiceCardReceiver::handlesKind (message[4]))
                {
                    voiceCard.receive (message.data(), (int) message.size(), firstByteMs, t);
                    voiceCardTimes.emplace_back (firstByteMs, t);
                }
            }
            message.clear();
            state.changed();
        }
    }

    //==========================================================================
    // Kelto to host: the model's answers, each when it is due, as USB-MIDI packets.
    void schedule (const Bytes& m, int delayMs)
    {
        {
            std::lock_guard<std::mutex> l (queueLock);
            queue.emplace (nowMs() + delayMs + 1e-6 * (double) (sequence++), m);
        }
        queueWake.notify_all();
    }

    void writeIn()
    {
        std::unique_lock<std::mutex> l (queueLock);
        while (endpointsRunning)
        {
            if (queue.empty())
            {
                heldMs = 0;
                queueWake.wait_for (l, std::chrono::milliseconds (100));
                continue;
            }
            const auto due = queue.begin()->first + heldMs;
            const auto now = nowMs();
            if (due > now)
            {
                queueWake.wait_for (l, std::chrono::microseconds ((long long) ((due - now) * 1000.0) + 100));
                continue;
            }
            // Held past its time (the guest's one processor was busy, or the
            // machine running it): the Kelto goes on from here at its own
            // pace, as one whose clock stood still with it, and does not send
            // what fell due meanwhile in one burst, which no Kelto does (its
            // dumps come one by one out of its memory).
            if (now - due > kHeldMs)
                heldMs += now - due;
            const Bytes m = queue.begin()->second;
            queue.erase (queue.begin());
            l.unlock();
            const Bytes packets = toPackets (m);
            bool sent = true;
            for (size_t i = 0; i < packets.size() && sent; i += 64)
            {
                const size_t n = std::min<size_t> (64, packets.size() - i);
                sent = ::write (in, packets.data() + i, n) == (ssize_t) n;
            }
            if (sent)
                ++messagesOut;
            state.changed();
            if (unplugAfter > 0 && messagesOut >= unplugAfter)
            {
                stopping = true; // run() ends within its poll and closes ep0: pulled out
                return;
            }
            l.lock();
        }
    }

    static Bytes toPackets (const Bytes& m)
    {
        Bytes p;
        for (size_t i = 0; i < m.size(); i += 3)
        {
            const size_t left = m.size() - i;
            const bool last = left <= 3;
            const int count = last ? (int) left : 3;
            p.push_back ((uint8_t) (last ? 0x4 + count : 0x4)); // cable 0: 4 continues, 5/6/7 end
            for (int k = 0; k < 3; ++k)
                p.push_back (k < count ? m[i + (size_t) k] : 0);
        }
        return p;
    }

    //==========================================================================
    std::string describe()
    {
        std::string s;
        auto line = [&s] (const std::string& k, const std::string& v) { s += k + " " + v + "\n"; };
        auto num = [&line] (const std::string& k, double v) { char b[32]; std::snprintf (b, sizeof (b), "%.1f", v); line (k, b); };
        {
            std::lock_guard<std::mutex> l (inLock);
            line ("bytes_in", std::to_string (bytesIn));
            line ("sysex_in", std::to_string (sysexIn));
            line ("stray_bytes", std::to_string (strayBytes));
            line ("cut_messages", std::to_string (cutMessages));
        }
        line ("messages_out", std::to_string (messagesOut.load()));
        line ("patch_requests_answered", std::to_string (patches.getRequestsAnswered()));
        line ("patch_dumps_sent", std::to_string (patches.getDumpsSent()));
        line ("patch_dumps_stored", std::to_string (patches.getDumpsStored()));
        const auto rejected = patches.getRejected();
        line ("patch_rejected", std::to_string (rejected.size()));
        for (const auto& r : rejected)
            line ("patch_reject", r);
        for (int bank = 0; bank < kelto::device::PatchMemory::kBanks; ++bank)
            for (int slot = 0; slot < kelto::device::PatchMemory::kSlots; ++slot)
            {
                char key[32];
                std::snprintf (key, sizeof (key), "patch_%c%02d", 'A' + bank, slot);
                line (std::string (key) + "_name", patches.getName (bank, slot));
                line (std::string (key) + "_dump", hex (patches.getDump (bank, slot)));
            }
        const auto vc = voiceCard.getLastStream();
        line ("vc_begun", vc.begun ? "1" : "0");
        line ("vc_ended", vc.ended ? "1" : "0");
        line ("vc_messages", std::to_string (vc.messages));
        line ("vc_blocks", std::to_string (vc.blocks));
        line ("vc_block_size", std::to_string (vc.blockSize));
        line ("vc_gaps", std::to_string (vc.gaps));
        num ("vc_min_gap_ms", vc.minGapMs);
        num ("vc_max_gap_ms", vc.maxGapMs);
        num ("vc_total_ms", vc.totalMs);
        line ("vc_violations", std::to_string (vc.violations.size()));
        for (const auto& v : vc.violations)
            line ("vc_violation", v);
        {
            // Gaps short of the pause, and of those the ones the guest's being
            // held while the message before came explains whole (see HeldWatch).
            std::lock_guard<std::mutex> l (inLock);
            int shortGaps = 0, heldGaps = 0;
            double heldMs = 0;
            for (size_t i = 1; i < voiceCardTimes.size(); ++i)
            {
                const auto [start, end] = voiceCardTimes[i - 1];
                const double gap = voiceCardTimes[i].first - end;
                if (gap >= kelto::device::VoiceCardReceiver::kMinGapMs)
                    continue;
                ++shortGaps;
                const double held = heldWatch.heldWithin (start, end);
                heldMs = std::max (heldMs, held);
                if (gap + held >= kelto::device::VoiceCardReceiver::kMinGapMs)
                    ++heldGaps;
            }
            line ("vc_short_gaps", std::to_string (shortGaps));
            line ("vc_short_gaps_held", std::to_string (heldGaps));
            num ("vc_short_gap_held_ms", heldMs);
        }
        line ("vc_image", hex (vc.image));
        return s;
    }

    const double rate; // bytes a second; 0: as fast as USB gives them
    const int unplugAfter; // messages sent, then pulled out; 0: never
    Gadget gadget;
    int out = -1, in = -1;
    std::atomic<bool> endpointsRunning { false };
    std::thread reader, writer;

    std::mutex queueLock;
    std::condition_variable queueWake;
    std::multimap<double, Bytes> queue;
    double heldMs = 0; // how long the queue's times have been put back (see writeIn)
    static constexpr double kHeldMs = 20;
    long sequence = 0;
    std::atomic<int> messagesOut { 0 };

    std::mutex inLock;
    Bytes message;
    double firstByteMs = 0;
    long bytesIn = 0, sysexIn = 0, strayBytes = 0, cutMessages = 0;

    std::vector<std::pair<double, double>> voiceCardTimes; // each message's first and last byte
    HeldWatch heldWatch;

    kelto::device::PatchMemory patches { [this] (const Bytes& m, int delayMs) { schedule (m, delayMs); } };
    // Through the ALSA sequencer the end message's second F7 is no event at all.
    kelto::device::VoiceCardReceiver voiceCard { kelto::device::VoiceCardReceiver::EndMessage::secondF7MayBeLost };
    StateFile state; // last: it describes the members above from its own thread
};

//==============================================================================
// The main-board bootloader.
class BootloaderKelto
{
public:
    BootloaderKelto (const std::string& statePath, std::string flashFile, int eraseTimeMs)
        : flashPath (std::move (flashFile)), eraseMs (eraseTimeMs), state (statePath, [this] { return describe(); }) {}

    void run()
    {
        namespace hid = kelto::device::bootloaderHid;
        const int descriptorLength = (int) sizeof (hid::kReportDescriptor);
        Bytes c = configHeader();
        c.insert (c.end(), { 9, USB_DT_INTERFACE, 0, 0, 2, USB_CLASS_HID, 0, 0, 0 });
        c.insert (c.end(), { 9, 0x21, 0x11, 0x01, 0, 1, 0x22, (uint8_t) (descriptorLength & 0xFF), (uint8_t) (descriptorLength >> 8) });
        c.insert (c.end(), { USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 0x85, USB_ENDPOINT_XFER_INT, hid::kReportBytes, 0, 1 });
        c.insert (c.end(), { USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, outAddress, USB_ENDPOINT_XFER_INT, hid::kReportBytes, 0, 1 });
        finishConfig (c, 1);

        gadget.open (c, deviceDescriptor (hid::kVendorId, hid::kProductId, 1));
        gadget.run ([this] (const usb_ctrlrequest& r) { setup (r); });

        stopEndpoint();
    }

private:
    void setup (const usb_ctrlrequest& r)
    {
        namespace hid = kelto::device::bootloaderHid;
        const int type = r.wValue >> 8;
        if (r.bRequest == USB_REQ_GET_DESCRIPTOR && type == USB_DT_STRING)
        {
            const int index = r.wValue & 0xFF;
            if (index == 0)
                gadget.answer (r, { 4, USB_DT_STRING, 0x09, 0x04 });
            else if (index == 1)
                gadget.answer (r, stringDescriptor ("Kelto Bootloader"));
            else
                gadget.stall (r);
        }
        else if (r.bRequest == USB_REQ_GET_DESCRIPTOR && r.bRequestType == (USB_DIR_IN | USB_RECIP_INTERFACE) && type == 0x22)
            gadget.answer (r, Bytes (std::begin (hid::kReportDescriptor), std::end (hid::kReportDescriptor)));
        else if (r.bRequest == USB_REQ_SET_CONFIGURATION && r.bRequestType == 0)
        {
            stopEndpoint();
            if (r.wValue == 1)
            {
                in = gadget.endpoint ("ep5in-int", 0x85, USB_ENDPOINT_XFER_INT, hid::kReportBytes, 1);
                out = gadget.endpoint (outName.c_str(), outAddress, USB_ENDPOINT_XFER_INT, hid::kReportBytes, 1);
                endpointRunning = true;
                writer = std::thread ([this] { writeIn(); });
                reader = std::thread ([this] { readOut(); });
            }
            gadget.ack();
        }
        else if (r.bRequestType == (USB_TYPE_CLASS | USB_RECIP_INTERFACE) && r.bRequest == 0x0A) // SET_IDLE
            gadget.ack();
        else if (r.bRequestType == (USB_TYPE_CLASS | USB_RECIP_INTERFACE) && r.bRequest == 0x09 // SET_REPORT
                 && (type == 2 || type == 3))
            setReport (r, type == 3);
        else
            gadget.stall (r);
    }

    // A command (feature report), or image data sent as SET_REPORT (output
    // report) by a host that does not use the OUT endpoint. gadgetfs has taken
    // the data stage already; it is read here.
    void setReport (const usb_ctrlrequest&, bool isCommand)
    {
        namespace hid = kelto::device::bootloaderHid;
        uint8_t report[hid::kReportBytes] {};
        const ssize_t n = ::read (gadget.ep0, report, sizeof (report));
        if (! isCommand)
            ++dataBySetReport;
        take (report, n, isCommand);
    }

    // Image data from the interrupt OUT endpoint, where the host's driver sends
    // output reports. A report not read is NAKed and the host waits: nothing
    // is taken before "begin write" (gadgetfs completes the command's control
    // transfer before it is read here, so a read already waiting could take a
    // data report ahead of it), nor while the flash is erased after it.
    void readOut()
    {
        namespace hid = kelto::device::bootloaderHid;
        uint8_t report[hid::kReportBytes];
        while (endpointRunning)
        {
            {
                std::unique_lock<std::mutex> l (lock);
                if (! writing)
                {
                    answerReady.wait_for (l, std::chrono::milliseconds (100));
                    continue;
                }
            }
            const double erasedAt = erasingUntilMs.exchange (0);
            if (erasedAt > 0)
            {
                sleepUntilMs (erasedAt);
                std::lock_guard<std::mutex> l (lock);
                heldForEraseMs = std::max (heldForEraseMs, nowMs() - eraseStartedMs);
            }
            const ssize_t n = ::read (out, report, sizeof (report));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            take (report, n, false);
        }
    }

    void take (const uint8_t* report, ssize_t n, bool isCommand)
    {
        namespace hid = kelto::device::bootloaderHid;
        std::lock_guard<std::mutex> l (lock);
        if (n != hid::kReportBytes)
        {
            lengthViolations.push_back ((isCommand ? "feature report of " : "output report of ") + std::to_string (n) + " bytes");
            state.changed();
            return;
        }
        if (isCommand)
        {
            ++commands;
            const auto outcome = model.command (report);
            if (report[0] == kelto::device::Bootloader::kBeginWrite)
            {
                // The erase begins now; the OUT endpoint takes nothing until it is over.
                eraseStartedMs = nowMs();
                erasingUntilMs = eraseStartedMs + eraseMs;
                writing = true;
                answerReady.notify_all();
            }
            if (outcome.answered)
            {
                answers.emplace_back (outcome.answer.bytes.begin(), outcome.answer.bytes.end());
                answerReady.notify_all();
            }
        }
        else
        {
            ++dataReports;
            model.data (report);
        }
        state.changed();
    }

    void writeIn()
    {
        std::unique_lock<std::mutex> l (lock);
        while (endpointRunning)
        {
            if (answers.empty())
            {
                answerReady.wait_for (l, std::chrono::milliseconds (100));
                continue;
            }
            const Bytes a = answers.front();
            answers.erase (answers.begin());
            l.unlock();
            // Blocks until the host's driver polls the endpoint (while hidraw is open).
            const bool sent = ::write (in, a.data(), a.size()) == (ssize_t) a.size();
            l.lock();
            if (sent)
                ++answersSent;
        }
    }

    void stopEndpoint()
    {
        if (! endpointRunning)
            return;
        endpointRunning = false;
        answerReady.notify_all();
        interrupt (writer);
        interrupt (reader);
        writer.join();
        reader.join();
        ::close (in);
        ::close (out);
    }

    std::string describe()
    {
        std::lock_guard<std::mutex> l (lock);
        std::string s;
        auto line = [&s] (const std::string& k, const std::string& v) { s += k + " " + v + "\n"; };
        line ("boot_commands", std::to_string (commands));
        line ("boot_data_reports", std::to_string (dataReports));
        line ("boot_answers_sent", std::to_string (answersSent));
        line ("boot_data_by_set_report", std::to_string (dataBySetReport.load()));
        line ("boot_blocks_committed", std::to_string (model.getBlocksCommitted()));
        line ("boot_goodbye", model.wasGoodbyeReceived() ? "1" : "0");
        line ("boot_erase_ms", std::to_string (eraseMs));
        line ("boot_held_for_erase_ms", std::to_string ((int) heldForEraseMs));
        char sum[16];
        std::snprintf (sum, sizeof (sum), "%06x", (unsigned) model.checksumOfFlash());
        line ("boot_flash_checksum", sum);
        line ("boot_summary", model.getSummary());
        const auto& v = model.getViolations();
        line ("boot_violations", std::to_string (v.size() + lengthViolations.size()));
        for (const auto& text : v)
            line ("boot_violation", text);
        for (const auto& text : lengthViolations)
            line ("boot_violation", text);
        // The flash (260 KiB) once the exchange is over, and at the end.
        if (! flashPath.empty() && (model.wasGoodbyeReceived() || stopping))
            if (FILE* f = std::fopen (flashPath.c_str(), "wb"))
            {
                std::fwrite (model.getFlash().data(), 1, model.getFlash().size(), f);
                std::fclose (f);
            }
        return s;
    }

    const std::string flashPath;
    const int eraseMs;
    Gadget gadget;
    // dummy_hcd's OUT endpoints of any type are named "ep-aout", "ep-fout" ...;
    // the address is the descriptor's.
    const std::string outName = "ep-aout";
    const uint8_t outAddress = 0x03;
    int in = -1, out = -1;
    std::atomic<bool> endpointRunning { false };
    std::thread writer, reader;
    std::atomic<double> erasingUntilMs { 0 };
    double eraseStartedMs = 0; // under lock
    bool writing = false; // under lock: "begin write" taken

    std::mutex lock;
    std::condition_variable answerReady;
    std::vector<Bytes> answers;
    kelto::device::Bootloader model;
    int commands = 0, dataReports = 0, answersSent = 0;
    std::atomic<int> dataBySetReport { 0 };
    double heldForEraseMs = 0;
    std::vector<std::string> lengthViolations;
    StateFile state; // last: it describes the members above from its own thread
};

void usage()
{
    std::fprintf (stderr,
                  "usage: kelto_gadget midi --state FILE [--pace din|usb|BYTES_PER_SECOND] [--unplug-after N]\n"
                  "       kelto_gadget bootloader --state FILE [--erase-ms N] [--flash FILE]\n");
    std::exit (2);
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
        usage();
    const std::string role = argv[1];
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2)
        options[argv[i]] = argv[i + 1];
    if ((argc - 2) % 2 != 0 || options.count ("--state") == 0)
        usage();

    struct sigaction sa {};
    sa.sa_handler = [] (int) { stopping = true; };
    sigaction (SIGTERM, &sa, nullptr);
    sigaction (SIGINT, &sa, nullptr);
    struct sigaction wake {};
    wake.sa_handler = [] (int) {};
    sigaction (SIGUSR1, &wake, nullptr); // no SA_RESTART: a blocked read returns EINTR

    if (role == "midi")
    {
        // DIN MIDI: 31,250 bit/s, ten bits a byte.
        double rate = 3125.0;
        const std::string pace = options.count ("--pace") ? options["--pace"] : "din";
        if (pace == "usb")
            rate = 0;
        else if (pace != "din")
            rate = std::atof (pace.c_str());
        if (pace != "usb" && rate <= 0)
            usage();
        const int unplugAfter = options.count ("--unplug-after") ? std::atoi (options["--unplug-after"].c_str()) : 0;
        MidiKelto (options["--state"], rate, unplugAfter).run();
    }
    else if (role == "bootloader")
    {
        const int erase = options.count ("--erase-ms") ? std::atoi (options["--erase-ms"].c_str()) : 0;
        BootloaderKelto (options["--state"], options.count ("--flash") ? options["--flash"] : "", erase).run();
    }
    else
        usage();
    return 0;
}
