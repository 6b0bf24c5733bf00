#!/usr/bin/env bash
# Prints halvrin-render's batch speed figures, medians of several runs with their spread:
#  - 100 one-shots of 0.3 s with --jobs 1 on one pinned core, primed and with --no-prime: wall
#    time, CPU time (user + system) and wall over CPU;
#  - a pack with one long stem (named last) and 100 one-shots with --jobs 2 on two cores, against
#    the stem rendered alone on one core;
#  - planning 10,000 tiny files (the report's planSeconds), and a --skip-existing run over them
#    once rendered (planning and checking, nothing rendered).
# Usage: tools/render/batch-speed.sh [build folder] [runs, default 5] [first core, default 2]
#        [stem seconds, default 600]
# Needs python3 to write the test files; uses about 250 MB in a temporary folder.
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-5}
core=${3:-2}
stem=${4:-600}
render="$build/halvrin-render"
bundle=$(find "$build" -maxdepth 4 -type d -name Halvrin.vst3 | head -1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - "$stem" <<'PY'
import math, os, struct, sys
sr = 48000
def wav(path, frames, channels=2):
    data = b''.join(frames)
    with open(path, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt '
                + struct.pack('<IHHIIHH', 16, 1, channels, sr, sr * 2 * channels, 2 * channels, 16)
                + b'data' + struct.pack('<I', len(data)) + data)
def kick(seconds, gain):
    out = []
    for i in range(int(seconds * sr)):
        t = i / sr
        v = int(gain * math.sin(2 * math.pi * (50 * t + 5 * (1 - math.exp(-30 * t)))) * math.exp(-8 * t) * 32767)
        out.append(struct.pack('<hh', v, v))
    return out
os.makedirs('oneshots')
os.makedirs('pack')
for k in range(100):
    frames = kick(0.3, 0.3 + 0.006 * k)
    wav('oneshots/kick%03d.wav' % k, frames)
    wav('pack/kick%03d.wav' % k, frames)
# The stem: half a second of kick repeated, named to come last.
half = kick(0.5, 0.6)
with open('pack/zz-stem.wav', 'wb') as f:
    n = len(half) * 2 * int(sys.argv[1])
    f.write(b'RIFF' + struct.pack('<I', 36 + 4 * n) + b'WAVEfmt '
            + struct.pack('<IHHIIHH', 16, 1, 2, sr, sr * 4, 4, 16) + b'data' + struct.pack('<I', 4 * n))
    chunk = b''.join(half)
    for _ in range(2 * int(sys.argv[1])):
        f.write(chunk)
os.makedirs('tiny')
silence = [b'\0\0'] * 480
for k in range(10000):
    wav('tiny/t%05d.wav' % k, silence, 1)
PY

# "median (min-max)" of the numbers given.
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f (%.2f-%.2f)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

# Runs the command `runs` times; prints "median (min-max)" of wall, CPU and wall/CPU.
measure() {
    local label=$1
    shift
    local walls=() cpus=() ratios=()
    for _ in $(seq 1 "$runs"); do
        rm -rf out
        /usr/bin/time -f "%e %U %S" -o time.txt "$@" >/dev/null
        read -r wall user system <time.txt
        walls+=("$wall")
        cpus+=("$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')")
        ratios+=("$(awk -v w="$wall" -v u="$user" -v s="$system" 'BEGIN { print (u + s > 0) ? w / (u + s) : 0 }')")
    done
    printf '  %-34s wall %s s   CPU %s s   wall/CPU %s\n' "$label" "$(stats "${walls[@]}")" "$(stats "${cpus[@]}")" \
        "$(stats "${ratios[@]}")"
}

echo "100 one-shots of 0.3 s, --jobs 1 on core $core (median of $runs, min-max):"
measure "primed" taskset -c "$core" "$render" --plugin "$bundle" --jobs 1 oneshots -o out
measure "--no-prime" taskset -c "$core" "$render" --plugin "$bundle" --jobs 1 --no-prime oneshots -o out

echo "A pack of 100 one-shots and one ${stem}-second stem named last, runs alternating (median of $runs, min-max):"
alone=() pack=() ratio=()
for _ in $(seq 1 "$runs"); do
    rm -rf out
    /usr/bin/time -f "%e" -o time.txt taskset -c "$core" "$render" --plugin "$bundle" --jobs 1 pack/zz-stem.wav -o out >/dev/null
    a=$(cat time.txt)
    rm -rf out
    /usr/bin/time -f "%e" -o time.txt taskset -c "$core,$((core + 1))" "$render" --plugin "$bundle" --jobs 2 pack -o out >/dev/null
    b=$(cat time.txt)
    alone+=("$a") pack+=("$b") ratio+=("$(awk -v a="$a" -v b="$b" 'BEGIN { print b / a }')")
done
printf '  the stem alone, --jobs 1 on 1 core  %s s\n' "$(stats "${alone[@]}")"
printf '  the pack, --jobs 2 on 2 cores       %s s\n' "$(stats "${pack[@]}")"
printf '  the pack over the stem alone        %s\n' "$(stats "${ratio[@]}")"

echo "Planning 10,000 files of 10 ms (all cores, --no-prime; median of $runs, min-max):"
plans=()
for _ in $(seq 1 "$runs"); do
    rm -rf out plan.json
    "$render" --plugin "$bundle" --no-prime --report plan.json tiny -o out >/dev/null
    plans+=("$(python3 -c "import json; print(json.load(open('plan.json'))['totals']['planSeconds'])")")
done
printf '  planned in %s s\n' "$(stats "${plans[@]}")"
walls=()
for _ in $(seq 1 "$runs"); do
    /usr/bin/time -f "%e" -o time.txt "$render" --plugin "$bundle" --no-prime --skip-existing tiny -o out >/dev/null
    walls+=("$(cat time.txt)")
done
printf '  --skip-existing over them once rendered: %s s\n' "$(stats "${walls[@]}")"
