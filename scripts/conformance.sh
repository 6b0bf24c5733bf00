#!/usr/bin/env bash
# Conformance checks of the built VST3 bundle with two third-party checkers: Steinberg's VST3
# validator (extended suite, -e) and pluginval at strictness 10, once in its fixed order and
# randomised for a few fixed seeds plus one fresh seed per run (printed, so that a failure can be
# replayed with HALVRIN_PLUGINVAL_SEED). Prints one line per check with its time; exits non-zero
# when any check fails.
#
#   bash scripts/conformance.sh [--list] [--only CHECK] [--skip-code N] [BUNDLE]
#
# The checkers come from HALVRIN_PLUGINVAL and HALVRIN_VST3_VALIDATOR, or else from the folder
# shared/tools beside the checkout. Without them the script says so and exits 0 (or N with
# --skip-code, which CTest reports as skipped). --only runs one check by its name (see --list);
# HALVRIN_PLUGINVAL_REPEAT (default 1) repeats each pluginval run inside one process.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

fixed_seeds=(0x3ab59 0x1c2b1df)
only=""
skip_code=0
list=0
bundle=""
while [ $# -gt 0 ]; do
  case "$1" in
    --list) list=1 ;;
    --only) only="$2"; shift ;;
    --skip-code) skip_code="$2"; shift ;;
    -*) echo "conformance.sh: unknown option $1" >&2; exit 2 ;;
    *) bundle="$1" ;;
  esac
  shift
done

checks=(vst3-validator pluginval)
for s in "${fixed_seeds[@]}"; do checks+=("pluginval-random-$s"); done
checks+=(pluginval-random-fresh)
if [ "$list" = 1 ]; then
  printf '%s\n' "${checks[@]}"
  exit 0
fi

bundle="${bundle:-$root/${HALVRIN_BUILD_DIR:-build}/Halvrin_artefacts/Release/VST3/Halvrin.vst3}"
tools="$(cd "$root/.." && pwd)/shared/tools"
pluginval="${HALVRIN_PLUGINVAL:-$tools/pluginval}"
validator="${HALVRIN_VST3_VALIDATOR:-$tools/vst3-validator}"

if [ ! -x "$pluginval" ] && [ ! -x "$validator" ]; then
  echo "conformance: no checkers found (set HALVRIN_PLUGINVAL and HALVRIN_VST3_VALIDATOR, or put them in $tools); nothing checked"
  exit "$skip_code"
fi
if [ ! -d "$bundle" ]; then
  echo "conformance: no bundle at $bundle (build first)" >&2
  exit 1
fi
bundle="$(cd "$bundle" && pwd)" # the validator wants the bundle's own path, without ".."

logs="$root/${HALVRIN_BUILD_DIR:-build}/conformance"
mkdir -p "$logs"
repeat="${HALVRIN_PLUGINVAL_REPEAT:-1}"
failed=0

# Runs one check: its name, the tool, then the command line; one line of result.
run() {
  local name="$1" tool="$2"
  shift 2
  if [ -n "$only" ] && [ "$only" != "$name" ]; then
    return 0
  fi
  if [ ! -x "$tool" ]; then
    echo "conformance: $name: FAILED, $tool is missing"
    failed=1
    return 0
  fi
  local log="$logs/$name.log" start=$SECONDS status=0
  "$@" > "$log" 2>&1 || status=$?
  local took=$(( SECONDS - start ))
  # pluginval reports some failures only in its output.
  if [ $status -eq 0 ] && grep -q -e '\*\*\* FAILED' -e '!!! Test .* failed' "$log"; then
    status=1
  fi
  if [ $status -eq 0 ]; then
    echo "conformance: $name: ok (${took} s)${seed:+, seed $seed}"
  else
    echo "conformance: $name: FAILED with exit code $status (${took} s)${seed:+, seed $seed}; log $log"
    grep -e 'FAILED' -e 'failed' -e 'Expected' "$log" | head -20 || true
    failed=1
  fi
}

# pluginval opens the editor: it runs inside a private X server of its own.
pluginval_run() {
  xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$pluginval" --strictness-level 10 --repeat "$repeat" "$@" \
    --validate "$bundle"
}

seed=""
run vst3-validator "$validator" "$validator" -e "$bundle"
run pluginval "$pluginval" pluginval_run
for seed in "${fixed_seeds[@]}"; do
  run "pluginval-random-$seed" "$pluginval" pluginval_run --randomise --random-seed "$seed"
done
seed="${HALVRIN_PLUGINVAL_SEED:-$(printf '0x%x' $(( (RANDOM << 15 | RANDOM) & 0x3fffffff )))}"
run pluginval-random-fresh "$pluginval" pluginval_run --randomise --random-seed "$seed"

exit $failed
