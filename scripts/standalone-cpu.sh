#!/usr/bin/env bash
# Prints how much of one CPU core the standalone program uses with its editor window open: with
# no audio device (the JACK server it is set to use is not there), idle on a running device
# (JACK with the dummy driver, the input silent, so the plug-in processes silence) and with audio
# running (a 55 Hz click at 120 BPM from jack_metro into its inputs). Everything runs on a
# private JACK server inside a private Xvfb display.
#
#   bash scripts/standalone-cpu.sh [seconds per window] [rounds] [STANDALONE ...]
#
# Default: 4-second windows, 3 rounds, build/.../Standalone/Halvrin. With several programs
# given (say a copy of an older build and the current one) they take turns in every round, so
# they meet the same load on a shared machine. The program is pinned to one core
# (HALVRIN_CPU_CORE, default 2) and the JACK server to the next. Figures: the median of the
# windows with the lowest and highest in brackets, in percent of one core.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${HALVRIN_IN_XVFB:-}" ]; then
  HALVRIN_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash "$0" "$@"
fi

seconds=${1:-4}
rounds=${2:-3}
shift $(( $# >= 2 ? 2 : $# ))
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(build/Halvrin_artefacts/Release/Standalone/Halvrin)
core=${HALVRIN_CPU_CORE:-2}
ticks=$(getconf CLK_TCK)

work=$(mktemp -d)
export JACK_DEFAULT_SERVER="halvrin-cpu-$$" JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
pids=() jack_pid=
# The server is asked to stop and waited for: a killed JACK server leaves its entry in the
# machine's JACK registry, and a few of those stop any further server from starting.
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  [ -n "$jack_pid" ] && { kill -TERM "$jack_pid" 2>/dev/null; wait "$jack_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
await() { for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; echo "timed out: $*" >&2; exit 1; }

taskset -c $((core + 1)) jackd -r -d dummy -r 48000 -p 512 > "$work/jackd.log" 2>&1 &
jack_pid=$!
await jack_lsp

# Busy time (user + system) of a process, in clock ticks.
busy() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Percent of one core a process used over one window.
window() {
  local before after
  before=$(busy "$1"); sleep "$seconds"; after=$(busy "$1")
  awk -v d=$((after - before)) -v t="$ticks" -v s="$seconds" 'BEGIN { printf "%.2f\n", 100 * d / t / s }'
}
summary() { sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%6.2f %%  [%.2f .. %.2f]", m, v[1], v[NR] }'; }

for ((r = 0; r < rounds; ++r)); do
  for i in "${!programs[@]}"; do
    home="$work/home$i"
    bash scripts/standalone-settings.sh "$home" listen
    HOME="$home" JACK_DEFAULT_SERVER=halvrin-cpu-absent taskset -c "$core" "${programs[$i]}" > "$work/app$i.log" 2>&1 &
    app=$!
    pids+=("$app")
    await sh -c "xwininfo -root -tree | grep -q '\"Halvrin\": (\"Halvrin\"'"
    sleep 2
    window "$app" >> "$work/none$i"
    kill -TERM "$app"; wait "$app" 2>/dev/null || true

    HOME="$home" taskset -c "$core" "${programs[$i]}" > "$work/app$i.log" 2>&1 &
    app=$!
    pids+=("$app")
    await sh -c "jack_lsp | grep -q '^Halvrin:in_2$'"
    sleep 2 # start-up, first paint, and the meters' decay
    window "$app" >> "$work/idle$i"

    taskset -c $((core + 1)) jack_metro -b 120 -f 55 -A 0.7 -D 250 -n metro > /dev/null 2>&1 &
    metro=$!
    pids+=("$metro")
    await sh -c "jack_lsp | grep -q '^metro:'"
    port=$(jack_lsp | grep '^metro:' | head -1)
    jack_connect "$port" Halvrin:in_1
    jack_connect "$port" Halvrin:in_2
    sleep 1
    window "$app" >> "$work/audio$i"
    kill "$metro"; wait "$metro" 2>/dev/null || true

    kill -TERM "$app"; wait "$app" 2>/dev/null || true
  done
done

echo "standalone CPU, percent of one core (median [lowest .. highest] of $rounds windows of $seconds s)"
for i in "${!programs[@]}"; do
  printf '%s\n  no audio device:   %s\n  idle (silence):    %s\n  audio running:     %s\n' "${programs[$i]}" \
    "$(summary < "$work/none$i")" "$(summary < "$work/idle$i")" "$(summary < "$work/audio$i")"
done
