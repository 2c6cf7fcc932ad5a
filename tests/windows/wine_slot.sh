#!/usr/bin/env bash
# Runs a test of the Windows build in the Wine "slot" CTest gave it, so that two
# run at once without touching each other: each slot has a Wine prefix (and so a
# wineserver and a desktop) and an X display of its own. CTest hands out the
# slots from the resource file scripts/build-windows.sh writes
# (CTest's resource option; each test asks for "wine:1") and names the one given in
# CTEST_RESOURCE_GROUP_0_WINE ("id:1,slots:1"). KELTO_WINE_SLOTS lists them:
# "ID=DISPLAY=PREFIX" separated by spaces. Without a slot (ctest run by hand,
# without the resource file) the command runs in the environment as it is.
#   wine_slot.sh COMMAND [ARGS...]
set -u
slot=""
case "${CTEST_RESOURCE_GROUP_0_WINE:-}" in
    id:*) slot=${CTEST_RESOURCE_GROUP_0_WINE#id:}; slot=${slot%%,*} ;;
esac
if [ -n "$slot" ]; then
    for entry in ${KELTO_WINE_SLOTS:-}; do
        id=${entry%%=*}
        rest=${entry#*=}
        if [ "$id" = "$slot" ]; then
            export DISPLAY="${rest%%=*}" WINEPREFIX="${rest#*=}"
        fi
    done
fi
exec "$@"
