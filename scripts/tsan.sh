#!/usr/bin/env bash
# Builds everything with ThreadSanitizer into build-tsan/ and runs the tests that exercise more
# than one thread: the level matcher's hand-over, state and parameters changed while audio
# runs, and the editor opened and closed while audio runs. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build-tsan
if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVRIN_TSAN=ON -DHALVRIN_BENCH=OFF \
    "${launcher[@]}" >/dev/null
fi
CCACHE_SLOPPINESS=time_macros cmake --build "$build" -j "$(nproc)"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 1200 \
  -R "${HALVRIN_TSAN_TESTS:-Concurren|Threads|WhileAudio|WhileProcessing}" "$@"
