#!/usr/bin/env bash
# Builds the pinned sing-box from its Go module into a cache folder outside the repository,
# once per machine. The tests find it through scripts/test-env.d/singbox.sh.
# Usage: 30-singbox.sh REPO_ROOT
set -euo pipefail
top=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
# shellcheck source=/dev/null
source "$top/scripts/singbox-version"

dest=$(singbox_cache_dir)
bin=$(singbox_binary_path)
if [ -x "$bin" ] && "$bin" version 2>/dev/null | grep -q "^sing-box version ${SINGBOX_VERSION#v}\$"; then
  echo "[setup] sing-box $SINGBOX_VERSION present: $bin"
  exit 0
fi

# The machine's own Go toolchain (never Debian's golang-go, which is too old).
go_bin=$(command -v go || true)
if [ -z "$go_bin" ] && [ -x /usr/local/go/bin/go ]; then
  go_bin=/usr/local/go/bin/go
fi

# Without sing-box the tests that need it fail in CI and are skipped elsewhere, so outside CI
# a failed build is reported and the rest of the set-up goes on.
give_up() {
  echo "[setup] sing-box $SINGBOX_VERSION was not built: $1" >&2
  if [ "${CI:-}" = "true" ]; then
    exit 1
  fi
  echo "[setup] tests that need the real sing-box will be skipped" >&2
  exit 0
}

if [ -z "$go_bin" ]; then
  give_up "no Go toolchain found (need Go 1.23.1 or later on PATH)"
fi

mkdir -p "$(dirname "$bin")" "$dest/gomod" "$dest/gocache"
export GOBIN
GOBIN=$(dirname "$bin")
export GOMODCACHE="$dest/gomod"
export GOCACHE="$dest/gocache"
export GOFLAGS=-modcacherw
export CGO_ENABLED=0
# The machine's own toolchain only: never fetch another one.
export GOTOOLCHAIN=local
module="github.com/sagernet/sing-box/cmd/sing-box@$SINGBOX_VERSION"
ldflags="-s -w -X github.com/sagernet/sing-box/constant.Version=${SINGBOX_VERSION#v}"

echo "[setup] building sing-box $SINGBOX_VERSION with $("$go_bin" version) (takes minutes)"
start=$(date +%s)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! "$go_bin" install -trimpath -tags "$SINGBOX_TAGS" -ldflags "$ldflags" "$module" 2>&1 | tee "$log"; then
  # Newer Go toolchains refuse the linkname uses of some dependencies; these tags and the
  # linker flag switch that check off for this one build.
  grep -q linkname "$log" || give_up "go install failed (output above)"
  echo "[setup] retrying the sing-box build without the linkname check"
  "$go_bin" install -trimpath -tags "$SINGBOX_TAGS,badlinkname,tfogo_checklinkname0" \
    -ldflags "$ldflags -checklinkname=0" "$module" || give_up "go install failed without the linkname check too"
fi
echo "[setup] sing-box built in $(($(date +%s) - start)) s: $bin"
"$bin" version
