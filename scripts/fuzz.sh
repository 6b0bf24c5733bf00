#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
# build-fuzz/ and runs each one for the given number of seconds (default 600), starting from
# the seed corpus in tests/fuzz/corpus/. New inputs collect in build-fuzz/corpus-<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."
HALVRIN_WITH_CLANG=1 bash scripts/setup.sh
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(state preset_file render_files)

if [ ! -f build-fuzz/CMakeCache.txt ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DHALVRIN_FUZZ=ON -DHALVRIN_SANITIZE=ON -DHALVRIN_TESTS=OFF -DHALVRIN_BENCH=OFF >/dev/null
fi
for t in "${targets[@]}"; do cmake --build build-fuzz -j "$(nproc)" --target "${t}_fuzz"; done

for t in "${targets[@]}"; do
  seeds=tests/fuzz/corpus/${t%%_*}
  work=build-fuzz/corpus-$t
  mkdir -p "$work"
  extra=()
  # The file readers must never ask for a large block, whatever a header claims.
  [ "$t" = render_files ] && extra=(-malloc_limit_mb=64)
  echo "== ${t}_fuzz for ${seconds}s"
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=0 \
    "build-fuzz/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=4096 \
    -max_len=65536 "${extra[@]}" "$work" "$seeds"
done
