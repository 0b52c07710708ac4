#!/usr/bin/env bash
# The window tests read window geometry with xwininfo (x11-utils), besides the Xvfb, xdotool,
# ImageMagick, D-Bus and python3-gi packages that the main set-up installs.
set -euo pipefail
if dpkg-query -W -f='${Status}' x11-utils 2>/dev/null | grep -q 'install ok installed'; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo -n)
else
  sudo_cmd=()
fi
echo "[setup] installing: x11-utils"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends x11-utils
