#!/usr/bin/env bash
# The Unicode library that the core uses for locale-free case mapping (the avatar hash of an
# e-mail address is taken from its lower-cased form).
set -euo pipefail
if dpkg-query -W -f='${Status}' libicu-dev 2>/dev/null | grep -q 'install ok installed'; then
  exit 0
fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo -n)
fi
echo "[setup] installing: libicu-dev"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends libicu-dev
