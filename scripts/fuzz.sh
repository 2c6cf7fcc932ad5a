#!/usr/bin/env bash
# Fuzzes the Intel HEX reader for a bounded time under the address and undefined-behaviour
# sanitizers. Usage: scripts/fuzz.sh SECONDS [BUILD_DIR]. Exits non-zero when the fuzzer finds a
# crash, a sanitizer report or a broken invariant (the failing input is kept in BUILD_DIR).
# SECONDS 0 builds the fuzz target and stops there.
set -euo pipefail

seconds="${1:?usage: scripts/fuzz.sh SECONDS [BUILD_DIR]}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${2:-$root/build-fuzz}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac

CC=clang CXX=clang++ cmake -S "$root" -B "$build" \
    -DKELTO_BUILD_FUZZ=ON -DKELTO_SANITIZE=ON -DKELTO_BUILD_TESTS=OFF -DKELTO_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build.configure.log" 2>&1 \
    || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target fuzz_read_hex -j2
[ "$seconds" = 0 ] && exit 0

# The corpus grows across runs in the build folder; the fixtures seed it.
corpus="$build/fuzz-corpus/read_hex"
mkdir -p "$corpus" "$build/fuzz-artifacts"
cp "$root"/tests/fixtures/hex/*.hex "$corpus"/

cd "$build/fuzz-artifacts"
"$build/fuzz/fuzz_read_hex" \
    -max_total_time="$seconds" -timeout=20 -max_len=8192 \
    -dict="$root/fuzz/hex.dict" -print_final_stats=1 \
    "$corpus"
