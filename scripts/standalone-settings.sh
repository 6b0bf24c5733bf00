#!/usr/bin/env bash
# Writes a settings file for the standalone program into HOME/.config/Halvrin.settings that
# makes it use JACK (the server's "system" ports), with its inputs muted (the program's own
# default) or not.
#
#   standalone-settings.sh HOME [mute|listen]
set -euo pipefail
home=$1
mute=$([ "${2:-mute}" = listen ] && echo 0 || echo 1)
mkdir -p "$home/.config"
cat > "$home/.config/Halvrin.settings" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system"/>
  </VALUE>
  <VALUE name="shouldMuteInput" val="$mute"/>
</PROPERTIES>
XML
