#!/usr/bin/env bash
# Prints halvrin-render's figures that do not belong in tests: peak memory and time against file
# length (up to an hour), with and without --plot, and the batch speed-up over a folder of kicks
# with 1, 4 and all cores. (tools/render/batch-speed.sh has the one-shot and planning figures.)
# Usage: tools/render/measure.sh [build folder] [longest file in seconds, default 3600]
# Needs python3 to write the long test files; uses about 2 GB in a temporary folder.
set -euo pipefail
build=$(realpath "${1:-build}")
longest=${2:-3600}
render="$build/halvrin-render"
bundle=$(find "$build" -maxdepth 4 -type d -name Halvrin.vst3 | head -1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Stereo 16-bit 48 kHz files of repeated kicks, written ten seconds at a time.
python3 - "$longest" <<'EOF'
import math, struct, sys
sr = 48000
chunk = bytearray()
for i in range(10 * sr):
    t = (i % (sr // 2)) / sr
    v = int(0.5 * math.sin(2 * math.pi * (50 * t + 5 * (1 - math.exp(-30 * t)))) * math.exp(-8 * t) * 32767)
    chunk += struct.pack('<hh', v, v)
for secs in sorted({10, 60, 600, int(sys.argv[1])}):
    n = len(chunk) * (secs // 10)
    with open('len%d.wav' % secs, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', 36 + n) + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, 1, 2, sr, sr * 4, 4, 16)
                + b'data' + struct.pack('<I', n))
        for _ in range(secs // 10):
            f.write(chunk)
EOF

echo "Peak memory and time (one file, preset \"Kick body\", primed, pinned to core 2), with the plot's cost:"
for f in $(ls len*.wav | sort -V); do
    plain=0
    for plot in "" "--plot out.png"; do
        /usr/bin/time -f "%M %e" -o mem.txt taskset -c 2 "$render" --plugin "$bundle" --overwrite --preset "Kick body" \
            $plot "$f" out.wav >/dev/null
        read -r kb seconds <mem.txt
        if [ -z "$plot" ]; then
            plain=$seconds
            printf '  %-12s %-10s %6d MB  %7.2f s\n' "$f" "" $((kb / 1024)) "$seconds"
        else
            printf '  %-12s %-10s %6d MB  %7.2f s  (%.2fx the render without it)\n' "$f" "with plot" $((kb / 1024)) \
                "$seconds" "$(awk -v a="$plain" -v b="$seconds" 'BEGIN { print (a > 0) ? b / a : 0 }')"
        fi
    done
    rm -f out.wav out.png
done
rm -f len*.wav

# 32 copies of the 8-second demo loop.
mkdir -p kicks
"$render" --demo-input demo.wav >/dev/null
for i in $(seq -w 1 32); do cp demo.wav "kicks/kick$i.wav"; done
cores=$(nproc)
echo "Batch of 32 files x 8 s (median of 3 runs, min-max):"
for jobs in 1 4 "$cores"; do
    cpus="0-$((jobs - 1))"
    times=()
    for run in 1 2 3; do
        rm -rf out
        start=$(date +%s.%N)
        taskset -c "$cpus" "$render" --plugin "$bundle" --jobs "$jobs" --preset "Kick body" kicks -o out >/dev/null
        end=$(date +%s.%N)
        times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")
    done
    sorted=($(printf '%s\n' "${times[@]}" | sort -n))
    printf '  --jobs %-3s on cores %-6s %6.2f s  (%.2f-%.2f)  %6.1fx real time\n' "$jobs" "$cpus" "${sorted[1]}" \
        "${sorted[0]}" "${sorted[2]}" "$(awk -v t="${sorted[1]}" 'BEGIN { print 256 / t }')"
done
