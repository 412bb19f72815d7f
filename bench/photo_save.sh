#!/bin/sh
# Photo PNG save: ours (libjpeg-turbo, libpng, libwebp), libvips with the same PNG settings (when
# photo_save was built with it) and Pillow's default, alternating, on a 5000x4000 JPEG made from
# the 4K photo of ../shared/bench and on a lossless 5000x4000 WEBP of one colour (a file of under
# a kilobyte that decodes to 20 million pixels).
# Usage: bench/photo_save.sh BUILD_DIR [ROUNDS]; prints every run, then medians. VVD_SHARED
# names the shared folder when it is not beside the checkout.
set -eu
build=$1
rounds=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "${VVD_SHARED:-$here/../../shared}/bench/photo_3840x2160.png" "$work" <<'PY'
import sys
from PIL import Image
Image.open(sys.argv[1]).convert("RGB").resize((5000, 4000), Image.LANCZOS).save(sys.argv[2] + "/photo.jpg", quality=92)
Image.new("RGB", (5000, 4000), (40, 90, 160)).save(sys.argv[2] + "/flat.webp", lossless=True)
PY
ls -l "$work/photo.jpg" "$work/flat.webp"

run() {  # name command...
    name=$1; shift
    line=$("$@") || return 0
    echo "$name $line" | tee -a "$work/runs"
}
for i in $(seq "$rounds"); do
    for input in photo.jpg flat.webp; do
        run "ours-$input" "$build/bench/photo_save" "$work/$input" "$work/ours.png"
        run "vips-3-sub-$input" "$build/bench/photo_save" "$work/$input" "$work/v.png" 3 sub
        run "pillow-$input" /usr/bin/python3 "$here/photo_save_pillow.py" "$work/$input" "$work/pillow.png"
    done
done
echo "median of $rounds: name wall_s cpu_s peak_growth_MB png_bytes"
for name in $(cut -d' ' -f1 "$work/runs" | sort -u); do
    grep "^$name " "$work/runs" | sort -k2 -n | awk -v n="$rounds" -v name="$name" '
        { wall[NR]=$2; cpu[NR]=$3; mem[NR]=$4; size=$5 }
        END { m=int((n+1)/2); print name, wall[m], cpu[m], mem[m], size }'
done
