#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Editor tests need a display,
# so the whole run happens inside a private Xvfb server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build=${HALVRIN_BUILD_DIR:-build}
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600
