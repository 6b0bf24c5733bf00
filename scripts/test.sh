#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Editor tests need a display,
# so the whole run happens inside a private Xvfb server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build=${HALVRIN_BUILD_DIR:-build}
# A short ThreadSanitizer run of the level matcher's cross-thread hand-over (framework-free,
# so it builds in seconds); the whole-plug-in ThreadSanitizer run is scripts/tsan.sh.
if ! bash scripts/tsan-levelmatch.sh > "$build/tsan-levelmatch.log" 2>&1; then
  cat "$build/tsan-levelmatch.log"
  echo "ThreadSanitizer run of the level matcher failed"
  exit 1
fi
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 -LE conformance
# Then the third-party conformance checkers on the built bundle (scripts/conformance.sh; each
# starts its own X server). The fresh pluginval seed of this run, for a replay:
export HALVRIN_PLUGINVAL_SEED="${HALVRIN_PLUGINVAL_SEED:-$(printf '0x%x' $(( (RANDOM << 15 | RANDOM) & 0x3fffffff )))}"
echo "conformance: fresh pluginval seed $HALVRIN_PLUGINVAL_SEED (replay: HALVRIN_PLUGINVAL_SEED=$HALVRIN_PLUGINVAL_SEED bash scripts/conformance.sh --only pluginval-random-fresh)"
exec ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900 -L conformance
