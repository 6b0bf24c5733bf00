#!/usr/bin/env bash
# Installs what is missing, builds, installs the plug-in into ~/.vst3 and ~/.lv2 with its factory
# presets for hosts' preset browsers, loads the installed VST3 in the test host and prints what a
# DAW learns about it (and the same for the LV2 through lilv), then renders the demo loop through
# the installed VST3 into demo/ (in.wav, out.wav and the picture out.png).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build=${HALVRIN_BUILD_DIR:-build}
artefacts="$build/Halvrin_artefacts/Release"
mkdir -p "$HOME/.vst3" "$HOME/.lv2"
rm -rf "$HOME/.vst3/Halvrin.vst3" "$HOME/.lv2/Halvrin.lv2" "$HOME/.lv2/Halvrin-presets.lv2"
cp -r "$artefacts/VST3/Halvrin.vst3" "$HOME/.vst3/"
cp -r "$artefacts/LV2/Halvrin.lv2" "$artefacts/LV2/Halvrin-presets.lv2" "$HOME/.lv2/"
# The factory presets where Linux VST3 hosts look for a plug-in's presets; files of the same name
# are replaced, anything else the user saved there stays.
presets="$HOME/.vst3/presets/Ov Audio/Halvrin"
mkdir -p "$presets"
cp "$build"/presets/vst3/*.vstpreset "$presets/"
echo "Installed $HOME/.vst3/Halvrin.vst3, $HOME/.lv2/Halvrin.lv2, $HOME/.lv2/Halvrin-presets.lv2"
echo "and the factory presets in $presets"
"$build/halvrin-host" "$HOME/.vst3/Halvrin.vst3"
echo
"$build/halvrin-lv2host" "$HOME/.lv2"

echo
echo "Rendering the demo loop through $HOME/.vst3/Halvrin.vst3 into demo/"
mkdir -p demo
"$build/halvrin-render" --overwrite --demo-input demo/in.wav
"$build/halvrin-render" --overwrite --preset "Kick body" --plot demo/out.png demo/in.wav demo/out.wav
