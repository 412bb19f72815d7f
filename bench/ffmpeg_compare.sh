#!/usr/bin/env bash
# Live grab + encode on the same Xvfb screen: the host's grab and encoder against ffmpeg's
# x11grab with its single-threaded mjpeg encoder (4:4:4, best quality), frames per second.
# Usage: bench/ffmpeg_compare.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
seconds=${2:-8}
shared=$(cd "$top/../shared" && pwd)
export VVD_ENV_DIR
VVD_ENV_DIR=$(mktemp -d /tmp/vvd-ffmpeg-XXXXXX)
# shellcheck source=../scripts/test_env.sh
source "$top/scripts/test_env.sh"
trap 'vvd_stop_env; rm -rf "$VVD_ENV_DIR"' EXIT

ffmpeg_fps() {  # SIZE [SCALE]
    local filter=()
    [ -n "${2:-}" ] && filter=(-vf "scale=$2:flags=lanczos")
    ffmpeg -hide_banner -nostats -loglevel info -f x11grab -framerate 1000 -video_size "$1" -i "$DISPLAY" \
        -t "$seconds" -threads 1 "${filter[@]}" -c:v mjpeg -q:v 2 -pix_fmt yuvj444p -f null - 2>&1 |
        awk '/frame=/ {f=$0} END {match(f, /frame= *[0-9]+/); n=substr(f, RSTART+6, RLENGTH-6); print n / '"$seconds"'}'
}

for case in "1920x1080 sharp" "3840x2160 sharp" "3840x2160 fullhd"; do
    set -- $case
    size=$1 mode=$2
    vvd_start_xvfb "$size"
    convert "$shared/bench/desktop_3840x2160_dense.png" -resize "$size!" "$VVD_ENV_DIR/screen.png"
    display -window root "$VVD_ENV_DIR/screen.png" || true
    ours=$("$build/bench/live_grab_encode" "$mode" "$seconds")
    scale=""
    [ "$mode" = fullhd ] && scale=1920:1080
    theirs=$(ffmpeg_fps "$size" "$scale")
    node -e "const o = JSON.parse(process.argv[1]); console.log(JSON.stringify({ screen: '$size', mode: '$mode', ours_fps: o.fps, ffmpeg_fps: +Number(process.argv[2]).toFixed(2), ratio: +(o.fps / Number(process.argv[2])).toFixed(2) }))" -- "$ours" "$theirs"
    vvd_stop_env
    vvd_pids=()
done
