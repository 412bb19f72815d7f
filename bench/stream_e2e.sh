#!/usr/bin/env bash
# End-to-end stream measurement: the real host on an Xvfb screen streams to the scripted viewer
# through the development service. Prints frames per second, host CPU seconds per frame and the
# host's peak memory.
# Usage: bench/stream_e2e.sh [SIZE] [MODE] [SECONDS] [still|moving]
#   defaults: 3840x2160 sharp 10 moving. Needs the release-like build in build/bench (bench/README.md).
#   VVD_BENCH_WARMUP=S leaves the first S seconds of the stream out of the CPU figures.
#   VVD_BENCH_PERF=FILE also records a CPU profile of the host while it streams
#   (perf report -i FILE --sort comm,tid,dso,sym shows it per thread).
#   VVD_BENCH_WINDOWS=EXE measures the Windows program (scripts/windows-build) under Wine
#   instead; its host CPU then also shows the prefix's wineserver, which does part of its work.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-3840x2160}
mode=${2:-sharp}
seconds=${3:-10}
motion=${4:-moving}
warmup=${VVD_BENCH_WARMUP:-0}
binary=${VVD_HOST_BINARY:-$top/build/bench/bin/vivavivodo}
port=${VVD_TEST_PORT:-18443}
shared=$(cd "$top/../shared" && pwd)

export VVD_ENV_DIR
VVD_ENV_DIR=$(mktemp -d /tmp/vvd-bench-XXXXXX)
# shellcheck source=../scripts/test_env.sh
source "$top/scripts/test_env.sh"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    vvd_stop_env
    rm -rf "$VVD_ENV_DIR"
}
trap cleanup EXIT
vvd_start_xvfb "$size"
vvd_start_keyring

# Realistic content: the dense desktop screenshot, scaled to the screen, as the root window.
convert "$shared/bench/desktop_3840x2160_dense.png" -resize "$size!" "$VVD_ENV_DIR/a.png"
convert "$VVD_ENV_DIR/a.png" -flop "$VVD_ENV_DIR/b.png"
# display exits 1 after setting the root background; the picture is in place all the same.
display -window root "$VVD_ENV_DIR/a.png" || true
if [ "$motion" = moving ]; then
    # Alternates two screens as fast as the server takes them, so most grabs differ.
    (while true; do display -window root "$VVD_ENV_DIR/b.png" || true; display -window root "$VVD_ENV_DIR/a.png" || true; done) &
    pids+=($!)
fi

control_port=$((port + 1))
node "$top/tools/devservice/server.js" --port "$port" --control-port "$control_port" --state "$top/.state" --quiet &
pids+=($!)
sleep 1
device=$(curl -s -X POST "http://127.0.0.1:$control_port/control/devices" \
    -H 'Content-Type: application/json' -d '{"email": "demo@vivavivodo.test", "name": "Bench"}')
store_module=$top/tests/integration/lib/harness.js
if [ -n "${VVD_BENCH_WINDOWS:-}" ]; then
    # shellcheck source=../scripts/wine_env.sh
    source "$top/scripts/wine_env.sh"
    vvd_start_wine
    trap 'vvd_stop_wine; cleanup' EXIT
    store_module=$top/tests/windows-scenarios/lib/wine.js
fi
DEVICE="$device" node --input-type=module -e "
import { storeRecord } from '$store_module';
const d = JSON.parse(process.env.DEVICE);
storeRecord({ ...d, email: 'demo@vivavivodo.test', name: 'Bench' });
"
id=$(node -e "console.log(JSON.parse(process.argv[1]).id)" -- "$device")
secret=$(node -e "console.log(JSON.parse(process.argv[1]).secret)" -- "$device")

if [ -n "${VVD_BENCH_WINDOWS:-}" ]; then
    # Wine's loader becomes the Windows process: this pid is the program's.
    "$wine" "$VVD_BENCH_WINDOWS" >"$VVD_ENV_DIR/host.log" 2>&1 &
else
    "$binary" >"$VVD_ENV_DIR/host.log" 2>&1 &
fi
host=$!
pids+=($host)
for _ in $(seq 1 600); do grep -q 'status: ONLINE' "$VVD_ENV_DIR/host.log" && break; sleep 0.1; done

# The prefix's wineserver, when the host runs under Wine.
server_pid=""
if [ -n "${VVD_BENCH_WINDOWS:-}" ]; then
    for pid in $(pgrep -x wineserver64 || pgrep -x wineserver || true); do
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && server_pid=$pid
    done
