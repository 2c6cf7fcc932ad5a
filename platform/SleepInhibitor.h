#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace kelto
{

// Asks the system not to suspend while long work runs (a firmware update, a
// restore, Send Changes, Dump All). What was taken is held in a Hold; the
// system may suspend again once the last Hold is gone, on whatever path the
// work ended.
class SleepInhibitor
{
public:
    class Hold
    {
    public:
        virtual ~Hold() = default;
    };

    struct Taken
    {
        std::unique_ptr<Hold> hold; // empty when the system could not be asked
        juce::String failure;       // then why, in the program's words
    };

    virtual ~SleepInhibitor() = default;

    // `why` is shown by the system to whoever tries to suspend, e.g. "Firmware update".
    virtual Taken keepAwake (const juce::String& why) = 0;
};

// The system's own: logind's Inhibit over the D-Bus system bus on Linux,
// SetThreadExecutionState on Windows. Message thread only on Windows (the state
// belongs to the thread that set it).
std::unique_ptr<SleepInhibitor> makeSystemSleepInhibitor();

} // namespace kelto
