#!/usr/bin/env bash
# The viewer page in Debian's Chromium against the real host, as it is and as it was at an
# earlier commit, side by side in one run (bench/viewer_page.mjs; bench/README.md, "Speed: the
# viewer page in the browser"). Prints a line per measurement and a table.
# Usage: bench/viewer_page.sh [--runs 3] [--seconds 10] [--clicks 15] [--before COMMIT] [--out FILE]
#   The host is build/test (scripts/test builds it); VVD_HOST_BINARY and VVD_TEST_PORT (default
#   18443) choose another build and the service port it was built for.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export VVD_HOST_BINARY=${VVD_HOST_BINARY:-$top/build/test/bin/vivavivodo}
export VVD_TEST_PORT=${VVD_TEST_PORT:-18443}
export VVD_STATE_DIR=${VVD_STATE_DIR:-$top/.state}
[ -x "$VVD_HOST_BINARY" ] || { echo "viewer_page: no host at $VVD_HOST_BINARY (scripts/test builds it)" >&2; exit 1; }

export VVD_ENV_DIR
VVD_ENV_DIR=$(mktemp -d /tmp/vvd-bench-XXXXXX)
# shellcheck source=../scripts/test_env.sh
source "$top/scripts/test_env.sh"
trap 'vvd_stop_env; rm -rf "$VVD_ENV_DIR"' EXIT
vvd_start_xvfb 1920x1080
vvd_start_keyring
node "$top/bench/viewer_page.mjs" "$@"
