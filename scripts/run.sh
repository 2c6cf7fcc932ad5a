#!/usr/bin/env bash
# Builds KeltoUtil and starts it.
#   scripts/run.sh              the program, talking to a real Kelto over USB
#   scripts/run.sh --emulated   the same program wired to the emulated Kelto, with
#                               a second window to plug it in, unplug it or put it
#                               in update mode
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target KeltoUtil KeltoUtilEmulated

if [ "${1:-}" = "--emulated" ]; then
    exec build/KeltoUtilEmulated
fi
exec build/KeltoUtil
