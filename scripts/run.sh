#!/usr/bin/env bash
# Builds KeltoUtil and starts it.
#   scripts/run.sh              the program, talking to a real Kelto over USB
#   scripts/run.sh --emulated   the same program wired to the emulated Kelto, with
#                               a second window to plug it in, unplug it or put it
#                               in update mode
#   scripts/run.sh --alsa-standin  the program itself on a stand-in ALSA sequencer
#                               with a Kelto on it (tests/standins/alsa_seq_standin.cpp):
#                               commands go to build/standin.control, the state
#                               is written to build/standin.state
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target KeltoUtil KeltoUtilEmulated

if [ "${1:-}" = "--emulated" ]; then
    exec build/KeltoUtilEmulated
fi
if [ "${1:-}" = "--alsa-standin" ]; then
    cmake --build build -j"$(nproc)" --target alsa_seq_standin
    export KELTO_ALSA_STANDIN_STATE="$PWD/build/standin.state" KELTO_ALSA_STANDIN_CONTROL="$PWD/build/standin.control"
    LD_PRELOAD="$PWD/build/tests/standins/libalsa_seq_standin.so${LD_PRELOAD:+:$LD_PRELOAD}" exec build/KeltoUtil
fi
exec build/KeltoUtil
