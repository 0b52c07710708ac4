#!/usr/bin/env bash
# The fuzzing toolchain (fuzz/run): a clang whose C++ mode offers std::expected with
# Debian's C++ library (clang 19; clang 14 and 16 do not), and its libFuzzer runtime.
set -euo pipefail
packages=(clang-19 libclang-rt-19-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo -n); else sudo_cmd=(); fi
echo "[setup] installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
