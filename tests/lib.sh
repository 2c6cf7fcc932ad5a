# What the shell tests share. Sourced, never run:
#   . "$(dirname "$0")/lib.sh"        (from tests/)
#   . "$(dirname "$0")/../lib.sh"     (from tests/standins, tests/package, tests/windows)
# Checks that go on after a failure count it in $failures (failed, expect,
# run_expecting) and end with `exit_with_failures`; checks that cannot go on
# stop the test (fail).

failures=0

# failed MESSAGE: one failure more; the test goes on.
failed() { echo "FAIL: $*"; failures=$((failures + 1)); }

# fail MESSAGE: the test stops here, failed.
fail() { echo "FAIL: $*"; exit 1; }

# skip MESSAGE: the test stops here, reported by CTest as skipped (exit 77).
skip() { echo "SKIPPED: $*"; exit 77; }

# expect WHAT HAYSTACK NEEDLE: a failure unless HAYSTACK contains NEEDLE.
expect() {
    case "$2" in
        *"$3"*) ;;
        *) failed "$1: missing '$3' in:"; printf '%s\n' "$2" | tail -n 40 ;;
    esac
}

# run_expecting CODE LABEL COMMAND...: runs COMMAND with its output in
# $work/stdout and $work/stderr, and in $out and $err; $code is its exit
# status, a failure (named LABEL) when that is not CODE. Needs $work.
run_expecting() {
    local want=$1 label=$2
    shift 2
    code=0
    "$@" >"$work/stdout" 2>"$work/stderr" || code=$?
    out=$(cat "$work/stdout") err=$(cat "$work/stderr")
    if [ "$code" != "$want" ]; then
        failed "$label exited $code, expected $want"
        echo "  stdout: $(tail -n 5 "$work/stdout")"
        echo "  stderr: $(tail -n 5 "$work/stderr")"
    fi
}

# exit_with_failures SUMMARY: says SUMMARY when nothing failed; exits 1 when something did.
exit_with_failures() {
    [ "$failures" = 0 ] && echo "$1"
    exit $((failures > 0))
}

# wait_for_window [--of PID | --while PID] TITLE TENTHS: prints the id of the
# visible window titled exactly TITLE, looked for every tenth of a second,
# TENTHS times at most; prints nothing when none showed. --of: only a window
# of process PID (its _NET_WM_PID). Either option stops the wait once PID has ended.
wait_for_window() {
    local own=() watch=""
    case "$1" in
        --of) own=(--pid "$2"); watch=$2; shift 2 ;;
        --while) watch=$2; shift 2 ;;
    esac
    local title=$1 tenths=$2 win=""
    for _ in $(seq "$tenths"); do
        # xdotool's --name matches the class too (JUCE gives every window the
        # program's name as its class): only a window whose own name is TITLE.
        win=""
        for candidate in $(xdotool search --onlyvisible "${own[@]}" --name "^$title\$" 2>/dev/null || true); do
            if [ "$(xdotool getwindowname "$candidate" 2>/dev/null)" = "$title" ]; then win=$candidate; break; fi
        done
        [ -n "$win" ] && break
        if [ -n "$watch" ] && ! kill -0 "$watch" 2>/dev/null; then break; fi
        sleep 0.1
    done
    echo "$win"
}

# wait_for_exit PID TENTHS: whether process PID ended within TENTHS tenths of a second.
wait_for_exit() {
    for _ in $(seq "$2"); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    ! kill -0 "$1" 2>/dev/null
}

# window_opens_and_closes WHAT LOG SHOW_TENTHS END_TENTHS --of|--while: the
# program started in the background as $pid (its output in LOG) shows its
# window titled KeltoUtil within SHOW_TENTHS, $xclose closes it, and the
# program ends within END_TENTHS, with status 0. Otherwise the test stops
# (fail), naming the program WHAT. --of/--while as for wait_for_window.
window_opens_and_closes() {
    local what=$1 log=$2 show=$3 end=$4 mode=$5 win
    win=$(wait_for_window "$mode" "$pid" KeltoUtil "$show")
    if [ -z "$win" ]; then
        kill -0 "$pid" 2>/dev/null || { cat "$log"; fail "$what ended before showing its window"; }
        fail "no window titled KeltoUtil from $what"
    fi
    "$xclose" close "$win"
    wait_for_exit "$pid" "$end" || fail "$what is still running after its window was closed"
    wait "$pid" || fail "$what exited with status $?"
    pid=""
}

# A voice-card image of four blocks of BLOCK bytes ("KeltoVC2" header at 4, version
# 1.10), or of SIZE bytes when given, in $work/vc.hex; its bytes in hex in $image.
make_voice_card() { # block-size [size]
    local block=$1 size=${2:-$(($1 * 4))} a n rec sum j
    image=""
    for ((i = 0; i < size; i++)); do image+=$(printf '%02X' $(((i * 5 + 1) & 0x7F))); done
    header=$(printf 'KeltoVC2' | od -An -v -tx1 | tr -d ' \n' | tr a-f A-F)010A000000
    header+=$(printf '%02X%02X%02X%02X%02X%02X00' $((size & 255)) $((size >> 8 & 255)) 0 0 $((block & 255)) $((block >> 8)))
    image=${image:0:8}$header${image:$((8 + ${#header}))}
    {
        for ((a = 0; a < size; a += 16)); do
            n=$((size - a < 16 ? size - a : 16))
            rec=$(printf '%02X%04X00' "$n" "$a")${image:$((a * 2)):$((n * 2))}
            sum=0
            for ((j = 0; j < ${#rec}; j += 2)); do sum=$((sum + 16#${rec:j:2})); done
            printf ':%s%02X\n' "$rec" $(((256 - sum % 256) % 256))
        done
        echo ":00000001FF"
    } >"$work/vc.hex"
}

# keltoutil on the emulated Kelto in a scratch folder: $work (removed at exit),
# the user's settings folder in it (where patch send and restore keep their
# backups; $backups), and run EXPECTED-CODE ARGS..., which runs $cli in $work
# and keeps its stdout in $out and its stderr in $err.
keltoutil_scratch() {
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data"
    backups="$work/config/KeltoUtil/Emulated Kelto Backups"
    in_work() { (cd "$work" && "$@"); }
    run() {
        local want=$1
        shift
        run_expecting "$want" "keltoutil $*" in_work "$cli" "$@"
    }
}
