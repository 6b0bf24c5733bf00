#!/usr/bin/env bash
# Builds the level matcher's tests with ThreadSanitizer (core-only tree, build-tsan-lm) and runs
# the audio-thread/state-thread test under it. Any reported race stops the run with a non-zero
# exit status.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-tsan-lm"

cmake -S "$root" -B "$build" -G Ninja \
    -DHALVRIN_CORE_ONLY=ON -DHALVRIN_TSAN=ON -DHALVRIN_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target levelmatch_tests

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}"

# ThreadSanitizer needs a classic address-space layout; kernels with more mmap randomisation
# than it supports make it abort at start-up, so turn randomisation off for this run when the
# system allows it.
launch=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
    launch=(setarch "$(uname -m)" -R)
fi

"${launch[@]}" "$build/levelmatch_tests" --gtest_filter='LevelMatchConcurrency.*'
