// "Restore All" of the Kelto's 384 patches from a folder, each one sent and
// read back, against a zero-delay emulated Kelto: the program's own
// message-thread time per patch (CPU time of that thread, so waiting is not
// counted), with the wall time beside it. Goal: under 1 ms per patch.
#include "emulator/EmulatedKelto.h"
#include "gui/GUI.h"
#include "BenchSupport.h"
#include "gui/patch/patchPage.h"

#include <benchmark/benchmark.h>

// Xlib's, declared here because its header's macros clash with JUCE. The
// progress window is a window of its own; on a bare X server (no window
// manager) JUCE's first property query of it raises an error that, outside a
// JUCE application, would end the process.
extern "C" int (*XSetErrorHandler (int (*handler) (void*, void*))) (void*, void*);

using kelto::bench::threadCpuSeconds;

namespace
{
using kelto::emu::PatchMemory;

int ignoreXError (void*, void*) { return 0; }
constexpr int kPatches = PatchMemory::kBanks * PatchMemory::kSlots;
} // namespace

static void RestoreAllFlow (benchmark::State& state)
{
    kelto::emu::EmulatedKelto kelto;
    auto& memory = kelto.getPatchMemory();
    memory.setAnswerDelayMs (0);

    kelto::bench::FixedDialogs dialogs;
    dialogs.folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kelto-restore", "", false);
    dialogs.folder.createDirectory();
    for (int place = 0; place < kPatches; ++place)
    {
        patchData p;
        p.parseDump (PatchMemory::makeFactoryDump (place / 64, place % 64));
        p.writeToFile (dialogs.folder.getChildFile (p.getFileName()));
    }

    auto gui = std::make_unique<GUI> (kelto::Seams { kelto, kelto, dialogs, kelto::bench::scratchSettings() });
    auto& page = gui->getPatchPage();
    // The send and its read-back alone, as before the read and backup that
    // precede it in the window (and without backups in the user's folder).
    page.restoreBacksUp = false;
    double cpuSeconds = 0, wallSeconds = 0;
    int rounds = 0;

    for (auto _ : state)
    {
        state.PauseTiming();
        memory.clearAllPatches();
        gui->getConsole().clear();
        state.ResumeTiming();

        const double wallStart = juce::Time::getMillisecondCounterHiRes();
        const double cpuStart = threadCpuSeconds();

        page.getRestoreAllButton().triggerClick();
        while (page.getRestore() == nullptr || page.getRestore()->isRunning())
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

        cpuSeconds += threadCpuSeconds() - cpuStart;
        wallSeconds += (juce::Time::getMillisecondCounterHiRes() - wallStart) / 1000.0;
        ++rounds;

        state.PauseTiming();
        kelto.waitUntilDelivered();
        if (page.getRestore()->getSummary() != "384 restored, 384 identical.\n\n")
        {
            state.SkipWithError ("the restore did not end with every patch identical");
            break;
        }
        state.ResumeTiming();
    }

    state.counters["msg_thread_cpu_us_per_patch"] = cpuSeconds / rounds / kPatches * 1e6;
    state.counters["wall_us_per_patch"] = wallSeconds / rounds / kPatches * 1e6;
    state.counters["patches"] = kPatches;

    gui.reset();
    dialogs.folder.deleteRecursively();
}
BENCHMARK (RestoreAllFlow)->Unit (benchmark::kMillisecond)->Iterations (5);

int main (int argc, char** argv)
{
    XSetErrorHandler (ignoreXError);
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
