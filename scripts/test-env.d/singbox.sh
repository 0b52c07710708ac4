# shellcheck shell=bash
# Sourced by scripts/test: hands the real sing-box built by the set-up to the tests.
# shellcheck source=/dev/null
source "$(dirname "${BASH_SOURCE[0]}")/../singbox-version"
if [ -x "$(singbox_binary_path)" ]; then
  export SINGBOX_TEST_BINARY
  SINGBOX_TEST_BINARY=$(singbox_binary_path)
fi
