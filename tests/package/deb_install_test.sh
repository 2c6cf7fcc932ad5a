#!/usr/bin/env bash
# Installs the Debian package on this machine as its users do, with
# `apt-get install ./keltoutil_….deb` (which brings in its dependencies), and
# checks that:
#   - every file of the package is in place and unchanged (dpkg --verify);
#   - the installed KeltoUtil, found on PATH, opens its window on the X display
#     and ends when the window is closed; `keltoutil --version` prints the
#     version, when the package has that program;
#   - after `apt-get remove --purge` (and purging whatever the install brought
#     in), nothing is left: no file of the package, no dpkg record, no package
#     it pulled in, and no other new file in /usr, /etc, /opt or dpkg's records
#     that no package owns.
# This changes the machine, so it needs root, and it leaves the machine as it
# found it: the package is always purged on the way out, also after a failure;
# a marker file lets a later run clean up after an interrupted one. It does not
# touch a keltoutil installed by anyone else, nor overwrite files of the
# package that are already there (exit 77: skipped).
# Usage: deb_install_test.sh DEB XCLOSE
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
deb=$(realpath "$1") xclose=$(realpath "$2")
version=$(dpkg-deb -f "$deb" Version)
marker=/var/tmp/keltoutil-install-test.state
apt_opts=(-y -q -o DPkg::Lock::Timeout=600)
export DEBIAN_FRONTEND=noninteractive

[ "$(id -u)" -eq 0 ] || skip "needs root to install packages"
[ -n "${DISPLAY:-}" ] || fail "no DISPLAY"

work=$(mktemp -d)
pid=""
installed_by_us=0

package_state() { dpkg-query -W -f='${db:Status-Status}' keltoutil 2>/dev/null || echo not-installed; }
installed_packages() { dpkg-query -W -f='${db:Status-Status} ${Package}:${Architecture}\n' | awk '$1 == "installed" { print $2 }' | sort; }

purge_all() { # purges keltoutil and the packages its installation brought in (listed in the marker), those still there
    : >"$work/remove.log"
    if [ "$(package_state)" != not-installed ]; then
        apt-get "${apt_opts[@]}" remove --purge keltoutil >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; return 1; }
    fi
    local pulled
    pulled=$(grep -v '^keltoutil:' "$marker" 2>/dev/null | grep -Fx -f - <(installed_packages) || true)
    if [ -n "$pulled" ]; then
        # shellcheck disable=SC2086
        apt-get "${apt_opts[@]}" remove --purge $pulled >>"$work/remove.log" 2>&1 || { cat "$work/remove.log"; return 1; }
    fi
}

cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
    if [ $installed_by_us = 1 ] && [ "$(package_state)" != not-installed ]; then
        echo "removing keltoutil after a failed run"
        purge_all || true
    fi
    if [ $installed_by_us = 1 ] && [ "$(package_state)" = not-installed ]; then rm -f "$marker"; fi
    rm -rf "$work"
}
trap cleanup EXIT

# --- leave alone what is not ours; clear up after an interrupted run.
if [ "$(package_state)" != not-installed ]; then
    [ -f "$marker" ] || skip "keltoutil is installed on this machine, not by this test; not touching it"
    echo "removing keltoutil left by an interrupted run"
    purge_all || fail "could not remove the keltoutil left by an interrupted run"
    rm -f "$marker"
fi
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\.||' >"$work/files"
while read -r f; do
    if [ -e "$f" ]; then skip "$f already exists and is no package's; installing would overwrite it"; fi
done <"$work/files"

# Paths as they are on disk: with a merged /usr, /lib/... is /usr/lib/...
canonical() { sed -E 's#^/(lib|lib64|bin|sbin)/#/usr/\1/#' | if [ -L /lib ]; then cat; else sed -E 's#^/usr/(lib|lib64|bin|sbin)/#/\1/#'; fi; }
snapshot() { find /usr /etc /opt /var/lib/dpkg/info -xdev 2>/dev/null | sort; }
snapshot >"$work/before"
installed_packages >"$work/packages-before"

# --- install.
: >"$marker"
installed_by_us=1
apt-get "${apt_opts[@]}" install "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install $deb"; }
installed_packages >"$work/packages-after"
comm -13 "$work/packages-before" "$work/packages-after" >"$marker"
echo "installed: $(paste -sd ' ' "$marker")"
grep -q '^keltoutil:' "$marker" || fail "apt-get did not install keltoutil"
[ "$(dpkg-query -W -f='${Version}' keltoutil)" = "$version" ] || fail "installed version is not $version"

# --- every file in place.
while read -r f; do
    if [ ! -e "$f" ]; then fail "$f is missing after the install"; fi
done <"$work/files"
dpkg --verify keltoutil || fail "dpkg --verify: files differ from the package"
[ "$(command -v KeltoUtil)" = /usr/bin/KeltoUtil ] || fail "KeltoUtil is not /usr/bin/KeltoUtil on PATH"
if ldd /usr/bin/KeltoUtil | grep 'not found'; then fail "libraries missing"; fi

# --- the installed program: its window opens and closes.
"$xclose" intern
KeltoUtil >"$work/app.log" 2>&1 &
pid=$!
window_opens_and_closes "the installed KeltoUtil" "$work/app.log" 150 100 --of
echo "installed KeltoUtil: window shown and closed"

if grep -qx /usr/bin/keltoutil "$work/files"; then
    out=$(keltoutil --version) || fail "keltoutil --version failed"
    [[ "$out" == *"$version"* ]] || fail "keltoutil --version printed '$out', not $version"
    echo "installed keltoutil --version: $out"
fi

# --- remove, and nothing left behind.
purge_all || fail "apt-get remove --purge"
[ "$(package_state)" = not-installed ] || fail "keltoutil is still known to dpkg: $(package_state)"
installed_packages >"$work/packages-final"
if comm -13 "$work/packages-before" "$work/packages-final" | grep -Fxf "$marker"; then
    fail "packages the install brought in are still there"
fi
while read -r f; do
    if [ -e "$f" ]; then fail "$f is left after the purge"; fi
done <"$work/files"
snapshot >"$work/after"
cat /var/lib/dpkg/info/*.list | canonical | sort -u >"$work/owned"
# New paths that no package owns. Excluded: the caches that the menu and icon
# triggers rebuild for the whole folder (they describe every installed entry).
comm -13 "$work/before" "$work/after" | comm -23 - "$work/owned" \
    | grep -vxE '/usr/share/applications/mimeinfo\.cache|/usr/share/icons/hicolor/icon-theme\.cache' >"$work/left" || true
if [ -s "$work/left" ]; then
    cat "$work/left"
    fail "files left behind after the purge"
fi
rm -f "$marker"
installed_by_us=0
echo "deb_install_test: $(basename "$deb") installed with apt-get, every file in place, KeltoUtil started and closed, purged without leftovers"
