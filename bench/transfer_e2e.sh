#!/usr/bin/env bash
# File transfer through the real host, the development service and the scripted viewer, in one
# session (bench/transfer_e2e.mjs): the screen stream with flow control on, alone and while a
# 25 MiB download runs (frames per second side by side), then a 25 MiB upload at the viewer's full
# pace (host CPU per MiB and the time of the final copy). Prints one JSON object.
# Usage: bench/transfer_e2e.sh [SIZE] [MODE] [SECONDS] [still|moving]
#   defaults: 1920x1080 sharp 20 moving. Needs the release-like build in build/bench
#   (bench/README.md); VVD_HOST_BINARY and VVD_TEST_PORT (default 18443) choose another host build
#   and the port it was built for.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-1920x1080}
mode=${2:-sharp}
seconds=${3:-20}
motion=${4:-moving}
binary=${VVD_HOST_BINARY:-$top/build/bench/bin/vivavivodo}
port=${VVD_TEST_PORT:-18443}
shared=$(cd "$top/../shared" && pwd)

export VVD_ENV_DIR
VVD_ENV_DIR=$(mktemp -d /tmp/vvd-bench-XXXXXX)
# shellcheck source=../scripts/test_env.sh
source "$top/scripts/test_env.sh"
pids=()
host=
cleanup() {
    # The host first, and gone before its X server is.
    if [ -n "$host" ]; then
        kill "$host" 2>/dev/null || true
        for _ in $(seq 1 50); do kill -0 "$host" 2>/dev/null || break; sleep 0.1; done
    fi
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    vvd_stop_env
    rm -rf "$VVD_ENV_DIR"
}
trap cleanup EXIT
vvd_start_xvfb "$size"
vvd_start_keyring

# The file to download: exactly the largest size allowed, random so that nothing compresses it.
mkdir -p "$HOME/Desktop"
head -c 26214400 /dev/urandom >"$HOME/Desktop/download-25MiB.bin"

convert "$shared/bench/desktop_3840x2160_dense.png" -resize "$size!" "$VVD_ENV_DIR/a.png"
convert "$VVD_ENV_DIR/a.png" -flop "$VVD_ENV_DIR/b.png"
# display exits 1 after setting the root background; the picture is in place all the same.
display -window root "$VVD_ENV_DIR/a.png" || true
if [ "$motion" = moving ]; then
    (while true; do display -window root "$VVD_ENV_DIR/b.png" || true; display -window root "$VVD_ENV_DIR/a.png" || true; done) &
    pids+=($!)
fi

control_port=$((port + 1))
node "$top/tools/devservice/server.js" --port "$port" --control-port "$control_port" --state "$top/.state" --quiet &
pids+=($!)
sleep 1
device=$(curl -s -X POST "http://127.0.0.1:$control_port/control/devices" \
    -H 'Content-Type: application/json' -d '{"email": "demo@vivavivodo.test", "name": "Bench"}')
DEVICE="$device" node --input-type=module -e "
import { storeRecord } from '$top/tests/integration/lib/harness.js';
const d = JSON.parse(process.env.DEVICE);
storeRecord({ ...d, email: 'demo@vivavivodo.test', name: 'Bench' });
"
id=$(node -e "console.log(JSON.parse(process.argv[1]).id)" -- "$device")
secret=$(node -e "console.log(JSON.parse(process.argv[1]).secret)" -- "$device")

"$binary" >"$VVD_ENV_DIR/host.log" 2>&1 &
host=$!
pids+=("$host")
for _ in $(seq 1 100); do grep -q 'status: ONLINE' "$VVD_ENV_DIR/host.log" && break; sleep 0.1; done

code=0
node "$top/bench/transfer_e2e.mjs" --url "https://127.0.0.1:$port" --ca "$top/.state/ca.pem" \
    --email demo@vivavivodo.test --password demo-password-2026 --device "$id" --secret "$secret" \
    --host-pid "$host" --hz "$(getconf CLK_TCK)" --mode "$mode" --seconds "$seconds" \
    --download Desktop/download-25MiB.bin --download-file "$HOME/Desktop/download-25MiB.bin" \
    --home "$HOME" || code=$?
if [ "$code" -ne 0 ]; then
    echo "transfer_e2e: the driver failed (exit $code); the host's log:" >&2
    tail -20 "$VVD_ENV_DIR/host.log" >&2
fi
exit "$code"
