#!/usr/bin/env bash
# Runs the whole-plug-in benchmark of two builds side by side on one core and prints a table:
# for each setting and block size the median real-time factor of each build (the median of its
# rounds' medians), the range over the rounds, and the machine's load during the run. Rounds
# alternate between the builds, so both see the same machine.
#
#     tools/bench/compare.sh BEFORE/halvrin_bench AFTER/halvrin_bench [core] [rounds]
#
# BENCH_FILTER replaces the default selection (a Google Benchmark filter).
set -euo pipefail
before=$1 after=$2 core=${3:-3} rounds=${4:-3}
filter=${BENCH_FILTER:-'processorRealTime/(defaults|busy|automated)/block:(1|32|512|4096)$'}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for r in $(seq "$rounds"); do
  for side in before after; do
    bin=$before; [ "$side" = after ] && bin=$after
    taskset -c "$core" "$bin" --benchmark_filter="$filter" --benchmark_min_time=0.5 --benchmark_format=csv \
      2>/dev/null > "$tmp/$side.$r.csv"
  done
done
python3 - "$tmp" "$rounds" <<'PY'
import csv, statistics, sys, glob, os
tmp, rounds = sys.argv[1], int(sys.argv[2])
def read(side):
    rows = {}
    for r in range(1, rounds + 1):
        lines = open(os.path.join(tmp, f"{side}.{r}.csv")).read().splitlines()
        start = next(i for i, l in enumerate(lines) if l.startswith("name,"))
        for row in csv.DictReader(lines[start:]):
            if row.get("rtf_median"):  # a benchmark that failed has no figures
                rows.setdefault(row["name"], []).append((float(row["rtf_median"]), float(row.get("load") or "nan")))
    return rows
b, a = read("before"), read("after")
print(f"{'benchmark':44} {'before':>8} {'range':>15} {'after':>8} {'range':>15} {'ratio':>6} {'load':>5}")
for name in a:
    if name not in b:
        continue
    bv, av = [v for v, _ in b[name]], [v for v, _ in a[name]]
    loads = [l for _, l in a[name]]
    bm, am = statistics.median(bv), statistics.median(av)
    print(f"{name:44} {bm:8.1f} {min(bv):7.1f}-{max(bv):<7.1f} {am:8.1f} {min(av):7.1f}-{max(av):<7.1f} {am / bm:6.2f} {statistics.median(loads):5.1f}")
PY
