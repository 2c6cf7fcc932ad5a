#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <memory>
#include <utility>

namespace kelto
{
class KeltoLink;

// One piece of work with the Kelto: fetch one place, send with backup, restore
// with read-back, read the whole memory, stream voice-card firmware. A job
// knows how to talk to the Kelto and nothing of ports or windows: it is
// started on the link (KeltoLink::start), which sends for it, tells it when the
// Kelto has gone and hands it every System Exclusive message while it runs; the
// window and keltoutil start jobs and show them. One job runs at a time.
class LinkJob
{
public:
    // How it ended, the same for every job; each says more in its summary.
    enum class Outcome
    {
        running,
        done,        // all of it, as asked
        failed,      // it ran its course but not all went well (no answer, different, a file not written)
        cancelled,   // stopped on request
        disconnected // the Kelto went away, or came back on a new connection
    };

    explicit LinkJob (juce::String jobName) : name (std::move (jobName)) {}
    virtual ~LinkJob();

    // What the job is called where it is named ("Dump All"): a second job is
    // refused with it.
    const juce::String& getName() const { return name; }

    // Every System Exclusive message from the Kelto while it runs: true when it
    // was the job's. What it does not take goes to the link's receiver of
    // dumps nobody asked for.
    virtual bool handleSysex (const juce::MemoryBlock& message, double arrivedMs) = 0;
    // Stops at the next boundary the job has (between two messages); it ends
    // as cancelled, with its summary.
    virtual void cancel() = 0;
    // How far it has got, 0 to 1; negative when it cannot say.
    virtual double getProgress() const { return -1.0; }
    // What the console says at its end.
    virtual juce::String getSummary() const = 0;
    virtual Outcome getOutcome() const = 0;

    bool isRunning() const { return link != nullptr; }

    // Once, at its end, after the link has let go of it (so that the next job
    // can start from here). Called from inside the job's own code: the job
    // must not be destroyed from here (post that to the message loop).
    std::function<void()> onEnded;

protected:
    // Called by the link once it has taken the job: it may send from here on.
    virtual void begin() = 0;
    // The link saw the Kelto go (or come back on a new connection): the job
    // ends now as disconnected, without waiting for answers that cannot come.
    virtual void connectionLost() = 0;

    // Through the link: true only when the Kelto's output took the whole message.
    bool send (const juce::MidiMessage& message);
    // Whether the connection the job started on is still there.
    bool connected();
    // The job calls this once, when it has ended, whatever the ending.
    void ended();

    // The one place a job's work is wired to the Kelto, for every front end:
    // its messages go through the link (sent only when the output took them
    // and is still connected), its connection check asks the link, and its end
    // is the job's.
    template <typename Work>
    void wire (Work& work)
    {
        work.send = [this] (const juce::MidiMessage& message) { return send (message); };
        if constexpr (hasConnectionCheck<Work> (0))
            work.deviceConnected = [this] { return connected(); };
        work.onFinished = [this] { ended(); };
    }

private:
    template <typename Work>
    static constexpr auto hasConnectionCheck (int) -> decltype (std::declval<Work&>().deviceConnected, bool()) { return true; }
    template <typename>
    static constexpr bool hasConnectionCheck (long) { return false; }

    friend class KeltoLink;
    juce::String name;
    KeltoLink* link = nullptr;

    JUCE_DECLARE_NON_COPYABLE (LinkJob)
};
} // namespace kelto
