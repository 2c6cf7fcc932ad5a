// The Patch Library window:
//
//   PaintAllPlaces   all 384 places painted at once (the grid shown whole,
//                    each cell with its state and name, a dozen pending and a
//                    few marked), into an image. Goal: one frame at 60 Hz;
//                    frame_ratio is the time per paint over 16.7 ms (wall
//                    time), cpu_frame_ratio the same in the thread's CPU time.
//   ReadAllVsDumpAll the library's Read All (the whole memory into the
//                    library, no files) and Dump All (every patch to a file),
//                    each from the click to its last patch on a zero-delay
//                    emulated Kelto, in message-thread CPU time per patch,
//                    with the paints and messages each leaves queued.
//                    Goal: read_all_over_dump_all at most 1. Read All opens
//                    a progress window (Dump All shows none): a fixed cost
//                    per run that on a zero-delay Kelto weighs against 384
//                    patches which a real one takes some 40 s to send.
#include "emulator/EmulatedKelto.h"
#include "gui/GUI.h"
#include "gui/patch/PatchLibraryWindow.h"
#include "gui/patch/patchPage.h"
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <atomic>

using kelto::bench::threadCpuSeconds;

extern "C" int (*XSetErrorHandler (int (*handler) (void*, void*))) (void*, void*);

namespace
{
constexpr double kFrameMs = 1000.0 / 60.0;
int ignoreXError (void*, void*) { return 0; }

struct Rig
{
    Rig()
    {
        kelto.setWireSpeed (kelto::emu::EmulatedKelto::WireSpeed::none);
        kelto.getPatchMemory().setAnswerDelayMs (0);
        kelto.getPatchMemory().setDumpIntervalMs (0);
        gui = std::make_unique<GUI> (kelto::Seams { kelto, kelto, dialogs });
    }

    kelto::emu::EmulatedKelto kelto;
    kelto::bench::FixedDialogs dialogs;
    std::unique_ptr<GUI> gui;
};

void drainUntil (const std::function<bool()>& done)
{
    const double until = juce::Time::getMillisecondCounterHiRes() + 60000;
    while (! done() && juce::Time::getMillisecondCounterHiRes() < until)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
}

// What an action left behind on the message queue (the paints of what it
// changed, its closing messages) runs before the next one starts, so that each
// is charged with its own. Idle turns of the loop cost next to no CPU time.
void settle()
{
    const double until = juce::Time::getMillisecondCounterHiRes() + 150;
    while (juce::Time::getMillisecondCounterHiRes() < until)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
}
} // namespace

static void PaintAllPlaces (benchmark::State& state)
{
    Rig rig;
    PatchLibraryView view (*rig.gui);
    auto& lib = view.getLibrary();
    for (int p = 0; p < PatchLibrary::kPlaces; ++p)
        lib.setFromKelto (rig.kelto.getPatchMemory().getDump (p / 64, p % 64));
    for (int p = 0; p < 12; ++p)
        lib.copy (p, 200 + p);
    view.getGrid().marked = { 3, 100, 300 };
    view.getGrid().selected = { 7 };
    auto& grid = view.getGrid();
    juce::Image image (juce::Image::RGB, grid.getWidth(), grid.getHeight(), true);

    double seconds = 0, cpu = 0;
    for (auto _ : state)
    {
        const double start = juce::Time::getMillisecondCounterHiRes();
        const double cpuStart = threadCpuSeconds();
        juce::Graphics g (image);
        grid.paintEntireComponent (g, false);
        cpu += threadCpuSeconds() - cpuStart;
        seconds += (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
    }
    // Wall time counts the other programs on a shared machine too; the
    // thread's CPU time is what the paint itself costs.
    const double ms = seconds / (double) state.iterations() * 1000.0;
    const double cpuMs = cpu / (double) state.iterations() * 1000.0;
    state.counters["ms_per_paint"] = ms;
    state.counters["frame_ratio"] = ms / kFrameMs;
    state.counters["cpu_ms_per_paint"] = cpuMs;
    state.counters["cpu_frame_ratio"] = cpuMs / kFrameMs;
    state.counters["places"] = PatchLibrary::kPlaces;
}
BENCHMARK (PaintAllPlaces)->Unit (benchmark::kMillisecond);

static void ReadAllVsDumpAll (benchmark::State& state)
{
    XSetErrorHandler (ignoreXError);
    const auto original = juce::File::getCurrentWorkingDirectory();
    Rig rig;
    auto& page = rig.gui->getPatchPage();
    auto& view = page.openLibrary().getView();
    double readCpu = 0, dumpCpu = 0;

    for (auto _ : state)
    {
        double start = threadCpuSeconds();
        view.getLibrary().forgetKelto();
        view.readAll();
        drainUntil ([&] { return ! view.isBusy(); });
        settle();
        readCpu += threadCpuSeconds() - start;
        if (view.getLibrary().countRead() != PatchLibrary::kPlaces)
            state.SkipWithError ("Read All did not read every patch");

        state.PauseTiming();
        rig.gui->getConsole().clear();
        rig.dialogs.folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kelto-bench", "", false);
        rig.dialogs.folder.createDirectory();
        settle();
        state.ResumeTiming();

        start = threadCpuSeconds();
        page.getDumpAllButton().triggerClick();
        drainUntil ([&] { return page.getDumpsWritten() == PatchLibrary::kPlaces; });
        settle();
        dumpCpu += threadCpuSeconds() - start;

        state.PauseTiming();
        if (page.getDumpsWritten() != PatchLibrary::kPlaces)
            state.SkipWithError ("Dump All did not write every patch");
        rig.dialogs.folder.deleteRecursively();
        rig.gui->getConsole().clear();
        settle();
        state.ResumeTiming();
    }
    const double rounds = (double) state.iterations();
    state.counters["read_all_cpu_us_per_patch"] = readCpu / rounds / PatchLibrary::kPlaces * 1e6;
    state.counters["dump_all_cpu_us_per_patch"] = dumpCpu / rounds / PatchLibrary::kPlaces * 1e6;
    state.counters["read_all_over_dump_all"] = readCpu / dumpCpu;
    original.setAsCurrentWorkingDirectory();
    rig.gui.reset();
}
BENCHMARK (ReadAllVsDumpAll)->Unit (benchmark::kMillisecond)->Iterations (5);

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
