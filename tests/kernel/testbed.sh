#!/usr/bin/env bash
# The Kelto on the real Linux kernel. Boots Debian's own 6.1 kernel under QEMU
# (no KVM needed) with this machine's root file system shared read-only, so the
# guest runs the machine's own libasound, libhidapi-hidraw, X server and
# systemd-udevd, and the keltoutil and KeltoUtil just built; dummy_hcd joins a
# USB host and device controller inside the guest, and kelto_gadget is the
# Kelto on the device side. scenarios.sh then drives the unmodified programs
# through the real drivers and prints one verdict line per scenario; this
# script prints them again and fails if one failed or has none.
#
#   testbed.sh --keltoutil PATH [--window PATH] --gadget PATH --fixtures DIR --work DIR [--only NAME...]
#
# Needs: qemu-system-x86_64, busybox (static), python3, systemd-udevd (the
# udev package; it runs only in the guest), apt-get (only to fetch the kernel
# package once; it is cached, unpacked, in ${XDG_CACHE_HOME:-~/.cache}/keltoutil-kernel),
# depmod; for the window: Xvfb, xdotool, ImageMagick, tesseract. All from
# scripts/deps.sh --test. Not root, not KVM.
# Exits 77 (skipped) when one of them or the kernel cannot be had, except
# where the bed is required (KELTO_REQUIRE_KERNEL_TESTBED or CI set): there
# that is a failure.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

keltoutil="" window="" gadget="" fixtures="" work="" only=""
while [ $# -gt 0 ]; do
    case "$1" in
        --keltoutil) keltoutil=$(realpath "$2"); shift 2 ;;
        --window) window=$(realpath "$2"); shift 2 ;;
        --gadget) gadget=$(realpath "$2"); shift 2 ;;
        --fixtures) fixtures=$(realpath "$2"); shift 2 ;;
        --work) work=$2; shift 2 ;;
        --only) only="$only $2"; shift 2 ;;
        *) echo "testbed.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -x "$keltoutil" ] && { [ -z "$window" ] || [ -x "$window" ]; } && [ -x "$gadget" ] && [ -d "$fixtures" ] && [ -n "$work" ] \
    || { echo "usage: testbed.sh --keltoutil PATH [--window PATH] --gadget PATH --fixtures DIR --work DIR [--only NAME]" >&2; exit 2; }

# Where the test bed is required (CI, and scripts/test.sh, which installs what
# it needs), what would skip it is a failure instead.
skip() {
    if [ -n "${KELTO_REQUIRE_KERNEL_TESTBED:-}" ] || [ -n "${CI:-}" ]; then
        echo "FAIL (the real-kernel test bed is required here): $*"
        exit 1
    fi
    echo "SKIP: $*"
    exit 77
}
die() { echo "FAIL: $*"; exit 1; }

started=$(date +%s)
tools="qemu-system-x86_64 busybox python3 depmod dpkg-deb flock udevadm /lib/systemd/systemd-udevd"
[ -z "$window" ] || tools="$tools Xvfb xdpyinfo xdotool import convert tesseract"
for tool in $tools; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (bash scripts/deps.sh --test)"
done
busybox_bin=$(command -v busybox)
file -L "$busybox_bin" 2>/dev/null | grep -q 'statically linked' || ldd "$busybox_bin" 2>&1 | grep -q 'not a dynamic' \
    || skip "$busybox_bin is not static (install busybox-static)"

#==============================================================================
# The kernel: the newest linux-image-6.1.*-amd64-unsigned the archive offers,
# downloaded once, unpacked (not installed) into the cache.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/keltoutil-kernel
mkdir -p "$cache" || skip "cannot make $cache"
newest=$(apt-cache search --names-only '^linux-image-6\.1\.[0-9]+-[0-9]+-amd64-unsigned$' 2>/dev/null \
    | awk '{print $1}' | sort -V | tail -n 1)
if [ -z "$newest" ]; then
    # No package list (offline, or not Debian): the newest one already unpacked will do.
    newest=$(ls -d "$cache"/linux-image-* 2>/dev/null | xargs -r -n1 basename | sort -V | tail -n 1)
    [ -n "$newest" ] || skip "no linux-image-6.1.*-amd64-unsigned in the package lists (apt-get update) and none in $cache"
