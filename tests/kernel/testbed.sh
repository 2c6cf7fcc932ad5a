#!/usr/bin/env bash
# The Kelto on the real Linux kernel. Boots Debian's own 6.1 kernel under QEMU
# (no KVM needed) with this machine's root file system shared read-only, so the
# guest runs the machine's own libasound, libhidapi-hidraw and the keltoutil
# just built; dummy_hcd joins a USB host and device controller inside the
# guest, and kelto_gadget is the Kelto on the device side. scenarios.sh then
# drives the unmodified keltoutil through the real drivers and prints one
# verdict line per scenario; this script prints them again and fails if one
# failed or the guest did not finish.
#
#   testbed.sh --keltoutil PATH --gadget PATH --fixtures DIR --work DIR [--only NAME...]
#
# Needs: qemu-system-x86_64, busybox (static), python3, apt-get (only to fetch
# the kernel package once; it is cached, unpacked, in
# ${XDG_CACHE_HOME:-~/.cache}/keltoutil-kernel), depmod. Not root, not KVM.
# Exits 77 (skipped) when QEMU or the kernel cannot be had.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

keltoutil="" gadget="" fixtures="" work="" only=""
while [ $# -gt 0 ]; do
    case "$1" in
        --keltoutil) keltoutil=$(realpath "$2"); shift 2 ;;
        --gadget) gadget=$(realpath "$2"); shift 2 ;;
        --fixtures) fixtures=$(realpath "$2"); shift 2 ;;
        --work) work=$2; shift 2 ;;
        --only) only="$only $2"; shift 2 ;;
        *) echo "testbed.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -x "$keltoutil" ] && [ -x "$gadget" ] && [ -d "$fixtures" ] && [ -n "$work" ] \
    || { echo "usage: testbed.sh --keltoutil PATH --gadget PATH --fixtures DIR --work DIR [--only NAME]" >&2; exit 2; }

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
for tool in qemu-system-x86_64 busybox python3 depmod dpkg-deb; do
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
if [ ! -f "$cache/$newest/unpacked" ]; then
    echo "fetching $newest (once; kept in $cache)"
    rm -rf "$cache/$newest" && mkdir -p "$cache/$newest/dl"
    (cd "$cache/$newest/dl" && apt-get download "$newest" >/dev/null 2>&1) \
        || skip "apt-get download $newest failed (network?)"
    dpkg-deb -x "$cache/$newest"/dl/*.deb "$kroot" || die "cannot unpack $newest"
    rm -rf "$cache/$newest/dl"
    touch "$cache/$newest/unpacked"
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

[ -f "$kroot/lib/modules/$kver/modules.dep" ] || depmod -b "$kroot" "$kver" || die "depmod failed"

# The ELF kernel inside vmlinuz: booted through QEMU's PVH entry it saves the
# 7-8 s that decompressing takes under TCG.
vmlinux=$cache/$newest/vmlinux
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
GADGET=$gadget
FIXTURES=$fixtures
KROOT=$kroot
ONLY="$only"
EOF
echo "booting $newest ($(($(date +%s) - started)) s spent preparing)"
booted=$(date +%s)
timeout --kill-after=10 ${KELTO_TESTBED_TIMEOUT:-600} qemu-system-x86_64 -M pc -cpu max -smp 1 -m 1024 -display none -serial stdio \
    -monitor none -no-reboot -nodefaults -kernel "$vmlinux" -initrd "$work/initramfs.cpio.gz" \
    -append "console=ttyS0 panic=-1 loglevel=4 SCENARIOS=$here/scenarios.sh" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$work/share,mount_tag=share,security_model=none,multidevs=remap" \
    >"$work/console.log" 2>&1
qemu=$?

echo "---- verdicts (guest: $(($(date +%s) - booted)) s, whole run: $(($(date +%s) - started)) s)"
[ -f "$work/share/verdicts" ] && cat "$work/share/verdicts"
failed=0
if [ ! -f "$work/share/finished" ]; then
    echo "FAIL: the guest did not finish its scenarios (qemu exited $qemu); the end of $work/console.log:"
    tail -n 30 "$work/console.log"
    failed=1
fi
if [ ! -s "$work/share/verdicts" ] || grep -q '^FAIL' "$work/share/verdicts"; then
    failed=1
    echo "(the guest's console: $work/console.log; its kernel log: $work/share/dmesg)"
fi
exit $failed
