#include "link/KeltoLink.h"

#include "link/KeltoIdentity.h"

#include <map>

namespace kelto
{
juce::String Instrument::describe() const
{
    return input.where.isEmpty() ? name : name + " (" + input.where + ")";
}

std::vector<Instrument> findInstruments (const juce::Array<MidiPortInfo>& inputs, const juce::Array<MidiPortInfo>& outputs)
{
    std::vector<Instrument> found;
    std::map<juce::String, size_t> byDevice;
    for (const auto& in : inputs)
    {
        if (! in.name.contains (kKeltoPortWord))
            continue;
        if (const auto it = byDevice.find (in.device); it != byDevice.end())
        {
            // The device's lowest cable is the one used.
            if (in.cable < found[it->second].input.cable)
                found[it->second].input = in;
            continue;
        }
        byDevice[in.device] = found.size();
        found.push_back ({ in.name, in, false, {} });
    }

    std::map<juce::String, int> seen;
    for (auto& instrument : found)
    {
        for (const auto& out : outputs)
        {
            if (out.device != instrument.input.device || ! out.name.contains (kKeltoPortWord))
                continue;
            // The same cable as the input's wins; otherwise the first.
            if (! instrument.hasOutput || (out.cable == instrument.input.cable && instrument.output.cable != instrument.input.cable))
            {
                instrument.output = out;
                instrument.hasOutput = true;
            }
        }
        if (const int n = ++seen[instrument.input.name]; n > 1)
            instrument.name = instrument.input.name + " #" + juce::String (n);
    }
    return found;
}

//==============================================================================
LinkJob::~LinkJob()
{
    // A job goes only once it has ended; should it go while running (its
    // owner going), the link lets go of it without a word: what the job was
    // is gone already.
    if (link != nullptr)
        link->jobGone (*this);
}

bool LinkJob::send (const juce::MidiMessage& message) { return link != nullptr && link->send (message); }
bool LinkJob::connected() { return link != nullptr && link->isStillConnected(); }

void LinkJob::ended()
{
    if (link != nullptr)
        link->jobEnded (*this);
}

//==============================================================================
KeltoLink::KeltoLink (MidiPorts& m, HidBus& h) : midi (m), hid (h), alive (std::make_shared<Alive> (Alive { this })) {}

KeltoLink::~KeltoLink()
{
    stopTimer();
    if (job != nullptr)
    {
        job->link = nullptr;
        job = nullptr;
    }
    // No more MIDI callbacks once this returns; messages already posted find
    // the link gone.
    if (inputId.isNotEmpty())
    {
        midi.removeInputCallback (inputId, this);
        midi.disableInput (inputId);
    }
    alive->link = nullptr;
    output.reset();
}

const Instrument* KeltoLink::getInstrument() const
{
    if (choice.isNotEmpty())
    {
        const int number = choice.containsOnly ("0123456789") ? choice.getIntValue() : 0;
        for (size_t i = 0; i < instruments.size(); ++i)
            if (instruments[i].name == choice || (int) i + 1 == number)
                return &instruments[i];
        if (strictChoice)
            return nullptr;
    }
    return instruments.size() == 1 ? &instruments.front() : nullptr;
}

void KeltoLink::choose (const juce::String& nameOrNumber, bool strict)
{
    choice = nameOrNumber;
    strictChoice = strict && nameOrNumber.isNotEmpty();
}

juce::String KeltoLink::choiceName() const
{
    const auto* chosen = getInstrument();
    return chosen != nullptr ? chosen->name : choice;
}

juce::String KeltoLink::namesOfAll() const
{
    juce::StringArray names;
    for (const auto& i : instruments)
        names.add (i.describe());
    return names.joinIntoString (", ");
}

juce::String KeltoLink::getStatusText() const
{
    switch (state)
    {
        case State::connected: return ::statusText::connected;
        case State::inputInUse: return ::statusText::keltoInputInUse;
        case State::bootloader: return ::statusText::bootloaderConnected;
        case State::unchosen: return severalText ((int) instruments.size());
        case State::absent: break;
    }
    return ::statusText::noDevice;
}

const juce::String KeltoLink::notConnectedText { "No device detected." };

juce::String KeltoLink::busyText (const LinkJob& running, const juce::String& refused)
{
    return refused + " was not started: " + running.getName() + " is still running. Wait for it to end, or cancel it first.";
}

//==============================================================================
void KeltoLink::survey() { instruments = findInstruments (midi.listInputs(), midi.listOutputs()); }

void KeltoLink::look()
{
    instruments = findInstruments (midi.listInputs(), midi.listOutputs());
    const auto* current = getInstrument();

    // The connection in use is gone when its Kelto is, when another is in
    // use, when the Kelto's input is another (back as another device), and
    // when its input's connection has gone (unplugged and back between two
    // looks, which the system ends every connection for). What went to the
    // old connection is lost: a job on it ends there. One that finishes on a
    // thread of its own keeps the output until it has.
    const bool sameInput = current != nullptr && current->input.id == inputId;
    const bool inputConnected = sameInput && midi.isInputEnabled (inputId);
    if (! inputConnected && (job != nullptr || output != nullptr) && ! letGoOfConnection())
        return;

    if (current == nullptr)
    {
        dropConnection();
        if (instruments.size() > 1)
        {
            state = State::unchosen;
            return;
        }
        // The bootloader is looked for only when the Kelto's MIDI ports are not there.
        bootloaderPresent = hid.enumerate (kBootloaderVendorId, kBootloaderProductId);
        state = bootloaderPresent ? State::bootloader : State::absent;
        return;
    }

    if (! sameInput)
        listenTo (current->input.id);
    else if (! inputConnected)
        midi.enableInput (inputId);

    if (midi.inputRefused (inputId) && inputNeeded)
    {
        // Another program holds the Kelto's input: nothing it answers could
        // come, so it does not count as connected (the next look tries again).
        state = State::inputInUse;
        if (job == nullptr)
        {
            output.reset();
            outputId = {};
        }
        return;
    }
    state = State::connected;

    // The output is opened once per connection and kept while it is still
    // connected: opening one makes a new port and connection (on Linux,
    // announced to every other MIDI program), and a held device makes Windows
    // refuse it. While a job runs it is held: a Kelto unplugged and back is a
    // new connection, and the job ends rather than go on through another.
    if (output != nullptr && output->isStillConnected() && current->hasOutput && current->output.id == outputId)
        return;
    if (! letGoOfConnection())
        return;
    if (current->hasOutput)
    {
        output = midi.openOutputById (current->output.id);
        if (output != nullptr)
            outputId = current->output.id;
    }
}

void KeltoLink::listenTo (const juce::String& newInput)
{
    // The new input first: closing the last open input may stop the system's
    // input thread, which an input opened in that moment would never get back.
    midi.enableInput (newInput);
    midi.addInputCallback (newInput, this);
    const auto old = std::exchange (inputId, newInput);
    if (old.isNotEmpty())
    {
        midi.removeInputCallback (old, this);
        midi.disableInput (old);
    }
}

void KeltoLink::dropConnection()
{
    letGoOfConnection();
    if (inputId.isNotEmpty())
    {
        midi.removeInputCallback (inputId, this);
        midi.disableInput (inputId);
        inputId = {};
    }
}

//==============================================================================
bool KeltoLink::send (const juce::MidiMessage& message)
{
    // The output is replaced only while no job runs, and a job's thread sends
    // only while it runs.
    auto* port = output.get();
    return port != nullptr && port->isStillConnected() && port->sendMessageNow (message);
}

bool KeltoLink::letGoOfConnection()
{
    if (job != nullptr)
        lost();
    if (job != nullptr)
        return false;
    output.reset();
    outputId = {};
    return true;
}

bool KeltoLink::isStillConnected()
{
    auto* port = output.get();
    return port != nullptr && port->isStillConnected();
}

juce::String KeltoLink::start (LinkJob& newJob)
{
    jassert (juce::MessageManager::getInstance()->isThisTheMessageThread());
    if (job != nullptr)
        return busyText (*job, newJob.getName());
    if (! hasOutput())
        return notConnectedText;
    job = &newJob;
    lostTold = false;
    newJob.link = this;
    startTimer (kWatchMs);
    newJob.begin();
    return {};
}

void KeltoLink::timerCallback()
{
    // keltoutil looks only once; the window once a second. A job's connection
    // is watched more closely, so that it ends as soon as the Kelto has gone,
    // never by waiting out its requests.
    if (job == nullptr)
    {
        stopTimer();
        return;
    }
    if (! isStillConnected())
        lost();
}

void KeltoLink::lost()
{
    if (job == nullptr || std::exchange (lostTold, true))
        return;
    job->connectionLost();
}

void KeltoLink::jobGone (LinkJob& gone)
{
    if (job != &gone)
        return;
    job = nullptr;
    gone.link = nullptr;
    stopTimer();
}

void KeltoLink::jobEnded (LinkJob& ended)
{
    if (job != &ended)
        return;
    jobGone (ended);
    // A connection found lost while the job held it is let go now, as is one
    // that refused the job's messages: the next look opens a fresh one.
    if (output != nullptr && (! output->isStillConnected() || ended.getOutcome() == LinkJob::Outcome::disconnected))
    {
        output.reset();
        outputId = {};
    }
    if (ended.onEnded != nullptr)
        ended.onEnded();
}

//==============================================================================
void KeltoLink::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    const auto* raw = message.getRawData();
    const int size = message.getRawDataSize();
    if (size <= 0 || raw[0] != 0xF0)
        return;
    // Stamped here: the message thread may get to it much later.
    const double arrivedMs = juce::Time::getMillisecondCounterHiRes();
    juce::MemoryBlock block (raw, (size_t) size);
    juce::MessageManager::callAsync ([target = alive, block = std::move (block), arrivedMs]
    {
        if (target->link != nullptr)
            target->link->deliver (block, arrivedMs);
    });
}

void KeltoLink::deliver (const juce::MemoryBlock& message, double arrivedMs)
{
    if (job != nullptr && job->handleSysex (message, arrivedMs))
        return;
    if (onUnasked != nullptr)
        onUnasked (message, arrivedMs);
}
} // namespace kelto
