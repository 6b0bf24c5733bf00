#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and
# runs the whole unit and host test suite there (inside Xvfb, like scripts/test.sh). Any report
# fails the run. Extra arguments go to CTest (e.g. -R Host).
# With HALVRIN_SANITIZER=thread the same happens with ThreadSanitizer in build-tsan/ (see
# scripts/tsan.sh, which also picks the tests that use more than one thread).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ "${HALVRIN_SANITIZER:-address}" = thread ]; then
  build=build-tsan
  option=-DHALVRIN_TSAN=ON
else
  build=build-asan
  option=-DHALVRIN_SANITIZE=ON
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$option" -DHALVRIN_BENCH=OFF \
    "${launcher[@]}" >/dev/null
fi
CCACHE_SLOPPINESS=time_macros cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 1200 "$@"
