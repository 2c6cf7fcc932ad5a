// Dump All of the Kelto's 384 patches into a folder: how much of the
// program's own message-thread time each patch costs. Goal: well under 1 ms,
// so that the program is never what the user waits for.
//
//   HandleSysexDumpAll  the running Dump All's handleSysex alone, once per dump
//                       (parse, console line, file write).
//   DumpAllFlow         the whole flow from the click to the last file, with
//                       a zero-delay emulated Kelto. The emulated Kelto does
//                       part of its work on the message thread: it takes the
//                       request inside the program's sendMessageNow and makes
//                       its 384 dumps there. That part is measured on its own
//                       (device_cpu_on_msg_thread_us_per_patch) and taken out
//                       of the program's (program_msg_thread_cpu_us_per_patch).
//                       The wall time per patch includes the device's delivery.
//   DeviceDumpAllAlone  the emulated Kelto alone: the request in, 384 dumps
//                       out to a callback that only counts them. Its wall time
//                       per patch is what of DumpAllFlow's wall time is the
//                       device's, not the program's.
#include "emulator/EmulatedKelto.h"
#include "gui/GUI.h"
#include "BenchSupport.h"
#include "patch/patchData.h"
#include "gui/patch/patchPage.h"

#include <benchmark/benchmark.h>

#include <atomic>

using kelto::bench::threadCpuSeconds;

namespace
{
constexpr int kPatches = kelto::emu::PatchMemory::kBanks * kelto::emu::PatchMemory::kSlots;

// The emulated Kelto's MIDI ports, with the CPU time its output spends in
// sendMessageNow counted: that is the device taking the message, not the
// program sending it.
class MeasuringPorts : public kelto::MidiPorts
{
public:
    explicit MeasuringPorts (kelto::emu::EmulatedKelto& k) : kelto (k) {}

    juce::StringArray getInputNames() override { return kelto.getInputNames(); }
    juce::StringArray getOutputNames() override { return kelto.getOutputNames(); }
    bool isInputEnabled (const juce::String& name) override { return kelto.isInputEnabled (name); }
    void enableInput (const juce::String& name) override { kelto.enableInput (name); }
    void addInputCallback (const juce::String& name, juce::MidiInputCallback* cb) override { kelto.addInputCallback (name, cb); }
    void removeInputCallback (const juce::String& name, juce::MidiInputCallback* cb) override { kelto.removeInputCallback (name, cb); }

    std::unique_ptr<kelto::MidiOutputPort> openOutput (int index) override
    {
        auto inner = kelto.openOutput (index);
        if (inner == nullptr)
            return nullptr;
        return std::make_unique<Output> (std::move (inner), deviceCpuSeconds);
    }

    double deviceCpuSeconds = 0; // only touched on the message thread

private:
    struct Output : kelto::MidiOutputPort
    {
        Output (std::unique_ptr<kelto::MidiOutputPort> i, double& c) : inner (std::move (i)), cpu (c) {}
        bool sendMessageNow (const juce::MidiMessage& message) override;
        bool isStillConnected() override { return inner->isStillConnected(); }
        std::unique_ptr<kelto::MidiOutputPort> inner;
        double& cpu;
    };

    kelto::emu::EmulatedKelto& kelto;
};

bool MeasuringPorts::Output::sendMessageNow (const juce::MidiMessage& message)
{
    const double start = threadCpuSeconds();
    const bool sent = inner->sendMessageNow (message);
    cpu += threadCpuSeconds() - start;
    return sent;
}

juce::File freshFolder()
{
    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kelto-bench", "", false);
    folder.createDirectory();
    return folder;
}

struct Rig
{
    Rig()
    {
        kelto.getPatchMemory().setAnswerDelayMs (0);
        kelto.getPatchMemory().setDumpIntervalMs (0);
        gui = std::make_unique<GUI> (kelto::Seams { ports, kelto, dialogs, kelto::bench::scratchSettings() });
    }

    kelto::emu::EmulatedKelto kelto;
    MeasuringPorts ports { kelto };
    kelto::bench::FixedDialogs dialogs; // the folder dialog answers with the folder of the current round
    std::unique_ptr<GUI> gui;
};

// Runs the message loop until every message posted so far has been handled.
void drainMessages()
{
    std::atomic<bool> reached { false };
    juce::MessageManager::callAsync ([&reached] { reached = true; });
    while (! reached)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
}
} // namespace

static void HandleSysexDumpAll (benchmark::State& state)
{
    const auto original = juce::File::getCurrentWorkingDirectory();
    Rig rig;
    auto& page = rig.gui->getPatchPage();

    std::vector<juce::MemoryBlock> dumps;
    for (int bank = 0; bank < kelto::emu::PatchMemory::kBanks; ++bank)
        for (int slot = 0; slot < kelto::emu::PatchMemory::kSlots; ++slot)
            dumps.push_back (rig.kelto.getPatchMemory().getDump (bank, slot));

    // Put the page in "all" mode the way the user does, and swallow the answer.
    rig.kelto.getPatchMemory().setAnswerInvalid (true);
    rig.dialogs.folder = freshFolder();
    page.getDumpAllButton().triggerClick();
    drainMessages();
    rig.kelto.waitUntilDelivered();
    drainMessages();

    auto* dumpAll = rig.gui->getLink().getRunningJob();
    if (dumpAll == nullptr)
    {
        state.SkipWithError ("Dump All did not start");
        return;
    }
    size_t next = 0;
    for (auto _ : state)
    {
        dumpAll->handleSysex (dumps[next], juce::Time::getMillisecondCounterHiRes());
        next = (next + 1) % dumps.size();

        if (next == 0)
        {
            state.PauseTiming();
            rig.gui->getConsole().clear();
            state.ResumeTiming();
        }
    }

    rig.gui.reset();
    original.setAsCurrentWorkingDirectory();
    rig.dialogs.folder.deleteRecursively();
}
BENCHMARK (HandleSysexDumpAll)->Unit (benchmark::kMicrosecond);

