#include "platform/RealSeams.h"

#include "platform/BoundedSender.h"
#include "platform/MidiWire.h"
#include "platform/PacedMidiOutput.h"
#if JUCE_WINDOWS
 #include "platform/WinMidiInput.h"
 #include "platform/WinMidiOutput.h"
#elif JUCE_LINUX
 #include "platform/AlsaMidiInput.h"
#endif

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#if JUCE_LINUX
 #include <alsa/asoundlib.h>
 #include <cstdlib>
 #include <dirent.h>
 #include <map>
 #include <set>
 #include <unistd.h>
 #include <utility>
#endif

namespace kelto
{
#if JUCE_LINUX
using SeqAddress = std::pair<int, int>; // client, port

// Whether an output JUCE has just opened is connected to its device (and, for
// an input, whether the device's port is read by this process: see
// readByThisProcess).
//
// JUCE 7's ALSA MidiOutput::openDevice (juce_linux_Midi.cpp: iterateMidiClient,
// Port::connectWith) creates a port of its own sequencer client and connects it
// to the device's port with snd_seq_connect_to, whose result it ignores. When the
// sequencer refuses the connection (the port held exclusively by another program,
// writing to it not permitted: seq_clientmgr.c, snd_seq_ioctl_subscribe_port and
// check_subscription_permission; seq_ports.c, snd_seq_port_connect) the caller
// still gets an output, and whatever is sent on it goes to no one, since an event
// sent to subscribers reaches only the ports subscribed. So the sequencer is asked
// itself, from a client of our own (JUCE's is private to it):
//  - before and after the open, which ports the clients of this process have
//    (snd_seq_query_next_client gives each user client's pid: seq_clientmgr.c,
//    get_client_info; the port JUCE made for the output is the one that is new).
//    That pid is the id of the thread that opened the client, not the process's:
//    snd_seq_open sets the owner to get_pid (task_pid (current)), the calling
//    task's own pid, so a client JUCE opened from a thread other than the main
//    one carries that thread's id. Any thread of this process counts as ours
//    (/proc/self/task lists them), and so does a client seen as ours before
//    whose thread has ended since (isOurs);
//  - then whether that port is subscribed to the device's port
//    (snd_seq_get_port_subscription: snd_seq_ioctl_get_subscription looks in the
//    sender port's list of subscriptions and answers -ENOENT when there is none).
// Kernels older than the client info's pid field (added with its card field in
// 2017) report none (alsa-lib's snd_seq_client_info_get_pid gives -1); on those, a sender that newly appears among the device port's
// subscribers (snd_seq_query_port_subscribers, SND_SEQ_QUERY_SUBS_WRITE) counts.
class OutputConnectionCheck
{
public:
    OutputConnectionCheck()
    {
        if (snd_seq_open (&seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK) < 0)
        {
            seq = nullptr;
            return;
        }
        snd_seq_set_client_name (seq, "KeltoUtil connection check");
        ownClient = snd_seq_client_id (seq);

        snd_seq_client_info_t* info = nullptr;
        snd_seq_client_info_alloca (&info);
        knowsPids = snd_seq_get_any_client_info (seq, ownClient, info) == 0 && snd_seq_client_info_get_pid (info) > 0;
    }

    ~OutputConnectionCheck()
    {
        if (seq != nullptr)
            snd_seq_close (seq);
    }

    struct Snapshot
    {
        std::set<SeqAddress> ownPorts, senders;
    };

    // What is there before an open to the device port named by a JUCE identifier ("client-port").
    Snapshot take (SeqAddress device)
    {
        Snapshot s;
        if (seq == nullptr)
            return s;
        if (knowsPids)
            s.ownPorts = portsOfThisProcess();
        else
            s.senders = sendersTo (device);
        return s;
    }

    // After the open: false when the sequencer says the new output is not connected.
    // When it cannot be asked, the open is taken as JUCE reported it. The port
    // the output sends from goes into from, when it could be told.
    bool connected (SeqAddress device, const Snapshot& before, std::optional<SeqAddress>& from)
    {
        from.reset();
        if (seq == nullptr)
            return true;

        if (! knowsPids)
        {
            for (const auto& sender : sendersTo (device))
                if (before.senders.count (sender) == 0)
                {
                    from = sender;
                    return true;
                }
            return false;
        }

        for (const auto& port : portsOfThisProcess())
            if (before.ownPorts.count (port) == 0 && isSubscribed (port, device))
            {
                from = port;
                return true;
            }
        return false;
    }

