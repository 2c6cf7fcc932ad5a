#!/usr/bin/env bash
# The Windows setup program under Wine, in a fresh Wine prefix of its own:
#   - `setup.exe /S` installs without questions: KeltoUtil.exe under
#     Program Files, its Start-menu entry, the uninstaller and its entry in the
#     registry's list of installed programs;
#   - KeltoUtil.exe, started from where it was installed, opens its window on
#     the X display and ends when the window is closed;
#   - `Uninstall.exe /S` removes it all: no file, folder, Start-menu entry or
#     registry entry is left, and the prefix holds no file it did not hold
#     before the install.
#   - every other program named is installed beside it and answers --version.
# Usage: installer_test.sh SETUP.exe XCLOSE [PROGRAM.exe...]
#        installer_test.sh --cpack BUILD_DIR XCLOSE [PROGRAM.exe...]
#   --cpack  takes the setup program cpack -G NSIS made in BUILD_DIR, making it
#            first unless one newer than the programs it installs is there
#            (scripts/build-windows.sh makes it with the build)
# KELTO_WINE_FRESH_PREFIX names a Wine prefix that wineboot --init made and
# nothing has run in since, copied instead of making one here.
# Needs DISPLAY; installs NSIS and Wine through scripts/deps.sh when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/lib.sh"

bash "$root/scripts/deps.sh" --windows-installer
if [ "$1" = --cpack ]; then
    build=$(realpath "$2")
    shift 2
    package=$(ls -t "$build"/packages/KeltoUtil-*-win64.exe 2>/dev/null | head -n 1)
    for file in "$build/CPackConfig.cmake" "${@:2}"; do
        [ -f "$file" ] || file=$(find "$build" -maxdepth 2 -name "$file" | head -n 1)
        [ -n "$package" ] && [ "$package" -nt "$file" ] || package=""
    done
    if [ -z "$package" ]; then
        rm -f "$build"/packages/KeltoUtil-*-win64.exe
        (cd "$build" && cpack -G NSIS) >"$build/cpack-nsis.log" 2>&1 || { cat "$build/cpack-nsis.log"; fail "cpack -G NSIS"; }
        package=$(ls -t "$build"/packages/KeltoUtil-*-win64.exe | head -n 1)
    fi
    set -- "$package" "$@"
fi
setup=$(realpath "$1") xclose=$(realpath "$2")
shift 2
others=()
for program in "$@"; do [ "$program" = KeltoUtil.exe ] || others+=("$program"); done

[ -n "${DISPLAY:-}" ] || fail "no DISPLAY"

work=$(mktemp -d)
pid=""
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko: the prefix would ask to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
    wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Create the prefix once, before anything else runs in it.
if [ -f "${KELTO_WINE_FRESH_PREFIX:-}/system.reg" ]; then
    cp -a "$KELTO_WINE_FRESH_PREFIX" "$WINEPREFIX"
else
    wineboot --init >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; fail "wineboot --init"; }
fi
wineserver -w

drive_c="$WINEPREFIX/drive_c"
instdir="$drive_c/Program Files/KeltoUtil"
uninstall_key='Uninstall\\\\KeltoUtil]'
# Left out of the comparison: Wine's own scratch files, which any program run
# may create or change, and what the program keeps for the user in
# %APPDATA%\KeltoUtil (the backups of overwritten patches, the remembered
# folders and window position) and %LOCALAPPDATA%\KeltoUtil (the patch
# archive, the journal), which are the user's and stay after an uninstall, as a
# user's files do when a Linux package is purged. The program's own files must
# all be gone.
listing() { (cd "$drive_c" && find . | grep -vE '^\./(users/[^/]+/(Temp|AppData/Local/Temp|AppData/Roaming/KeltoUtil|AppData/Local/KeltoUtil)|windows/temp)(/|$)' | sort); }
listing >"$work/before"

# --- silent install.
wine "$setup" /S >"$work/setup.log" 2>&1 || { cat "$work/setup.log"; fail "setup /S exited with $?"; }
wineserver -w
[ -f "$instdir/bin/KeltoUtil.exe" ] || { (cd "$drive_c" && find . -newer "$work/before" -type f); fail "no KeltoUtil.exe in $instdir/bin"; }
[ -f "$instdir/Uninstall.exe" ] || fail "no uninstaller in $instdir"
links=$(find "$drive_c" -path '*Start Menu/Programs/KeltoUtil/KeltoUtil.lnk')
[ -n "$links" ] || fail "no Start-menu entry KeltoUtil"
grep -q "$uninstall_key" "$WINEPREFIX/system.reg" || fail "not in the registry's list of installed programs"
echo "installed: $(cd "$instdir" && find . -type f | sort | paste -sd ' ')"
for program in "${others[@]}"; do
    [ -f "$instdir/bin/$program" ] || fail "no $program in $instdir/bin"
    version=$(wine "$instdir/bin/$program" --version 2>"$work/version.err" | tr -d '\r') \
        || { cat "$work/version.err"; fail "installed $program --version exited with $?"; }
    [ -n "$version" ] || fail "installed $program --version printed nothing"
    echo "installed $program --version: $version"
    if [ "$program" = keltoutil-cli.exe ]; then
        # hidapi before 0.15.0 reports a write that completes at once as failed on
        # Windows: the build must carry 0.15.0 or later.
        hidapi=$(sed -n 's/^hidapi \([0-9][0-9.]*\).*/\1/p' <<<"$version")
        [ -n "$hidapi" ] || fail "$program --version names no hidapi version"
        [ "$(printf '%s\n' 0.15.0 "$hidapi" | sort -V | head -n 1)" = 0.15.0 ] || fail "$program runs with hidapi $hidapi, older than 0.15.0"
    fi
done

# --- the installed program: its window opens and closes.
"$xclose" intern
wine "$instdir/bin/KeltoUtil.exe" >"$work/app.log" 2>&1 &
pid=$!
window_opens_and_closes "the installed KeltoUtil.exe" "$work/app.log" 300 150 --while
wineserver -w
echo "installed KeltoUtil.exe: window shown and closed"

# --- silent uninstall (the uninstaller copies itself away and returns at
# once; wineserver -w waits for that copy to finish).
wine "$instdir/Uninstall.exe" /S >"$work/uninstall.log" 2>&1 || { cat "$work/uninstall.log"; fail "Uninstall /S exited with $?"; }
wineserver -w
[ ! -e "$instdir" ] || { find "$instdir"; fail "$instdir is left"; }
links=$(find "$drive_c" -path '*Start Menu/Programs/KeltoUtil*')
[ -z "$links" ] || fail "Start-menu entries left: $links"
if grep -q "$uninstall_key" "$WINEPREFIX/system.reg"; then fail "still in the registry's list of installed programs"; fi
listing >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/left"; then
    cat "$work/left"
    fail "the prefix differs from before the install (< gone, > left)"
fi
echo "installer_test: $(basename "$setup") installed and uninstalled silently, KeltoUtil.exe started and closed, nothing left"
