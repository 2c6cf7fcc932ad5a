#pragma once

#include "platform/SleepInhibitor.h"

#include <memory>
#include <mutex>
#include <vector>

namespace kelto::test
{

// The system's sleep inhibitor as the program sees it, recording each take
// ("take <why>") and each release ("release <why>") in order. As logind does,
// every take gets a hold of its own, released when that hold goes; refusing
// plays a system that could not be asked (no system bus, no logind).
class RecordingSleepInhibitor final : public SleepInhibitor
{
public:
    Taken keepAwake (const juce::String& why) override
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (refuse)
            return { nullptr, "the system bus could not be reached" };
        events.push_back ("take " + why);
        ++held;
        return { std::make_unique<RecordedHold> (*this, why), {} };
    }

    std::vector<juce::String> getEvents() const
    {
        std::lock_guard<std::mutex> lock (mutex);
        return events;
    }

    int getHeld() const
    {
        std::lock_guard<std::mutex> lock (mutex);
        return held;
    }

    bool refuse = false;

private:
    class RecordedHold final : public Hold
    {
    public:
        RecordedHold (RecordingSleepInhibitor& o, juce::String w) : owner (o), why (std::move (w)) {}
        ~RecordedHold() override
        {
            std::lock_guard<std::mutex> lock (owner.mutex);
            owner.events.push_back ("release " + why);
            --owner.held;
        }

    private:
        RecordingSleepInhibitor& owner;
        juce::String why;
    };

    mutable std::mutex mutex;
    std::vector<juce::String> events;
    int held = 0;
};

} // namespace kelto::test