    // Whether the output's connection to the device's port is still there. The
    // kernel drops every subscription to a port when the port goes
    // (seq_ports.c, snd_seq_delete_port: clear_subscriber_list), and a device
    // that comes back, even as the same card under the same client number,
    // gets a new port with no subscribers: so this sees every unplug however
    // short, where the client's number and the port's name may be the same again.
    bool stillSubscribed (SeqAddress from, SeqAddress device)
    {
        return seq == nullptr || isSubscribed (from, device);
    }

    static bool parse (const juce::String& identifier, SeqAddress& address)
    {
        const auto client = identifier.upToFirstOccurrenceOf ("-", false, false);
        const auto port = identifier.fromFirstOccurrenceOf ("-", false, false);
        if (! client.containsOnly ("0123456789") || ! port.containsOnly ("0123456789") || client.isEmpty() || port.isEmpty())
            return false;
        address = { client.getIntValue(), port.getIntValue() };
        return true;
    }

private:
    std::set<SeqAddress> portsOfThisProcess()
    {
        std::set<SeqAddress> ports;
        snd_seq_client_info_t* client = nullptr;
        snd_seq_port_info_t* port = nullptr;
        snd_seq_client_info_alloca (&client);
        snd_seq_port_info_alloca (&port);

        const auto threads = threadsOfThisProcess();
        snd_seq_client_info_set_client (client, -1);
        while (snd_seq_query_next_client (seq, client) == 0)
        {
            const int id = snd_seq_client_info_get_client (client);
            if (id == ownClient || ! isOurs (id, snd_seq_client_info_get_pid (client), threads))
                continue;

            snd_seq_port_info_set_client (port, id);
            snd_seq_port_info_set_port (port, -1);
            while (snd_seq_query_next_port (seq, port) == 0)
                ports.insert ({ id, snd_seq_port_info_get_port (port) });
        }
        return ports;
    }

public:
    // The ports of this process that read from the device's port. The Kelto's
    // port subscribes a reader by opening its raw MIDI input (seq_midi.c,
    // midisynth_subscribe), which fails with -EAGAIN while another program
    // holds that input (rawmidi.c, assign_substream), and JUCE's MidiInput
    // (Port::connectWith, snd_seq_connect_from) does not pass that on: an input
    // opened then hears nothing, and is not among these. Without pids to tell
    // the readers apart, nothing is known (known is set false).
    std::set<SeqAddress> readersInThisProcess (SeqAddress device, bool& known)
    {
        std::set<SeqAddress> readers;
        known = seq != nullptr && knowsPids;
        if (! known)
            return readers;

        const auto threads = threadsOfThisProcess();
        snd_seq_client_info_t* client = nullptr;
        snd_seq_client_info_alloca (&client);
        snd_seq_query_subscribe_t* query = nullptr;
        snd_seq_query_subscribe_alloca (&query);
        const snd_seq_addr_t root { (unsigned char) device.first, (unsigned char) device.second };
        snd_seq_query_subscribe_set_root (query, &root);
        snd_seq_query_subscribe_set_type (query, SND_SEQ_QUERY_SUBS_READ);
        for (int index = 0;; ++index)
        {
            snd_seq_query_subscribe_set_index (query, index);
            if (snd_seq_query_port_subscribers (seq, query) < 0)
                return readers;
            const auto* reader = snd_seq_query_subscribe_get_addr (query);
            if (reader->client != ownClient && snd_seq_get_any_client_info (seq, reader->client, client) == 0
                && isOurs (reader->client, snd_seq_client_info_get_pid (client), threads))
                readers.insert ({ reader->client, reader->port });
        }
    }

