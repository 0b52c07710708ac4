#!/usr/bin/env bash
# Installs the page's npm packages exactly as package-lock.json pins them, with the machine's
# Node.js (20.19 or later; Debian's own nodejs package is too old and is never installed).
set -euo pipefail
top=$1
cd "$top/renderer"
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "[setup] Node.js 20.19 or later and npm are needed for the page; install them first" >&2
  exit 1
fi
stamp=node_modules/.package-lock.json
# npm writes this file on every install; newer than the lock means the install is current.
if [ -f "$stamp" ] && [ "$stamp" -nt package-lock.json ]; then
  exit 0
fi
echo "[setup] installing the page's npm packages"
npm ci --no-audit --no-fund
