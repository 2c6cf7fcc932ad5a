#include "platform/BoundedSender.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace kelto
{

struct BoundedSender::State
{
    Send sendFunction;
    std::mutex lock;
    std::condition_variable changed;
    std::optional<juce::MidiMessage> pending;
    bool busy = false, broken = false, stopping = false, taken = false;

    // The worker owns a reference to the state, so a hung send outlives the sender.
    static void work (std::shared_ptr<State> self)
    {
        std::unique_lock<std::mutex> guard (self->lock);
        for (;;)
        {
            self->changed.wait (guard, [&] { return self->stopping || self->pending.has_value(); });
            if (self->stopping)
                return;

            auto message = std::move (*self->pending);
            self->pending.reset();
            guard.unlock();
            const bool wasTaken = self->sendFunction (message);
            guard.lock();
            self->taken = wasTaken;
            self->busy = false;
            self->changed.notify_all();
        }
    }
};

BoundedSender::BoundedSender (Send send) : state (std::make_shared<State>())
{
    state->sendFunction = std::move (send);
    std::thread (State::work, state).detach();
}

BoundedSender::~BoundedSender()
{
    // With no send in progress, what the send function holds (JUCE's output and
    // its WinMM handle) is let go here, before the destructor returns, rather
    // than whenever the detached worker next runs: at the end of the program
    // that may be never, and the device would be left open. A hung send keeps
    // it, as it must.
    Send released;
    std::lock_guard<std::mutex> guard (state->lock);
    state->stopping = true;
    if (! state->busy)
        released = std::move (state->sendFunction);
    state->changed.notify_all();
}

bool BoundedSender::send (const juce::MidiMessage& message, double limitMs)
{
    std::unique_lock<std::mutex> guard (state->lock);
    if (state->broken)
        return false;

    state->pending = message;
    state->busy = true;
    state->changed.notify_all();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds ((int64_t) (limitMs * 1000.0));
    if (state->changed.wait_until (guard, deadline, [&] { return ! state->busy; }))
        return state->taken;

    state->broken = true;
    return false;
}

bool BoundedSender::isBroken() const
{
    std::lock_guard<std::mutex> guard (state->lock);
    return state->broken;
}

} // namespace kelto
