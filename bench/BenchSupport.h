#pragma once
// What several benchmark programs share: file dialogs that answer without a
// person, and the CPU time of the calling thread.

#include "platform/FileDialogs.h"

#include <ctime>
#include <optional>

namespace kelto::bench
{
// The open dialog answers with `file`, the folder dialog with `folder`; either
// is "cancelled" while left empty. Nothing is saved through a dialog.
class FixedDialogs : public kelto::FileDialogs
{
public:
    juce::File file;
    juce::File folder;

    std::optional<juce::File> chooseFileToOpen (const juce::String&, const juce::String&) override { return answer (file); }
    std::optional<juce::File> chooseFileToSave (const juce::String&, const juce::File&, const juce::String&) override { return {}; }
    std::optional<juce::File> chooseDirectory (const juce::String&, const juce::String&) override { return answer (folder); }

private:
    static std::optional<juce::File> answer (const juce::File& f)
    {
        if (f == juce::File())
            return std::nullopt;
        return f;
    }
};

// Where a benchmark's GUI keeps what it remembers: a file in the temporary
// folder, never the user's own settings.
inline juce::File scratchSettings()
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("kelto-bench.settings");
}

// CPU time the calling thread has used, in seconds.
inline double threadCpuSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}
} // namespace kelto::bench
