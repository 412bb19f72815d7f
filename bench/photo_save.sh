#!/bin/sh
# Photo PNG save, ours against Pillow's default, on a 5000x4000 JPEG made from the 4K photo of
# ../shared/bench. Usage: bench/photo_save.sh BUILD_DIR [ROUNDS]; prints every run, then medians.
set -eu
build=$1
rounds=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$here/../../shared/bench/photo_3840x2160.png" "$work/photo.jpg" <<'PY'
import sys
from PIL import Image
Image.open(sys.argv[1]).convert("RGB").resize((5000, 4000), Image.LANCZOS).save(sys.argv[2], quality=92)
PY

run() {  # name command...
    name=$1; shift
    line=$("$@")
    echo "$name $line" | tee -a "$work/runs"
}
for i in $(seq "$rounds"); do
    run ours "$build/bench/photo_save" "$work/photo.jpg" "$work/ours.png"
    run pillow /usr/bin/python3 "$here/photo_save_pillow.py" "$work/photo.jpg" "$work/pillow.png"
    for setting in "1 sub" "3 none" "6 all"; do
        set -- $setting
        run "vips-$1-$2" "$build/bench/photo_save" "$work/photo.jpg" "$work/v.png" "$1" "$2"
    done
done
echo "median of $rounds: name wall_s cpu_s peak_growth_MB png_bytes"
for name in $(cut -d' ' -f1 "$work/runs" | sort -u); do
    grep "^$name " "$work/runs" | sort -k2 -n | awk -v n="$rounds" -v name="$name" '
        { wall[NR]=$2; cpu[NR]=$3; mem[NR]=$4; size=$5 }
        END { m=int((n+1)/2); print name, wall[m], cpu[m], mem[m], size }'
done
