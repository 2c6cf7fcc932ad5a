/*
 * Plays the Kelto towards the program: MIDI ports while it runs, a bootloader on the HID bus while
 * it is in update mode. A message sent on an output takes its wire time, is logged and, if the
 * Kelto is there to hear it, goes to the patch memory or the voice-card receiver. Messages the
 * other way wait in a queue ordered by due time, which a delivery thread empties into the
 * callbacks of enabled inputs. The mode and a plug generation decide which ports are visible and
 * which open outputs still work. Ports, callbacks, traffic and queue each have their own lock.
 */
#include "emulator/EmulatedKelto.h"

#include "link/KeltoIdentity.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kelto::emu
{

// An output port as the program holds it. Messages sent to it reach the Kelto
// only while the port is the Kelto's and the Kelto runs.
class EmulatedKelto::OutputPort final : public MidiOutputPort
{
public:
    // Keeps the plug generation of the moment of opening, so an output opened before an unplug
    // stays disconnected when the Kelto runs again.
    OutputPort (EmulatedKelto& k, PortEntry e)
        : kelto (k), entry (std::move (e)), generation (kelto.plugGeneration.load())
    {
        ++kelto.outputsOpen;
    }
    ~OutputPort() override { --kelto.outputsOpen; }

    // Returns when the last byte has gone out, as a driver's blocking send
    // does. Other ports are virtual ones and take no time. A send on an output
    // whose Kelto has gone since it was opened reaches nothing and fails.
    bool sendMessageNow (const juce::MidiMessage& message) override
    {
        // A refused send takes no wire time and leaves no entry in the traffic.
        if (entry.isKelto && kelto.sendsRefused)
            return false;
        // Asked once, before the wait, so that the wire time, the hand-over and the result rest on
        // the same answer. portReceived looks at the mode again afterwards.
        const bool connected = isStillConnected();
        const auto start = std::chrono::steady_clock::now();
        const double startMs = juce::Time::getMillisecondCounterHiRes();
        if (entry.isKelto && connected)
        {
            const double ms = wireTimeMs (kelto.getWireSpeed(), message.getRawDataSize());
            // A sleep may end a little early (libstdc++'s sleep_until on a steady
            // clock is one sleep_for, which MinGW's winpthreads rounds to the
            // system timer), so it is repeated until the wire time has passed by
            // both clocks the traffic is stamped and measured with.
            const auto due = start + std::chrono::microseconds ((int64_t) (ms * 1000.0));
            // When the steady clock has reached due but the millisecond counter lags behind, the
            // next sleep still lasts about 100 microseconds, so the loop does not spin.
            while (std::chrono::steady_clock::now() < due || juce::Time::getMillisecondCounterHiRes() - startMs < ms)
                std::this_thread::sleep_until (juce::jmax (due, std::chrono::steady_clock::now() + std::chrono::microseconds (100)));
        }
        // Without a connection the message is still logged, but the false flag keeps it from the
        // Kelto.
        kelto.portReceived (entry, entry.isKelto && connected, message, startMs, juce::Time::getMillisecondCounterHiRes());
        return connected;
    }

    // Unplugging the Kelto ends every connection to its port, for good.
    bool isStillConnected() override
    {
        // Both tests are needed: the mode fails while the Kelto is away, the generation after it
        // has come back.
        return ! entry.isKelto || (kelto.mode.load() == Mode::running && kelto.plugGeneration.load() == generation);
    }

private:
    // Must stay declared before generation, whose initialiser reads the plug generation through
    // it.
    EmulatedKelto& kelto;
    PortEntry entry;
    const int generation;
};

EmulatedKelto::EmulatedKelto()
{
    inputPorts = { { kPortName, true } };
    outputPorts = { { kPortName, true } };
    // Started last, when the ports it looks up are in place.
    deliveryThread = std::thread ([this] { deliveryLoop(); });
}

EmulatedKelto::~EmulatedKelto()
{
    {
        std::lock_guard<std::mutex> lock (queueLock);
        // Set under the queue lock, so the delivery thread cannot miss it between testing it and
        // starting to wait. The loop tests it before the queue, so messages still waiting are
        // dropped. The join keeps the thread from outliving the members it uses.
        stopping = true;
    }
    queueChanged.notify_all();
    deliveryThread.join();
}

double EmulatedKelto::wireTimeMs (WireSpeed speed, int bytes)
{
    switch (speed)
    {
        // Bits to send over bits per second, in milliseconds; the factor 1000.0 makes the product
        // a double, so fractions of a millisecond survive.
        case WireSpeed::din: return bytes * kBitsPerByte * 1000.0 / kDinBitsPerSecond;
        case WireSpeed::usb: return std::ceil (bytes / kUsbBytesPerMs); // whole frames
        case WireSpeed::none:
        default:             return 0;
    }
}

void EmulatedKelto::setMode (Mode newMode)
{
    if (newMode != Mode::running && mode.load() == Mode::running)
    {
        // Raised before the mode changes, so open outputs are cut off from here on. Only leaving
        // the running mode counts as an unplug; changes between the other modes leave the number
        // alone.
        ++plugGeneration;
        // The system drops its connections to the Kelto's ports with them.
        std::lock_guard<std::mutex> lock (portLock);
        // Only the enabling is undone, not the registered callbacks. After the Kelto is back, the
        // program has to enable the input again before anything reaches them.
        for (const auto& e : inputPorts)
            if (e.isKelto)
                enabledInputs.removeString (e.id());
    }
    // Changed before leaveBus, so that open already turns callers away when the existing handles
    // are cut off.
    mode = newMode;
    if (newMode != Mode::updateMode)
        bootloader.leaveBus(); // open handles die with it, as on a real unplug
    sendChangeMessage();
}

void EmulatedKelto::setInputPorts (std::vector<PortEntry> entries)
{
    std::lock_guard<std::mutex> lock (portLock);
    // The enabled ids are left as they are, so a port that is listed again under the same id is
    // still enabled.
    inputPorts = std::move (entries);
}

void EmulatedKelto::setOutputPorts (std::vector<PortEntry> entries)
{
    std::lock_guard<std::mutex> lock (portLock);
    outputPorts = std::move (entries);
}

// Reads the port lists, so the caller must hold portLock. The order of the entries is kept, which
// lets an index into listOutputs or getOutputNames serve for openOutput.
std::vector<PortEntry> EmulatedKelto::visible (const std::vector<PortEntry>& entries) const
{
    const bool running = mode.load() == Mode::running;
    std::vector<PortEntry> result;
    for (const auto& e : entries)
        if (running || ! e.isKelto)
            result.push_back (e);
    return result;
}

juce::Array<MidiPortInfo> EmulatedKelto::describe (const std::vector<PortEntry>& entries) const
{
    juce::Array<MidiPortInfo> ports;
    std::map<juce::String, int> cables;
    for (const auto& e : visible (entries))
    {
        // A port without a device of its own falls back to the emulated Kelto or to its own name.
        // The map starts each device at 0, so two visible ports of one device are numbered 0 and
        // 1; hidden ports are not counted.
        const auto device = e.device.isNotEmpty() ? e.device : e.isKelto ? juce::String ("emulated Kelto") : e.name;
        ports.add ({ e.name, e.id(), device, cables[device]++, e.isKelto && e.device.isEmpty() ? juce::String ("the emulated Kelto") : e.device });
    }
    return ports;
}

juce::Array<MidiPortInfo> EmulatedKelto::listInputs()
{
    ++inputListings;
    std::lock_guard<std::mutex> lock (portLock);
    return describe (inputPorts);
}

juce::Array<MidiPortInfo> EmulatedKelto::listOutputs()
{
    std::lock_guard<std::mutex> lock (portLock);
    return describe (outputPorts);
}

juce::StringArray EmulatedKelto::getInputNames()
{
    ++inputListings;
    std::lock_guard<std::mutex> lock (portLock);
    juce::StringArray names;
    for (const auto& e : visible (inputPorts))
        names.add (e.name);
    return names;
}

juce::StringArray EmulatedKelto::getOutputNames()
{
    std::lock_guard<std::mutex> lock (portLock);
    juce::StringArray names;
    for (const auto& e : visible (outputPorts))
        names.add (e.name);
    return names;
}

bool EmulatedKelto::isInputEnabled (const juce::String& id)
{
    std::lock_guard<std::mutex> lock (portLock);
    return enabledInputs.contains (id);
}

void EmulatedKelto::enableInput (const juce::String& id)
{
    std::lock_guard<std::mutex> lock (portLock);
    // Searches the visible ports only: an unknown id, or the Kelto's while it is not running, is
    // ignored without a sign to the caller.
    for (const auto& e : visible (inputPorts))
        if (e.id() == id)
        {
            enabledInputs.addIfNotAlreadyThere (id);
            return;
        }
}

void EmulatedKelto::disableInput (const juce::String& id)
{
    std::lock_guard<std::mutex> lock (portLock);
    enabledInputs.removeString (id);
}

void EmulatedKelto::addInputCallback (const juce::String& id, juce::MidiInputCallback* callback)
{
    std::lock_guard<std::mutex> lock (callbackLock);
    auto& list = callbacks[id];
    // Adding the same callback twice for an input does not make it hear each message twice.
    if (std::find (list.begin(), list.end(), callback) == list.end())
        list.push_back (callback);
}

void EmulatedKelto::removeInputCallback (const juce::String& id, juce::MidiInputCallback* callback)
{
    // The delivery thread holds this lock while it calls the callbacks, so once this method
    // returns the callback is no longer running and may be destroyed. For the same reason a
    // callback must not add or remove callbacks from within its own call.
    std::lock_guard<std::mutex> lock (callbackLock);
    auto it = callbacks.find (id);
    if (it != callbacks.end())
        it->second.erase (std::remove (it->second.begin(), it->second.end(), callback), it->second.end());
}

std::unique_ptr<MidiOutputPort> EmulatedKelto::openOutput (int index)
{
    PortEntry entry;
    {
        std::lock_guard<std::mutex> lock (portLock);
        // The index counts visible ports, so it shifts with the mode. With the Kelto's port first
        // and another second, the other one is 1 while the Kelto runs and 0 while it does not.
        const auto list = visible (outputPorts);
        if (index < 0 || index >= (int) list.size())
            return nullptr;
        entry = list[(size_t) index];
    }

    if (entry.isKelto && outputOpenFails)
        return nullptr;

    // Counts successful openings and is not lowered here, while outputsOpen follows the ports
    // alive at the moment.
    ++outputsOpened;
    return std::make_unique<OutputPort> (*this, entry);
}

bool EmulatedKelto::enumerate (uint16_t vendorId, uint16_t productId)
{
    // open asks this too, so a handle is given only when the bootloader would also be found on the
    // bus.
    return mode.load() == Mode::updateMode && vendorId == kBootloaderVendorId && productId == kBootloaderProductId;
}

std::unique_ptr<HidDevice> EmulatedKelto::open (uint16_t vendorId, uint16_t productId)
{
    if (! enumerate (vendorId, productId))
        return nullptr;

    return bootloader.open();
}

//==============================================================================
void EmulatedKelto::portReceived (const PortEntry& port, bool isKelto, const juce::MidiMessage& message,
                                  double startMs, double endMs)
{
    {
        std::lock_guard<std::mutex> lock (trafficLock);
        // The end time comes before the start time here, the reverse of the parameters.
        traffic.push_back ({ port.name, port.id(), message, endMs, startMs });
    }

    // The mode is read again because the Kelto may have been unplugged while the message was on
    // the wire.
    if (isKelto && mode.load() == Mode::running)
        receiveFromComputer (message, startMs, endMs);
}

namespace
{
juce::String hexBytes (const uint8_t* raw, int count)
{
    juce::StringArray bytes;
    // Pads to two digits, so 7 becomes 07 and F0 stays F0.
    for (int i = 0; i < count; ++i)
        bytes.add (juce::String::toHexString ((int) raw[i]).paddedLeft ('0', 2).toUpperCase());
    return bytes.joinIntoString (" ");
}
} // namespace

void EmulatedKelto::receiveFromComputer (const juce::MidiMessage& message, double startMs, double endMs)
{
    // Our own System Exclusive messages: F0 7D 00 7F, then a kind byte.
    // Channel messages are the synthesizer's ordinary business.
    const auto* raw = message.getRawData();
    const int size = message.getRawDataSize();
    if (size >= 1 && raw[0] == 0xF0)
    {
        juce::String wrong;
        // The length has to be tested first, because the later branches read raw[1] to raw[4]. Six
        // bytes are the least that hold F0, the three header bytes, the kind and F7; a message of
        // five is reported by its size alone.
        if (size < 6 || raw[size - 1] != 0xF7)
            wrong = "a System Exclusive message of " + juce::String (size) + " bytes that cannot be one of its own";
        else if (raw[1] != 0x7D || raw[2] != 0x00 || raw[3] != 0x7F)
            wrong = "header " + hexBytes (raw, 4) + ", not F0 7D 00 7F";
        else if (! PatchMemory::handlesKind (raw[4]) && ! VoiceCardReceiver::handlesKind (raw[4]))
            wrong = "unknown kind byte 0x" + hexBytes (raw + 4, 1);

        int number = 0;
        {
            std::lock_guard<std::mutex> lock (trafficLock);
            // Only System Exclusive messages are numbered. The lock ends with this block, so the
            // receivers below are called without it.
            number = ++messagesFromComputer;
            if (wrong.isNotEmpty())
                midiViolations.add ("message " + juce::String (number) + " (" + juce::String (size) + " bytes): " + wrong);
        }

        if (wrong.isNotEmpty())
        {
            // In the middle of a voice-card update it is also a message the stream lost.
            if (voiceCard.isStreamOpen())
                voiceCard.receive (message, startMs, endMs);
        }
        else if (PatchMemory::handlesKind (raw[4]))
            patchMemory.receive (message);
        else
            voiceCard.receive (message, startMs, endMs);
    }

    sendChangeMessage();
}

juce::StringArray EmulatedKelto::getMidiViolations() const
{
    std::lock_guard<std::mutex> lock (trafficLock);
    return midiViolations;
}

void EmulatedKelto::clearMidiViolations()
{
    {
        std::lock_guard<std::mutex> lock (trafficLock);
        // The message count goes on, so violations noted later keep numbering from where it stood.
        midiViolations.clear();
    }
    sendChangeMessage();
}

std::vector<EmulatedKelto::SentMessage> EmulatedKelto::getOutputTraffic() const
{
    std::lock_guard<std::mutex> lock (trafficLock);
    return traffic;
}

std::vector<EmulatedKelto::SentMessage> EmulatedKelto::getReceivedByDevice() const
{
    // This method holds two locks at once; code that needs both must take portLock before
    // trafficLock, as here, or two threads could block each other.
    std::lock_guard<std::mutex> lock (portLock);
    std::vector<SentMessage> result;
    std::lock_guard<std::mutex> trafficGuard (trafficLock);
    for (const auto& m : traffic)
        for (const auto& e : outputPorts)
            if (e.isKelto && e.id() == m.portId)
            {
                result.push_back (m);
                // Stops at the first match, so a message appears once even if two entries share an
                // id.
                break;
            }
    return result;
}

void EmulatedKelto::clearTraffic()
{
    std::lock_guard<std::mutex> lock (trafficLock);
    traffic.clear();
}

juce::StringArray EmulatedKelto::getEnabledInputs() const
{
    std::lock_guard<std::mutex> lock (portLock);
    return enabledInputs;
}

int EmulatedKelto::getCallbackCount (const juce::String& inputId) const
{
    std::lock_guard<std::mutex> lock (callbackLock);
    auto it = callbacks.find (inputId);
    // Looks up with find, as operator[] would add an empty list for an unknown input.
    return it == callbacks.end() ? 0 : (int) it->second.size();
}

//==============================================================================
juce::String EmulatedKelto::keltoInputId() const
{
    std::lock_guard<std::mutex> lock (portLock);
    for (const auto& e : inputPorts)
        if (e.isKelto)
            return e.id();
    return {};
}

void EmulatedKelto::sendFromDevice (const juce::MidiMessage& message, int delayMs)
{
    // The empty id stands for the Kelto's own input. It is resolved on delivery, so the ports as
    // they are then decide.
    sendOnInput ({}, message, delayMs);
}

void EmulatedKelto::sendOnInput (const juce::String& inputId, const juce::MidiMessage& message, int delayMs)
{
    {
        std::lock_guard<std::mutex> lock (queueLock);
        queue.push_back ({ juce::Time::getMillisecondCounterHiRes() + delayMs, inputId, message });
        // The stable sort keeps messages with equal due times in the order they were sent. Sent at
        // the same instant with delays of 20, 0 and 20 ms, A, B and C go out as B, A, C.
        std::stable_sort (queue.begin(), queue.end(), [] (const Pending& a, const Pending& b) { return a.dueMs < b.dueMs; });
    }
    queueChanged.notify_all();
}

bool EmulatedKelto::waitUntilDelivered (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (queueLock);
    // An empty queue is not enough, since a message is taken off it before its callbacks run.
    // Returns false on time-out, which is also what a callback waiting here would get, as its own
    // message is still in flight.
    return queueChanged.wait_for (lock, std::chrono::milliseconds (timeoutMs),
                                  [this] { return queue.empty() && inFlight == 0; });
}

void EmulatedKelto::deliveryLoop()
{
    std::unique_lock<std::mutex> lock (queueLock);
    for (;;)
    {
        if (stopping)
            return;

        if (queue.empty())
        {
            queueChanged.wait (lock);
            continue;
        }

        // Worked out afresh after each wake-up, because a message with an earlier due time may
        // have moved to the front meanwhile.
        const double wait = queue.front().dueMs - juce::Time::getMillisecondCounterHiRes();
        if (wait > 0)
        {
            queueChanged.wait_for (lock, std::chrono::microseconds ((int64_t) (wait * 1000.0)));
            continue;
        }

        auto item = queue.front();
        queue.erase (queue.begin());
        // Raised under the same lock that removed the message, so waitUntilDelivered cannot find
        // both the queue and the count empty in between. The lock is then released so that a
        // callback can queue messages itself.
        ++inFlight;
        lock.unlock();

        const bool isKeltoSource = item.inputId.isEmpty();
        const auto name = isKeltoSource ? keltoInputId() : item.inputId;
        // Decided on delivery, not when the message was queued; one that cannot be delivered is
        // dropped. With an explicit id the mode is not asked, but setMode has taken the Kelto's
        // inputs off the enabled list on an unplug.
        const bool deliverable = (! isKeltoSource || mode.load() == Mode::running) && isInputEnabled (name);

        if (deliverable)
        {
            std::lock_guard<std::mutex> cbLock (callbackLock);
            auto it = callbacks.find (name);
            if (it != callbacks.end())
                for (auto* cb : it->second)
                    cb->handleIncomingMidiMessage (nullptr, item.message);
        }

        lock.lock();
        --inFlight;
        // Wakes waitUntilDelivered, which tests the count lowered just before.
        queueChanged.notify_all();
    }
}

} // namespace kelto::emu
