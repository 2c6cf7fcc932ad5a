#!/usr/bin/env bash
# Start-up to the first painted frame and resident memory one second later:
# KeltoUtil side by side with a minimal JUCE window program built from the same
# JUCE in the same build, alternating runs, medians and their ratios.
#   bench/startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-bench}
runs=${2:-15}

cmake -S . -B "$dir" -DKELTO_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target KeltoUtil MinimalWindow startup_probe >/dev/null

xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
    Xvfb :77 -noreset -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=:77
    sleep 1
fi
trap '[ -n "$xvfb_pid" ] && kill $xvfb_pid' EXIT

probe=$dir/bench/startup_probe
# Both windows are probed on their status-band colour near the bottom-left corner.
measure() { "$probe" "$1" 4 370 073642 "$2"; }

app_ms=() app_kb=() min_ms=() min_kb=()
measure KeltoUtil "$dir/KeltoUtil" >/dev/null # warm the caches once
measure MinimalWindow "$dir/bench/MinimalWindow" >/dev/null
for _ in $(seq "$runs"); do
    read -r a b < <(measure KeltoUtil "$dir/KeltoUtil" | sed -E 's/startup_ms=([0-9.]+) rss_kb=([0-9]+)/\1 \2/')
    app_ms+=("$a"); app_kb+=("$b")
    read -r a b < <(measure MinimalWindow "$dir/bench/MinimalWindow" | sed -E 's/startup_ms=([0-9.]+) rss_kb=([0-9]+)/\1 \2/')
    min_ms+=("$a"); min_kb+=("$b")
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
am=$(median "${app_ms[@]}"); ak=$(median "${app_kb[@]}")
mm=$(median "${min_ms[@]}"); mk=$(median "${min_kb[@]}")
echo "runs: $runs each, medians"
echo "start-up to first frame: KeltoUtil ${am} ms, minimal JUCE window ${mm} ms, ratio $(awk -v a="$am" -v b="$mm" 'BEGIN{printf "%.2f", a/b}') (goal <= 1.2)"
echo "resident memory:         KeltoUtil ${ak} kB, minimal JUCE window ${mk} kB, ratio $(awk -v a="$ak" -v b="$mk" 'BEGIN{printf "%.2f", a/b}') (goal <= 1.3)"