    // Whether the device's port still sends to the input's port. The kernel
    // drops a port's subscriptions with it, so an input whose device went and
    // came back, even under the same client number, is no longer connected.
    bool stillReads (SeqAddress device, SeqAddress input) { return seq == nullptr || isSubscribed (device, input); }

private:
    // A client is ours when the thread that opened it is one of ours. That
    // thread may end while the client lives on (JUCE keeps one client for all
    // its ports), and the sequencer goes on reporting its id: a client once seen
    // as ours stays ours while it reports the same pid (a number taken by
    // another program's client would come with that program's).
    bool isOurs (int client, int pid, const std::set<int>& threads)
    {
        if (threads.count (pid) != 0)
        {
            knownOwners[client] = pid;
            return true;
        }
        const auto known = knownOwners.find (client);
        return known != knownOwners.end() && known->second == pid;
    }

    // The ids of this process's threads, the process's own among them.
    static std::set<int> threadsOfThisProcess()
    {
        std::set<int> ids { (int) ::getpid() };
        if (DIR* dir = ::opendir ("/proc/self/task"))
        {
            while (const dirent* entry = ::readdir (dir))
                if (const int id = std::atoi (entry->d_name); id > 0)
                    ids.insert (id);
            ::closedir (dir);
        }
        return ids;
    }

    bool isSubscribed (SeqAddress sender, SeqAddress dest)
    {
        // The check is asked from the message thread and from a transfer's thread.
        std::lock_guard<std::mutex> guard (lock);
        snd_seq_port_subscribe_t* sub = nullptr;
        snd_seq_port_subscribe_alloca (&sub);
        const snd_seq_addr_t from { (unsigned char) sender.first, (unsigned char) sender.second };
        const snd_seq_addr_t to { (unsigned char) dest.first, (unsigned char) dest.second };
        snd_seq_port_subscribe_set_sender (sub, &from);
        snd_seq_port_subscribe_set_dest (sub, &to);
        return snd_seq_get_port_subscription (seq, sub) == 0;
    }

    std::set<SeqAddress> sendersTo (SeqAddress dest)
    {
        std::set<SeqAddress> senders;
        snd_seq_query_subscribe_t* query = nullptr;
        snd_seq_query_subscribe_alloca (&query);
        const snd_seq_addr_t root { (unsigned char) dest.first, (unsigned char) dest.second };
        snd_seq_query_subscribe_set_root (query, &root);
        snd_seq_query_subscribe_set_type (query, SND_SEQ_QUERY_SUBS_WRITE);
        for (int index = 0;; ++index)
        {
            snd_seq_query_subscribe_set_index (query, index);
            if (snd_seq_query_port_subscribers (seq, query) < 0)
                break;
            const auto* addr = snd_seq_query_subscribe_get_addr (query);
            senders.insert ({ addr->client, addr->port });
        }
        return senders;
    }

    std::mutex lock;
    snd_seq_t* seq = nullptr;
    int ownClient = -1;
    bool knowsPids = false;
    std::map<int, int> knownOwners; // client -> the pid it reported when it was seen as ours
};
#else
class OutputConnectionCheck
{
};
#endif

namespace
{
// The Kelto's output. Its send returns once the system has the message (Linux,
// through JUCE: in the kernel's buffer for the port; macOS: handed to CoreMIDI;
// Windows, through WinMM itself: the driver has marked the buffer done), and
// says whether the system took it. PacedMidiOutput waits on top of it until the
// Kelto has the bytes.
class RealMidiOutputPort final : public MidiOutputPort
{
public:
#if JUCE_WINDOWS
    RealMidiOutputPort (std::unique_ptr<WinMidiOutput> out, const juce::String& id)
        : identifier (id)
    {
        std::shared_ptr<WinMidiOutput> shared (std::move (out));
        sender = std::make_unique<BoundedSender> ([shared] (const juce::MidiMessage& m) { return shared->send (m); });
    }
#else
    explicit RealMidiOutputPort (std::unique_ptr<juce::MidiOutput> out)
        : identifier (out->getIdentifier()), output (std::move (out))
    {
    }

 #if JUCE_LINUX
    // The sequencer connection the output's messages go through, asked after
    // every time whether it is still there.
    void watch (std::shared_ptr<OutputConnectionCheck> check, SeqAddress fromPort, SeqAddress devicePort)
    {
        connectionCheck = std::move (check);
        from = fromPort;
        device = devicePort;
    }
 #endif
#endif

