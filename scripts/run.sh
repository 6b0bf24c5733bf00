#!/usr/bin/env bash
# Installs what is missing, builds, installs the plug-in into ~/.vst3 and ~/.lv2, loads the
# installed VST3 in the test host and prints what a DAW learns about it, then renders the demo
# loop through the installed VST3 into demo/ (in.wav, out.wav and the picture out.png).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build=${HALVRIN_BUILD_DIR:-build}
artefacts="$build/Halvrin_artefacts/Release"
mkdir -p "$HOME/.vst3" "$HOME/.lv2"
rm -rf "$HOME/.vst3/Halvrin.vst3" "$HOME/.lv2/Halvrin.lv2"
cp -r "$artefacts/VST3/Halvrin.vst3" "$HOME/.vst3/"
cp -r "$artefacts/LV2/Halvrin.lv2" "$HOME/.lv2/"
echo "Installed $HOME/.vst3/Halvrin.vst3 and $HOME/.lv2/Halvrin.lv2"
"$build/halvrin-host" "$HOME/.vst3/Halvrin.vst3"

echo
echo "Rendering the demo loop through $HOME/.vst3/Halvrin.vst3 into demo/"
mkdir -p demo
"$build/halvrin-render" --overwrite --demo-input demo/in.wav
"$build/halvrin-render" --overwrite --preset "Kick body" --plot demo/out.png demo/in.wav demo/out.wav