fi
kroot=$cache/$newest/root
vmlinux=$cache/$newest/vmlinux
# Two runs at once (CI and a developer, two build folders) share the cache:
# one fetches and prepares while the other waits, and a half-made kernel is
# never in its place (made aside, moved in whole).
exec 9>"$cache/lock"
flock -w 900 9 || die "another test bed run held $cache/lock for 15 minutes"
if [ ! -f "$cache/$newest/unpacked" ]; then
    echo "fetching $newest (once; kept in $cache)"
    rm -rf "$cache/$newest" "$cache/.$newest" && mkdir -p "$cache/.$newest/dl"
    (cd "$cache/.$newest/dl" && apt-get download "$newest" >/dev/null 2>&1) \
        || skip "apt-get download $newest failed (network?)"
    dpkg-deb -x "$cache/.$newest"/dl/*.deb "$cache/.$newest/root" || die "cannot unpack $newest"
    rm -rf "$cache/.$newest/dl"
    touch "$cache/.$newest/unpacked"
    mv -T "$cache/.$newest" "$cache/$newest" || die "cannot move $newest into $cache"
fi
kver=$(ls "$kroot/lib/modules" | head -n 1)
kconfig=$kroot/boot/config-$kver

# What the test bed needs of the kernel.
missing=""
for option in USB_DUMMY_HCD=m USB_GADGETFS=m SND_USB_AUDIO=m SND_SEQUENCER=m SND_SEQ_MIDI=m USB_HID=m \
              HID_GENERIC=m HIDRAW=y NET_9P_VIRTIO=m 9P_FS=m VIRTIO_PCI=m OVERLAY_FS=m PVH=y; do
    name=${option%=*}
    grep -Eq "^CONFIG_${name}=[ym]$" "$kconfig" || missing="$missing CONFIG_$name"
done
[ -z "$missing" ] || die "$newest lacks what the test bed needs:$missing"

# Made once, under the lock (a second run must not read a half-written one).
[ -f "$kroot/lib/modules/$kver/modules.dep" ] || depmod -b "$kroot" "$kver" || die "depmod failed"

# The ELF kernel inside vmlinuz: booted through QEMU's PVH entry it saves the
# 7-8 s that decompressing takes under TCG.
if [ ! -f "$vmlinux" ]; then
    python3 - "$kroot/boot/vmlinuz-$kver" "$vmlinux" <<'EOF' || die "cannot unpack vmlinux from vmlinuz"
import lzma, sys
data = open(sys.argv[1], "rb").read()
start = data.find(b"\xfd7zXZ\x00")
if start < 0:
    sys.exit("no XZ stream in " + sys.argv[1])
elf = lzma.LZMADecompressor().decompress(data[start:])
if elf[:4] != b"\x7fELF":
    sys.exit("the XZ stream is not an ELF kernel")
open(sys.argv[2] + ".tmp", "wb").write(elf)
EOF
    mv "$vmlinux.tmp" "$vmlinux"
fi
# Prepared: other runs may go on (each boots from its own initramfs).
exec 9>&-

#==============================================================================
# The initramfs: busybox, the modules that reach the shared root, and /init.
mkdir -p "$work" && work=$(realpath "$work")
rm -rf "$work/initramfs" "$work/share" && mkdir -p "$work/initramfs"/{bin,lib/modules,proc,sys,dev,host,rw,merged} "$work/share"
cp "$busybox_bin" "$work/initramfs/bin/busybox"
boot_modules="virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci netfs fscache 9pnet 9pnet_virtio 9p overlay"
for m in $boot_modules; do
    path=$(grep -E "(^|/)$m\.ko(\.xz)?:" "$kroot/lib/modules/$kver/modules.dep" | cut -d: -f1)
    [ -n "$path" ] && cp "$kroot/lib/modules/$kver/$path" "$work/initramfs/lib/modules/" \
        || die "module $m not in $newest"
done
cat >"$work/initramfs/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $boot_modules; do insmod /lib/modules/\$m.ko || echo "init: \$m did not load"; done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot /host
mount -t tmpfs tmpfs /rw
mkdir -p /rw/upper /rw/work
# Writes land in the tmpfs; the machine's own files, /tmp included (the cache
# or the build may be there), show through.
mount -t overlay overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work /merged
mount -t proc proc /merged/proc
mount -t sysfs sys /merged/sys
mount -t devtmpfs dev /merged/dev
mkdir -p /merged/dev/pts /merged/kelto-share
mount -t devpts devpts /merged/dev/pts
# What udev would make on a running system (bash's <(...) needs /dev/fd).
ln -s /proc/self/fd /merged/dev/fd
ln -s /proc/self/fd/0 /merged/dev/stdin
ln -s /proc/self/fd/1 /merged/dev/stdout
ln -s /proc/self/fd/2 /merged/dev/stderr
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share /merged/kelto-share
chroot /merged /bin/bash "\$SCENARIOS" >/dev/console 2>&1
sync
poweroff -f
EOF
chmod +x "$work/initramfs/init"
(cd "$work/initramfs" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1 >"$work/initramfs.cpio.gz") \
    || die "cannot build the initramfs"

#==============================================================================
# One machine, one processor, bounded.
cat >"$work/share/env" <<EOF
KELTOUTIL=$keltoutil
WINDOW=$window
GADGET=$gadget
FIXTURES=$fixtures
RULES=$(realpath "$here/../../resources/linux/70-kelto-bootloader.rules")
KROOT=$kroot
ONLY="$only"
REQUIRED="${KELTO_REQUIRE_KERNEL_TESTBED:-}${CI:-}"
EOF
# One machine at a time on this computer, whichever build folder started it:
# two would share the processors, and their load would show as delays on
# the way to the Kelto.
exec 8>"$cache/machine.lock"
waited=$(date +%s)
flock -w 600 8 || die "another test bed's machine ran for 10 minutes ($cache/machine.lock)"
waited=$(($(date +%s) - waited))
[ "$waited" -lt 2 ] || echo "waited $waited s for another test bed's machine"
echo "booting $newest ($(($(date +%s) - started - waited)) s spent preparing)"
booted=$(date +%s)
# QEMU's exit says nothing of the guest's scenarios (they write their
# verdicts into the share); it is ended with this script, however it ends.
timeout --kill-after=10 ${KELTO_TESTBED_TIMEOUT:-600} qemu-system-x86_64 -M pc -cpu max -smp 1 -m 1024 -display none -serial stdio \
    -monitor none -no-reboot -nodefaults -kernel "$vmlinux" -initrd "$work/initramfs.cpio.gz" \
    -append "console=ttyS0 panic=-1 loglevel=4 SCENARIOS=$here/scenarios.sh" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$work/share,mount_tag=share,security_model=none,multidevs=remap" \
    >"$work/console.log" 2>&1 &
machine=$!
trap 'kill $machine 2>/dev/null' EXIT
trap 'exit 143' TERM INT HUP
wait $machine
qemu=$?
trap - EXIT

guest=$(($(date +%s) - booted))

# What the guest left to be read here: the window's status line, by OCR
# (seconds of the guest's one processor a reading there, a fraction of a
# second here). A text other than the one expected fails its scenario.
if [ -f "$work/share/ocr" ]; then
    while read -r name file expected; do
        convert "$work/share/$file" -resize 400% "$work/share/$file.png" 2>/dev/null
        seen=$(tesseract "$work/share/$file.png" - --psm 7 2>/dev/null | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
        [ "$seen" = "$expected" ] && continue
        # (| & and \ would mean something to sed below)
        problem=$(printf "the status line reads '%s', not '%s' (%s)" "$seen" "$expected" "$work/share/$file" | tr '|&\\' '???')
        sed -i -e "s|^PASS $name (.*|FAIL $name: $problem|;t" -e "s|^FAIL $name: .*|&; $problem|" "$work/share/verdicts"
    done <"$work/share/ocr"
fi

echo "---- verdicts (guest: $guest s, whole run: $(($(date +%s) - started - waited)) s)"
[ -f "$work/share/verdicts" ] && cat "$work/share/verdicts"
failed=0
# Every scenario the guest meant to run has its verdict.
if [ -f "$work/share/planned" ]; then
    for name in $(cat "$work/share/planned"); do
        grep -Eq "^(PASS|FAIL|SKIP) $name( |:|$)" "$work/share/verdicts" 2>/dev/null \
            || { echo "FAIL $name: no verdict (the guest stopped before it ended)"; failed=1; }
    done
fi
if [ ! -f "$work/share/finished" ]; then
    [ "$qemu" = 124 ] && why="stopped after ${KELTO_TESTBED_TIMEOUT:-600} s" || why="qemu exited $qemu"
    echo "FAIL: the guest did not finish its scenarios ($why); the end of $work/console.log:"
    tail -n 30 "$work/console.log"
    failed=1
fi
if [ ! -s "$work/share/verdicts" ] || grep -q '^FAIL' "$work/share/verdicts"; then
    failed=1
    echo "(the guest's console: $work/console.log; its kernel log: $work/share/dmesg; what failing scenarios left: $work/share/failed)"
fi
exit $failed
