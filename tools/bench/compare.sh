#!/usr/bin/env bash
# Runs the whole-plug-in benchmark of two builds side by side on one core and prints a table:
# for each setting and block size the median real-time factor of each build (the median of its
# rounds' medians), the range over the rounds, and the machine's load during the run. Rounds
# alternate between the builds, so both see the same machine. A second table gives each
# build's variations of busy (bypassed, silent, clip off, lane B off) as a share of busy's cost
# at the same block, each round's ratio taken within the round.
#
#     tools/bench/compare.sh BEFORE/halvrin_bench AFTER/halvrin_bench [core] [rounds]
#
# BENCH_FILTER replaces the default selection (a Google Benchmark filter).
set -euo pipefail
before=$1 after=$2 core=${3:-3} rounds=${4:-3}
filter=${BENCH_FILTER:-'processorRealTime/(defaults|busy|automated)/block:(1|16|32|64|128|512|4096)$'}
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
    av = [v for v, _ in a[name]]
    loads = [l for _, l in a[name]]
    am = statistics.median(av)
    if name not in b:
        # A row the before build does not have.
        print(f"{name:44} {'-':>8} {'':15} {am:8.1f} {min(av):7.1f}-{max(av):<7.1f} {'-':>6} {statistics.median(loads):5.1f}")
        continue
    bv = [v for v, _ in b[name]]
    bm = statistics.median(bv)
    print(f"{name:44} {bm:8.1f} {min(bv):7.1f}-{max(bv):<7.1f} {am:8.1f} {min(av):7.1f}-{max(av):<7.1f} {am / bm:6.2f} {statistics.median(loads):5.1f}")

# Each build's variations of busy (processorRealTime/<setting>/block:N) as a share of playing
# busy at the same block: its CPU time per sample over busy's, from the medians (and the range
# of the rounds' ratios).
def shares(rows, label):
    out = []
    for name, figures in rows.items():
        parts = name.split("/")
        if len(parts) != 3 or parts[0] != "processorRealTime" or parts[1] in ("busy", "defaults", "automated"):
            continue
        busy = rows.get(f"processorRealTime/busy/{parts[2]}")
        if not busy or len(busy) != len(figures):
            continue
        ratios = [bv / v for (v, _), (bv, _) in zip(figures, busy)]
        out.append(f"{label:7} {parts[1] + '/' + parts[2]:30} {100 * statistics.median(ratios):7.1f} % {100 * min(ratios):6.1f}-{100 * max(ratios):<6.1f}")
    return out
lines = shares(b, "before") + shares(a, "after")
if lines:
    print()
    print(f"{'build':7} {'cost of busy (same block)':30} {'median':>9} {'range of rounds':>15}")
    print("\n".join(lines))
PY