// The two halves of Dump All's handleSysex, apart.
static void WritePatchFile (benchmark::State& state)
{
    patchData patch;
    patch.parseDump (kelto::emu::PatchMemory::makeFactoryDump (0, 5));
    const auto folder = freshFolder();
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize (patch.writeToFile (folder.getChildFile (juce::String (n++ % kPatches) + ".syx")));
    folder.deleteRecursively();
}
BENCHMARK (WritePatchFile)->Unit (benchmark::kMicrosecond);

static void ConsoleLine (benchmark::State& state)
{
    Rig rig;
    int n = 0;
    for (auto _ : state)
    {
        rig.gui->logToConsole ("A05 Sync Lead 1\n\n");
        if (++n % kPatches == 0)
        {
            state.PauseTiming();
            rig.gui->getConsole().clear();
            state.ResumeTiming();
        }
    }
}
BENCHMARK (ConsoleLine)->Unit (benchmark::kMicrosecond);

static void DumpAllFlow (benchmark::State& state)
{
    const auto original = juce::File::getCurrentWorkingDirectory();
    Rig rig;
    auto& page = rig.gui->getPatchPage();
    double cpuSeconds = 0, wallSeconds = 0, deviceCpuSeconds = 0;
    int rounds = 0;

    for (auto _ : state)
    {
        state.PauseTiming();
        rig.gui->getConsole().clear();
        rig.dialogs.folder = freshFolder();
        state.ResumeTiming();

        const double wallStart = juce::Time::getMillisecondCounterHiRes();
        const double cpuStart = threadCpuSeconds();
        const double deviceStart = rig.ports.deviceCpuSeconds;

        page.getDumpAllButton().triggerClick();
        drainMessages();
        while (! rig.kelto.waitUntilDelivered (0))
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        drainMessages();

        cpuSeconds += threadCpuSeconds() - cpuStart;
        deviceCpuSeconds += rig.ports.deviceCpuSeconds - deviceStart;
        wallSeconds += (juce::Time::getMillisecondCounterHiRes() - wallStart) / 1000.0;
        ++rounds;

        state.PauseTiming();
        const int written = rig.dialogs.folder.getNumberOfChildFiles (juce::File::findFiles, "*.syx");
        if (written != kPatches)
            state.SkipWithError ("not every patch was written");
        rig.dialogs.folder.deleteRecursively();
        state.ResumeTiming();
    }

    state.counters["program_msg_thread_cpu_us_per_patch"] = (cpuSeconds - deviceCpuSeconds) / rounds / kPatches * 1e6;
    state.counters["device_cpu_on_msg_thread_us_per_patch"] = deviceCpuSeconds / rounds / kPatches * 1e6;
    state.counters["wall_us_per_patch"] = wallSeconds / rounds / kPatches * 1e6;
    state.counters["patches"] = kPatches;

    rig.gui.reset();
    original.setAsCurrentWorkingDirectory();
}
BENCHMARK (DumpAllFlow)->Unit (benchmark::kMillisecond)->Iterations (10);

// The emulated Kelto on its own: what DumpAllFlow's wall time owes to the device.
static void DeviceDumpAllAlone (benchmark::State& state)
{
    struct Counter : juce::MidiInputCallback
    {
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&) override { ++count; }
        std::atomic<int> count { 0 };
    } counter;

    kelto::emu::EmulatedKelto kelto;
    kelto.getPatchMemory().setAnswerDelayMs (0);
    kelto.getPatchMemory().setDumpIntervalMs (0);
    const auto port = juce::String (kelto::emu::EmulatedKelto::kPortName);
    kelto.enableInput (port);
    kelto.addInputCallback (port, &counter);
    auto output = kelto.openOutput (0);
    const auto request = makeAllPatchesRequest();

    double deviceCpu = 0, wallSeconds = 0;
    for (auto _ : state)
    {
        counter.count = 0;
        const double wallStart = juce::Time::getMillisecondCounterHiRes();
        const double start = threadCpuSeconds();
        output->sendMessageNow (request);
        deviceCpu += threadCpuSeconds() - start;
        kelto.waitUntilDelivered (60000);
        wallSeconds += (juce::Time::getMillisecondCounterHiRes() - wallStart) / 1000.0;
        if (counter.count != kPatches)
            state.SkipWithError ("the Kelto did not send every patch");
    }
    kelto.removeInputCallback (port, &counter);

    state.counters["device_wall_us_per_patch"] = wallSeconds / (double) state.iterations() / kPatches * 1e6;
    state.counters["device_cpu_in_send_us_per_patch"] = deviceCpu / (double) state.iterations() / kPatches * 1e6;
}
BENCHMARK (DeviceDumpAllAlone)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (10);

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
