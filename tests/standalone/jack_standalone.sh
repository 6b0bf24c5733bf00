#!/usr/bin/env bash
# The standalone program on a JACK server, and its shutdown on a signal.
#
#   jack_standalone.sh STANDALONE SIGNAL     (SIGNAL: TERM, INT or HUP; needs DISPLAY)
#
# Starts a private JACK server on the dummy driver (no sound card needed) under a server name
# of its own, so parallel runs cannot meet, and the standalone with a private HOME whose
# settings choose JACK. Checks that the window appears and the program's ports are connected to
# the server's, then sends the signal: the program must exit with 0 and leave its settings file
# with the plug-in's state in it, as its close button does.
set -uo pipefail
app=$1
signal=$2
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: run under xvfb-run"; exit 1; }
# Windows of tests running side by side on one X server would cover one another: take turns
# with the other windowed tests (the same lock file as tests/DisplayLock.h).
exec 9> "/tmp/halvrin-display$(printf %s "$DISPLAY" | tr ':/' '__').lock"
flock 9

work=$(mktemp -d)
export JACK_DEFAULT_SERVER="halvrin-test-$$-$signal" JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
jack_pid= app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  [ -n "$jack_pid" ] && { kill -TERM "$jack_pid" 2>/dev/null; wait "$jack_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- program output"; cat "$work/app.log" 2>/dev/null; echo "--- server output"; cat "$work/jackd.log"; exit 1; }

# Waits up to 20 s for a command to succeed.
await() { for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }

jackd -r -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 512 > "$work/jackd.log" 2>&1 &
jack_pid=$!
await jack_lsp || fail "the JACK server did not start"

bash "$(dirname "$0")/../../scripts/standalone-settings.sh" "$work/home"

# In the AddressSanitizer build the leak check stays off for the program: the framework unloads
# libjack (and ALSA its plug-ins) before the check runs, and what those libraries left behind can
# no longer be told apart from our own.
HOME="$work/home" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$app" > "$work/app.log" 2>&1 &
app_pid=$!

window() { xwininfo -root -tree | grep -q '"Halvrin": ("Halvrin"'; }
await window || fail "no window named Halvrin appeared"
connected() { jack_lsp -c | grep -A1 '^Halvrin:out_1$' | grep -q 'system:playback_1'; }
await connected || fail "Halvrin:out_1 is not connected to system:playback_1 ($(jack_lsp -c | tr '\n' ' '))"
jack_lsp | grep -q '^Halvrin:in_1$' || fail "no input port"
grep -q filterState "$work/home/.config/Halvrin.settings" && fail "the plug-in state was written before the signal"

kill -"$signal" "$app_pid"
for _ in $(seq 200); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "still running 20 s after SIG$signal"
wait "$app_pid"
status=$?
app_pid=
[ "$status" -eq 0 ] || fail "exit status $status after SIG$signal"

settings="$work/home/.config/Halvrin.settings"
grep -q '<VALUE name="filterState" val="[^"]\{100,\}"' "$settings" || fail "no plug-in state in the settings file: $(cat "$settings")"
grep -q 'deviceType="JACK"' "$settings" || fail "the audio setup was not kept: $(cat "$settings")"
echo "SIG$signal: window shown, ports connected, exit 0, settings saved"