fi
ticks() {
    local total
    total=$(awk '{print $14 + $15}' "/proc/$host/stat")
    [ -n "$server_pid" ] && total=$((total + $(awk '{print $14 + $15}' "/proc/$server_pid/stat")))
    echo "$total"
}
# Per thread: "name:ticks" for each thread of the host.
thread_ticks() {
    for task in /proc/"$host"/task/*; do
        # After the ") " that closes the name, utime and stime are fields 12 and 13.
        echo "$(cat "$task/comm")/$(basename "$task"):$(sed -E 's/^.*\) //' "$task/stat" | awk '{print $12 + $13}')"
    done
    [ -z "$server_pid" ] || echo "wineserver:$(awk '{print $14 + $15}' "/proc/$server_pid/stat")"
}
# The viewer streams in the background; the measured window starts after the warm-up (first
# frame, first touch of the shared-memory grab) and ends when the viewer leaves.
node "$top/tools/devservice/viewer/scripted_viewer.js" --url "https://127.0.0.1:$port" \
    --ca "$top/.state/ca.pem" --email demo@vivavivodo.test --password demo-password-2026 \
    --device "$id" --secret "$secret" --mode "$mode" --seconds "$seconds" --json \
    >"$VVD_ENV_DIR/summary.json" &
viewer=$!
sleep "$warmup"
before=$(ticks)
threads_before=$(thread_ticks)
started=$(date +%s.%N)
if [ -n "${VVD_BENCH_PERF:-}" ]; then
    perf record -q -e cpu-clock -F 999 -g -p "$host" -o "$VVD_BENCH_PERF" 2>/dev/null &
    pids+=($!)
fi
# The process's own memory (anonymous + shared memory such as the grab), sampled: VmHWM also
# counts the pages of shared libraries (Qt, Boost, OpenSSL) that other programs share.
own_peak_kb=0
while kill -0 "$viewer" 2>/dev/null; do
    own_kb=$(awk '/^RssAnon|^RssShmem/ {sum += $2} END {print sum}' "/proc/$host/status")
    [ "$own_kb" -gt "$own_peak_kb" ] && own_peak_kb=$own_kb
    sleep 0.1
done
wait "$viewer"
after=$(ticks)
threads_after=$(thread_ticks)
ended=$(date +%s.%N)
[ -n "${VVD_BENCH_PERF:-}" ] && kill -INT "${pids[-1]}" && sleep 1
peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$host/status")
SUMMARY=$(cat "$VVD_ENV_DIR/summary.json") CPU_TICKS=$((after - before)) HZ=$(getconf CLK_TCK) \
    STARTED=$started ENDED=$ended PEAK_KB=$peak_kb OWN_PEAK_KB=$own_peak_kb THREADS_BEFORE=$threads_before \
    THREADS_AFTER=$threads_after node -e "
const e = process.env;
const s = JSON.parse(e.SUMMARY);
const window = Number(e.ENDED) - Number(e.STARTED);
const cpu = Number(e.CPU_TICKS) / Number(e.HZ);
const frames = s.fps * window;
console.log(JSON.stringify({ size: '$size', mode: '$mode', motion: '$motion', frames: s.frames, fps: s.fps,
  frame_size: s.width + 'x' + s.height, mean_frame_bytes: s.mean_frame_bytes, measured_seconds: +window.toFixed(1),
  host_cpu_seconds: +cpu.toFixed(2), cpu_seconds_per_frame: +(cpu / Math.max(1, frames)).toFixed(4),
  host_cpu_share_of_one_core: +(cpu / window).toFixed(3), host_peak_mb: +(Number(e.PEAK_KB) / 1024).toFixed(1),
  host_own_peak_mb: +(Number(e.OWN_PEAK_KB) / 1024).toFixed(1) }));
const parse = (text) => Object.fromEntries(text.split('\\n').filter(Boolean).map((l) => [l.split(':')[0], Number(l.split(':')[1])]));
const [t0, t1] = [parse(e.THREADS_BEFORE), parse(e.THREADS_AFTER)];
for (const [name, ticks] of Object.entries(t1)) {
  const ms = ((ticks - (t0[name] ?? 0)) / Number(e.HZ)) * 1000 / Math.max(1, frames);
  if (ms > 0) console.log('  thread ' + name + ': ' + ms.toFixed(2) + ' ms per frame');
}
"
