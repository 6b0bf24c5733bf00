#!/usr/bin/env bash
# Builds everything with ThreadSanitizer into build-tsan/ and runs the tests that exercise more
# than one thread: the level matcher's hand-over, state and parameters changed while audio
# runs, the editor opened and closed while audio runs, and lifecycle calls (prepare, reset,
# release, layout changes) made from another thread while processing. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
HALVRIN_SANITIZER=thread exec bash scripts/sanitize.sh \
  -R "${HALVRIN_TSAN_TESTS:-Concurren|Threads|WhileAudio|WhileProcessing}" "$@"
