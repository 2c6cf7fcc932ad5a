#!/usr/bin/env bash
# The package's postinst and postrm against a stand-in udevadm: they reload the
# rules and replay the events of a plugged-in bootloader (USB 16d0:0b80) and of
# everything below it when udev is running; they do nothing and still succeed
# where udevadm is missing or udev is not running (a container, a chroot), and
# a failing trigger never fails the installation.
# Usage: maintainer_scripts_test.sh POSTINST POSTRM
set -euo pipefail
postinst=$1 postrm=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The stand-in logs its arguments. FAKE_UDEV: "running" (everything works),
# "stopped" (no udev daemon: control fails), "broken-trigger" (running, but
# replaying events fails). FAKE_DEVICES: the device paths a match finds.
mkdir "$work/with-udevadm" "$work/without-udevadm"
cat >"$work/with-udevadm/udevadm" <<'FAKE'
#!/bin/sh
echo "$*" >>"$FAKE_LOG"
case "$FAKE_UDEV:$1" in
    stopped:control) echo "Failed to send reload request: No such file or directory" >&2; exit 1 ;;
    broken-trigger:trigger) [ "$2" = "--dry-run" ] || exit 1 ;;
esac
[ "$1 $2" = "trigger --dry-run" ] && [ -n "$FAKE_DEVICES" ] && printf '%s\n' $FAKE_DEVICES
exit 0
FAKE
chmod +x "$work/with-udevadm/udevadm"

reload="control --reload-rules"
query="trigger --dry-run --verbose --subsystem-match=usb --attr-match=idVendor=16d0 --attr-match=idProduct=0b80"
dev1=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2
dev2=/sys/devices/pci0000:00/0000:00:14.0/usb3/3-1

# script | argument | udevadm dir | FAKE_UDEV | FAKE_DEVICES | expected calls, one per ';'
cases=(
    "postinst|configure|with-udevadm|running|$dev1|$reload;$query;trigger --action=change --parent-match=$dev1"
    "postinst|configure|with-udevadm|running|$dev1 $dev2|$reload;$query;trigger --action=change --parent-match=$dev1;trigger --action=change --parent-match=$dev2"
    "postinst|configure|with-udevadm|running||$reload;$query"
    "postinst|configure|with-udevadm|stopped|$dev1|$reload"
    "postinst|configure|with-udevadm|broken-trigger|$dev1|$reload;$query;trigger --action=change --parent-match=$dev1"
    "postinst|configure|without-udevadm|running|$dev1|"
    "postinst|abort-upgrade|with-udevadm|running|$dev1|"
    "postrm|remove|with-udevadm|running|$dev1|$reload;$query;trigger --action=change --parent-match=$dev1"
    "postrm|purge|with-udevadm|running|$dev1|$reload;$query;trigger --action=change --parent-match=$dev1"
    "postrm|remove|with-udevadm|stopped|$dev1|$reload"
    "postrm|purge|without-udevadm|running|$dev1|"
    "postrm|upgrade|with-udevadm|running|$dev1|"
)

for entry in "${cases[@]}"; do
    IFS='|' read -r script argument dir mode devices expected <<<"$entry"
    case "$script" in postinst) path=$postinst ;; postrm) path=$postrm ;; esac
    log="$work/calls"
    : >"$log"
    label="$script $argument ($dir, udev $mode, devices: ${devices:-none})"
    # Only the stand-in's folder and the shell's own folder on PATH, so a real
    # udevadm on this machine is never reached.
    if ! PATH="$work/$dir:/usr/bin:/bin" FAKE_LOG="$log" FAKE_UDEV="$mode" FAKE_DEVICES="$devices" \
            /bin/sh -e "$path" "$argument" >"$work/out" 2>&1; then
        echo "FAIL: $label exited non-zero:"; cat "$work/out"
        failures=$((failures + 1)); continue
    fi
    if [ "$dir" = without-udevadm ] && command -v udevadm >/dev/null 2>&1; then
        # This machine has a real udevadm on /usr/bin or /bin; the case cannot
        # hide it, so only the exit status above was checked.
        continue
    fi
    actual=$(paste -sd ';' "$log")
    if [ "$actual" != "$expected" ]; then
        echo "FAIL: $label"; echo "  expected: $expected"; echo "  actual:   $actual"
        failures=$((failures + 1))
    fi
    if [ -s "$work/out" ]; then
        echo "FAIL: $label printed:"; cat "$work/out"; failures=$((failures + 1))
    fi
done

[ $failures -eq 0 ] || exit 1
echo "package_maintainer_scripts: ${#cases[@]} cases as expected"
