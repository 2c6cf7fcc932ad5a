#!/usr/bin/env bash
# `keltoutil info` on a full-size HEX file, as a whole process, side by side with
# srec_info (Debian's srecord) on the same file and with /bin/true (what starting
# any process costs). Runs alternate between the three; prints each one's median
# and the ratios. Goal: keltoutil at most 2x /bin/true.
#   bench/cli_info.sh build/cli/keltoutil [runs]
set -euo pipefail
cli=$(realpath "$1")
runs=${2:-41}
command -v srec_info >/dev/null || { echo "needs srec_info (apt-get install srecord)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 266240 bytes, the whole firmware buffer, with a main-board header at 0x100
# (imageSize 0x41000, blockSize 256), as 16-byte records with linear addresses.
head -c 266240 /dev/zero | tr '\0' '\125' >"$work/image.bin"
printf 'KeltoMBD\001\002\000\000\000\000\020\004\000\000\001' | dd of="$work/image.bin" bs=1 seek=256 conv=notrunc status=none
srec_cat "$work/image.bin" -binary -o "$work/full.hex" -intel -obs=16
"$cli" info "$work/full.hex" >/dev/null || { echo "keltoutil cannot read the file"; exit 1; }

ns() { date +%s%N; }
declare -a tk ts tt
for ((i = 0; i < runs; i++)); do
    a=$(ns); "$cli" info "$work/full.hex" >/dev/null; b=$(ns); tk+=($((b - a)))
    a=$(ns); srec_info "$work/full.hex" -intel >/dev/null; b=$(ns); ts+=($((b - a)))
    a=$(ns); /bin/true; b=$(ns); tt+=($((b - a)))
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mk=$(median "${tk[@]}"); ms=$(median "${ts[@]}"); mt=$(median "${tt[@]}")

echo "file: $(stat -c %s "$work/full.hex") bytes of HEX, $runs runs each, alternating"
awk -v k="$mk" -v s="$ms" -v t="$mt" 'BEGIN {
    printf "median  keltoutil info  %8.2f ms\n", k / 1e6
    printf "median  srec_info       %8.2f ms\n", s / 1e6
    printf "median  /bin/true       %8.2f ms\n", t / 1e6
    printf "keltoutil / true        %8.2f   (goal: at most 2)\n", k / t
    printf "keltoutil / srec_info   %8.2f\n", k / s
    printf "true / srec_info        %8.2f\n", t / s
}'
