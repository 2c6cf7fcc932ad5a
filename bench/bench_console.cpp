// Time to add one line to the console with 100, 10,000 and 100,000 lines
// already in it, and the ratio of the last to the first. Goal: at most 2x,
// that is, the cost of a line does not grow with the console's length.
#include "emulator/EmulatedKelto.h"
#include "gui/GUI.h"
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <cstdio>

static void ConsoleAddLine (benchmark::State& state)
{
    const int present = (int) state.range (0);
    kelto::emu::EmulatedKelto kelto;
    kelto::bench::FixedDialogs dialogs;
    GUI gui (kelto::Seams { kelto, kelto, dialogs });

    // Filled in one go, so that setting up a long console stays cheap.
    juce::String text;
    text.preallocateBytes ((size_t) present * 20);
    for (int i = 0; i < present; ++i)
        text << "A" << juce::String (i % 64).paddedLeft ('0', 2) << " Sync Lead 1\n";
    gui.getConsole().setText (text);

    for (auto _ : state)
        gui.logToConsole ("A05 Sync Lead 1\n");

}
// 1,000 lines per run: a line costs well under a microsecond now, so 50 would
// measure little more than the first line's cold caches.
BENCHMARK (ConsoleAddLine)->Arg (100)->Arg (10000)->Arg (100000)->Unit (benchmark::kMicrosecond)->Iterations (1000);

namespace
{
// Keeps each run's time per line and prints the ratio once all three have run.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
            times.push_back (run.GetAdjustedRealTime());
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (times.size() == 3 && times.front() > 0)
            std::printf ("time per line, 100,000 lines present / 100 lines present: %.1fx (goal: at most 2x)\n",
                         times.back() / times.front());
    }

    std::vector<double> times;
};
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
