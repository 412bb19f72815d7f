#!/usr/bin/env bash
# Frame encoding: our encode_frame and the Pillow reference in one go, then the ratios, the byte
# comparison where nothing is shrunk, and the 3840x2160 stream's memory and still-screen cost.
# Usage: bench/run_frame_bench.sh [BUILD_DIR] [REPETITIONS]   (frames per round, 3 rounds)
# Needs the targets encode_frame_bench, encode_frame_tool and encode_frame_stream built in
# BUILD_DIR (Release-like flags) and Debian's python3-pil.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
repetitions=${2:-10}
images=$(cd "$top/../shared/bench" && pwd)
python=/usr/bin/python3  # Debian's interpreter, where python3-pil installs Pillow
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== $(date -u +%FT%TZ) on $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), load $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "Ours and the Pillow reference side by side, alternating rounds per case:"
status=0
mkdir "$work/pillow"
"$python" "$top/bench/pillow_reference.py" --images "$images" --ours "$build/bench/encode_frame_tool" \
    --rounds 3 --repetitions "$repetitions" --write "$work/pillow" || status=1

echo
echo "Same JPEG bytes as Pillow where nothing is shrunk:"
for reference in "$work"/pillow/*.jpg; do
    case=$(basename "$reference" .jpg)
    "$build/bench/encode_frame_tool" jpeg "$images/${case%-*}.png" "${case##*-}" "$work/ours.jpg"
    if cmp -s "$work/ours.jpg" "$reference"; then
        echo "  $case: equal ($(stat -c %s "$reference") bytes)"
    else
        echo "  $case: DIFFERENT"
        status=1
    fi
done

echo
echo "Breakdown (Google Benchmark, medians of $repetitions):"
"$build/bench/encode_frame_bench" --benchmark_repetitions="$repetitions" \
    --benchmark_report_aggregates_only=true | grep -E '_median|^Benchmark' || true

echo
echo "3840x2160 stream (frame in a shared mapping, one FrameEncoder):"
size=$("$build/bench/encode_frame_tool" bgrx "$images/desktop_3840x2160_dense.png" "$work/frame.bgrx")
for mode in sharp fullhd; do
    # shellcheck disable=SC2086
    "$build/bench/encode_frame_stream" "$work/frame.bgrx" $size "$mode" 40 | sed 's/^/  /'
done
exit $status
