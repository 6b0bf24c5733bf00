#!/usr/bin/env bash
# Installs whatever Debian packages the build and the tests need and are not yet present.
# Quiet and quick when everything is there already. Run as root (or with sudo available).
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config ccache juce-modules-source libgtest-dev
          libbenchmark-dev libx11-dev libxcursor-dev libflac-dev libvorbis-dev libogg-dev
          liblilv-dev lv2-dev lilv-utils jalv xvfb xauth fonts-dejavu-core libjack-jackd2-dev jackd2 x11-utils
          python3 libasound2 libfontconfig1 libfreetype6)  # python3 for scripts/sound-claims.sh; the last three for pluginval (scripts/conformance.sh)
packages+=(time)  # the renderer's benchmark scripts (tools/render/measure.sh, batch-speed.sh)
[ "${HALVRIN_WITH_CLANG:-0}" = 1 ] && packages+=(clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
