#!/usr/bin/env bash
# A small font with Chinese glyphs, so that the page's Chinese texts render in the window and in
# the page's browser screenshots instead of empty boxes.
set -euo pipefail
if dpkg-query -W -f='${Status}' fonts-wqy-microhei 2>/dev/null | grep -q 'install ok installed'; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo -n)
else
  sudo_cmd=()
fi
echo "[setup] installing fonts-wqy-microhei"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends fonts-wqy-microhei
