// One detection tick with the Kelto connected, on the message thread: it lists
// the MIDI inputs and outputs and opens the Kelto's output again. Goal: well
// under 1 ms. Runs against the emulated Kelto, so this is the program's own cost.
#include "emulator/EmulatedKelto.h"
#include "gui/GUI.h"
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

namespace
{

void detectionTick (benchmark::State& state, kelto::emu::Mode mode)
{
    kelto::emu::EmulatedKelto kelto;
    kelto.setMode (mode);
    // A realistic system: a few other ports around the Kelto's.
    kelto.setInputPorts ({ { "Midi Through Port-0", false }, { "USB Keyboard", false }, { "Kelto MIDI 1", true } });
    kelto.setOutputPorts ({ { "Midi Through Port-0", false }, { "Kelto MIDI 1", true }, { "USB Keyboard", false } });
    kelto::bench::FixedDialogs dialogs;
    GUI gui ({ kelto, kelto, dialogs });
    gui.stopTimer();

    for (auto _ : state)
        gui.timerCallback();

    state.SetLabel (gui.getStatusLabel().getText().toStdString());
}
} // namespace

BENCHMARK_CAPTURE (detectionTick, connected, kelto::emu::Mode::running)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (detectionTick, absent, kelto::emu::Mode::unplugged)->Unit (benchmark::kMicrosecond);

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    juce::DeletedAtShutdown::deleteAll();
    return 0;
}