    bool sendMessageNow (const juce::MidiMessage& message) override
    {
#if JUCE_WINDOWS
        // WinMM waits for the driver without a limit; one that has not finished
        // well after the message's DIN time never will.
        return sender->send (message, 2.0 * midiWire::dinTimeMs ((size_t) message.getRawDataSize()) + kHungSendMs);
#else
        output->sendMessageNow (message);
        return true;
#endif
    }

    // The device is looked for under the identifier it had when the output was
    // opened: a Kelto plugged in again comes back as another ALSA client, and even
    // under the same number the kernel has dropped this output's connection, so
    // once it has been seen gone the answer stays no.
    bool isStillConnected() override
    {
        if (! connected)
            return false;

#if JUCE_LINUX
        if (connectionCheck != nullptr)
        {
            if (! connectionCheck->stillSubscribed (from, device))
                connected = false;
            return connected;
        }
#endif
        for (const auto& info : juce::MidiOutput::getAvailableDevices())
            if (info.identifier == identifier)
                return true;

        connected = false;
        return false;
    }

private:
    static constexpr double kHungSendMs = 1000.0;

    const juce::String identifier;
    std::atomic<bool> connected { true };
#if JUCE_WINDOWS
    std::unique_ptr<BoundedSender> sender;
#else
    std::unique_ptr<juce::MidiOutput> output;
#endif
#if JUCE_LINUX
    std::shared_ptr<OutputConnectionCheck> connectionCheck;
    SeqAddress from, device;
#endif
};


juce::StringArray namesOf (const juce::Array<juce::MidiDeviceInfo>& devices)
{
    juce::StringArray names;
    for (const auto& info : devices)
        names.add (info.name);
    return names;
}
} // namespace

#if JUCE_LINUX
namespace
{
// alsa-lib prints its failures to stderr itself ("ALSA lib seq_hw.c:…: open
// /dev/snd/seq failed"), also where they do not matter, such as a main-board
// update on a machine without a sequencer. The program says what matters in
// its own words (midiSystemProblem).
void quietAlsaErrors (const char*, int, const char*, int, const char*, ...) {}
} // namespace
#endif

// What an open input hands its messages to: the callbacks registered under its
// id, under callbackLock, so that once removeInputCallback has returned no call
// is made.
class RealMidiPorts::Relay final : public juce::MidiInputCallback
{
public:
    Relay (RealMidiPorts& o, juce::String i) : owner (o), id (std::move (i)) {}
    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override { owner.deliver (id, message); }

private:
    RealMidiPorts& owner;
    const juce::String id;
};

RealMidiPorts::OpenInput::~OpenInput()
{
    // The input first: its thread may be delivering through the relay.
    input.reset();
    relay.reset();
}

RealMidiPorts::RealMidiPorts()
{
#if JUCE_LINUX
    snd_lib_error_set_handler (quietAlsaErrors);
#endif
}

RealMidiPorts::~RealMidiPorts()
{
    // Closing the inputs first stops their threads before anything else goes.
    openInputs.clear();
    connectionCheck.reset();
}

void RealMidiPorts::deliver (const juce::String& id, const juce::MidiMessage& message)
{
    std::lock_guard<std::recursive_mutex> guard (callbackLock);
    for (const auto& r : registrations)
        if (r.id == id)
            r.callback->handleIncomingMidiMessage (nullptr, message);
}

juce::StringArray RealMidiPorts::getInputNames() { return namesOf (juce::MidiInput::getAvailableDevices()); }
juce::StringArray RealMidiPorts::getOutputNames() { return namesOf (juce::MidiOutput::getAvailableDevices()); }

namespace
{
// Each port with the device it belongs to (see MidiPortInfo).
juce::Array<MidiPortInfo> describePorts (const juce::Array<juce::MidiDeviceInfo>& devices)
{
    juce::Array<MidiPortInfo> ports;
    std::map<juce::String, int> cables;
    for (const auto& info : devices)
    {
        MidiPortInfo port { info.name, info.identifier, info.name, 0, {} };
#if JUCE_LINUX
        // JUCE's identifier is "client-port"; a device's cables are its
        // client's ports, listed in port order.
        SeqAddress address;
        if (OutputConnectionCheck::parse (info.identifier, address))
        {
            port.device = juce::String (address.first);
            port.where = "ALSA client " + juce::String (address.first);
        }
        port.cable = cables[port.device]++;
#elif JUCE_WINDOWS
        port.device = windowsPortStem (info.name, &port.cable);
#endif
        ports.add (port);
    }
    return ports;
}
} // namespace

juce::Array<MidiPortInfo> RealMidiPorts::listInputs() { return describePorts (juce::MidiInput::getAvailableDevices()); }
juce::Array<MidiPortInfo> RealMidiPorts::listOutputs() { return describePorts (juce::MidiOutput::getAvailableDevices()); }

bool RealMidiPorts::listed (const juce::String& id)
{
    for (const auto& info : juce::MidiInput::getAvailableDevices())
        if (info.identifier == id)
            return true;
    return false;
}

bool RealMidiPorts::isInputEnabled (const juce::String& id)
{
    const auto it = openInputs.find (id);
    if (it == openInputs.end())
        return false;
#if JUCE_LINUX
    // One sequencer query: a Kelto unplugged and back at once has a port the
    // input is no longer connected to.
    if (it->second->port.has_value() && connectionCheck != nullptr)
        return connectionCheck->stillReads (it->second->device, *it->second->port);
#endif
    // Elsewhere only whether the device is still listed can be asked: a device
    // gone and back between two looks is not seen here (on Windows the output's
    // refused sends and JUCE's device list are what tell).
    return listed (id);
}

std::unique_ptr<RealMidiPorts::OpenInput> RealMidiPorts::openInput (const juce::String& id, [[maybe_unused]] bool& refused)
{
    refused = false;
    auto opened = std::make_unique<OpenInput>();
    opened->relay = std::make_unique<Relay> (*this, id);
#if JUCE_WINDOWS
    // WinMM's device identifier is the position in its list, which is the
    // order JUCE lists the inputs in (as JUCE's own input opens them).
    const auto devices = juce::MidiInput::getAvailableDevices();
    for (int i = 0; i < devices.size(); ++i)
        if (devices.getReference (i).identifier == id)
        {
            auto* relay = opened->relay.get();
            opened->input = WinMidiInput::open ((unsigned) i, [relay] (const juce::MidiMessage& m) { relay->handleIncomingMidiMessage (nullptr, m); });
            break;
        }
#elif JUCE_LINUX
    // JUCE lists an input under its sequencer port, "client-port".
    SeqAddress device;
    if (OutputConnectionCheck::parse (id, device))
    {
        auto* relay = opened->relay.get();
        opened->input = AlsaMidiInput::open (device.first, device.second,
                                             [relay] (const juce::MidiMessage& m) { relay->handleIncomingMidiMessage (nullptr, m); },
                                             &refused);
    }
#else
    opened->input = juce::MidiInput::openDevice (id, opened->relay.get());
    if (opened->input != nullptr)
        opened->input->start();
#endif
    if (opened->input == nullptr)
        return nullptr;
    return opened;
}

void RealMidiPorts::enableInput (const juce::String& id)
{
    if (isInputEnabled (id))
    {
        refusedInputs.removeString (id);
        return;
    }

    // Open (again) before the old one closes: JUCE's ALSA input stops its
    // thread when its last input closes, and an input opened before that thread
    // has ended would never be read.
    std::unique_ptr<OpenInput> previous;
    if (const auto it = openInputs.find (id); it != openInputs.end())
    {
        previous = std::move (it->second);
        openInputs.erase (it);
    }

#if JUCE_LINUX
    SeqAddress device;
    const bool checkable = OutputConnectionCheck::parse (id, device);
    if (checkable && connectionCheck == nullptr)
        connectionCheck = std::make_shared<OutputConnectionCheck>();
    bool known = false;
    const auto before = checkable ? connectionCheck->readersInThisProcess (device, known) : std::set<SeqAddress>();
#endif

    bool refusedNow = false;
    auto opened = openInput (id, refusedNow);
    if (opened == nullptr)
    {
        if (refusedNow)
            refusedInputs.addIfNotAlreadyThere (id);
        return;
    }

#if JUCE_LINUX
    // An input the system would not connect to the device hears nothing: it is
    // closed again and said to be refused, and the next call tries again.
    if (checkable)
    {
        std::optional<SeqAddress> port;
        for (const auto& reader : connectionCheck->readersInThisProcess (device, known))
            if (before.count (reader) == 0)
                port = reader;
        if (known && ! port.has_value())
        {
            opened.reset();
            refusedInputs.addIfNotAlreadyThere (id);
            return;
        }
        opened->device = device;
        opened->port = port;
    }
#endif
    refusedInputs.removeString (id);
    openInputs[id] = std::move (opened);
    previous.reset();
}

void RealMidiPorts::disableInput (const juce::String& id)
{
    // Outside callbackLock: closing waits for the input's thread, which may be
    // waiting for that lock to deliver.
    const auto it = openInputs.find (id);
    if (it == openInputs.end())
        return;
    auto closing = std::move (it->second);
    openInputs.erase (it);
    closing.reset();
}

void RealMidiPorts::addInputCallback (const juce::String& id, juce::MidiInputCallback* callback)
{
    std::lock_guard<std::recursive_mutex> guard (callbackLock);
    registrations.push_back ({ id, callback });
}

void RealMidiPorts::removeInputCallback (const juce::String& id, juce::MidiInputCallback* callback)
{
    std::lock_guard<std::recursive_mutex> guard (callbackLock);
    registrations.erase (std::remove_if (registrations.begin(), registrations.end(),
                                         [&] (const Registration& r) { return r.id == id && r.callback == callback; }),
                         registrations.end());
}

std::unique_ptr<MidiOutputPort> RealMidiPorts::openOutput (int index)
{
    const auto devices = juce::MidiOutput::getAvailableDevices();
    if (! juce::isPositiveAndBelow (index, devices.size()))
        return nullptr;
    return openOutputAt (index, devices.getReference (index).identifier);
}

std::unique_ptr<MidiOutputPort> RealMidiPorts::openOutputById (const juce::String& id)
{
    const auto devices = juce::MidiOutput::getAvailableDevices();
    for (int i = 0; i < devices.size(); ++i)
        if (devices.getReference (i).identifier == id)
            return openOutputAt (i, id);
    return nullptr;
}

std::unique_ptr<MidiOutputPort> RealMidiPorts::openOutputAt (int index, const juce::String& identifier)
{
    juce::ignoreUnused (index);
#if JUCE_LINUX
    SeqAddress device;
    const bool checkable = OutputConnectionCheck::parse (identifier, device);
    if (checkable && connectionCheck == nullptr)
        connectionCheck = std::make_shared<OutputConnectionCheck>();
    const auto before = checkable ? connectionCheck->take (device) : OutputConnectionCheck::Snapshot();
#endif

#if JUCE_WINDOWS
    // WinMM's device number is the position in JUCE's list, as for the inputs.
    auto output = WinMidiOutput::open ((unsigned) index);
    if (output == nullptr)
        return nullptr;
    return std::make_unique<PacedMidiOutput> (std::make_unique<RealMidiOutputPort> (std::move (output), identifier));
#else
    auto output = juce::MidiOutput::openDevice (identifier);
    if (output == nullptr)
        return nullptr;

    auto port = std::make_unique<RealMidiOutputPort> (std::move (output));
#if JUCE_LINUX
    // Closing it deletes the port JUCE made; a refused output is no output.
    std::optional<SeqAddress> from;
    if (checkable && ! connectionCheck->connected (device, before, from))
        return nullptr;
    if (from.has_value())
        port->watch (connectionCheck, *from, device);
#endif
    return std::make_unique<PacedMidiOutput> (std::move (port));
#endif
}

juce::String midiSystemProblem()
{
#if JUCE_LINUX
    snd_lib_error_set_handler (quietAlsaErrors);
    snd_seq_t* seq = nullptr;
    if (const int error = snd_seq_open (&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); error < 0)
        return "The ALSA MIDI sequencer could not be opened (" + juce::String (snd_strerror (error))
               + "): no MIDI device can be reached. Is the snd-seq kernel module loaded (/dev/snd/seq)?";
    snd_seq_close (seq);
#endif
    return {};
}
} // namespace kelto
