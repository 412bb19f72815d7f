#!/usr/bin/python3
"""The reference encode_frame in Python with Debian's Pillow, side by side with ours.

The reference does what the host does, the Pillow way: the grabbed BGRX bytes to an RGB image,
resize with LANCZOS to the mode's fitted size, JPEG at the mode's quality with 4:4:4, and the same
size ceiling. Times are CPU time of the encoding thread, medians per case. With --ours, each case
alternates rounds of ours (encode_frame_tool time) and of the reference, so that both see the same
load, and the table shows the ratios and the targets.

  pillow_reference.py --images DIR [--ours TOOL] [--rounds R] [--repetitions N] [--write DIR]
"""
import argparse
import io
import os
import statistics
import subprocess
import sys
import time

from PIL import Image

MODES = {  # name: (max width, max height, quality)
    "sharp": (3840, 2160, 95),
    "fullhd": (1920, 1080, 95),
    "balanced": (1280, 720, 82),
    "data": (960, 540, 72),
}
MAX_FRAME_BYTES = 3_800_000
IMAGES = ["desktop_3840x2160_dense", "desktop_1920x1080", "desktop_1366x768", "photo_3840x2160"]

# Upper bounds in ms for ours, and lower bounds for the reference's time / ours.
TARGET_MS = {
    ("desktop_3840x2160_dense", "sharp"): 45, ("desktop_3840x2160_dense", "fullhd"): 30,
    ("desktop_3840x2160_dense", "balanced"): 20, ("desktop_3840x2160_dense", "data"): 17,
    ("desktop_1920x1080", "sharp"): 12, ("desktop_1920x1080", "balanced"): 10,
    ("desktop_1920x1080", "data"): 7,
}
TARGET_RATIO = {
    ("desktop_3840x2160_dense", "fullhd"): 3.5, ("desktop_3840x2160_dense", "balanced"): 5.0,
    ("desktop_3840x2160_dense", "data"): 5.0, ("desktop_1920x1080", "balanced"): 3.0,
    ("desktop_1920x1080", "data"): 3.0,
}


def fit_within(width, height, max_width, max_height):
    """Same rounding as the host: the largest fitting size, aspect kept, at least 1 px."""
    if width <= max_width and height <= max_height:
        return width, height
    if width * max_height >= height * max_width:
        return max_width, min(max(1, (2 * height * max_width + width) // (2 * width)), max_height)
    return min(max(1, (2 * width * max_height + height) // (2 * height)), max_width), max_height


def jpeg(image, quality):
    out = io.BytesIO()
    image.save(out, format="JPEG", quality=quality, subsampling=0)
    return out.getvalue()


def encode_frame(bgrx, width, height, mode):
    max_width, max_height, quality = MODES[mode]
    grabbed = Image.frombytes("RGB", (width, height), bgrx, "raw", "BGRX")
    image = grabbed
    size = fit_within(width, height, max_width, max_height)
    if size != (width, height):
        image = grabbed.resize(size, Image.LANCZOS)
    data = jpeg(image, quality)
    for fallback in (85, 75, 65):
        if len(data) <= MAX_FRAME_BYTES:
            break
        quality = fallback
        data = jpeg(image, quality)
    if len(data) > MAX_FRAME_BYTES:
        size = fit_within(image.width, image.height, 1920, 1080)
        if size != image.size:
            image = grabbed.resize(size, Image.LANCZOS)
        quality = 80
        data = jpeg(image, quality)
    return data, image.size


def reference_times(bgrx, width, height, mode, count):
    times = []
    for _ in range(count):
        start = time.thread_time()
        data, size = encode_frame(bgrx, width, height, mode)
        times.append((time.thread_time() - start) * 1000)
    return times, data, size


def our_times(tool, png, mode, count):
    out = subprocess.run([tool, "time", png, mode, str(count)], check=True, capture_output=True,
                         text=True).stdout
    return [float(line) for line in out.split()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", required=True)
    parser.add_argument("--ours", help="encode_frame_tool, to time ours side by side")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repetitions", type=int, default=5, help="frames per round")
    parser.add_argument("--write", help="folder for the JPEGs of the unshrunk cases")
    args = parser.parse_args()

    print(f"{'case (CPU ms, medians)':44s} {'ours':>7s} {'target':>6s} {'Pillow':>8s} "
          f"{'ratio':>6s} {'needed':>6s}")
    missed = 0
    for name in IMAGES:
        png = os.path.join(args.images, name + ".png")
        with Image.open(png) as loaded:
            rgb = loaded.convert("RGB")
        bgrx = rgb.tobytes("raw", "BGRX")
        for mode in MODES:
            ours, reference = [], []
            for _ in range(args.rounds):
                if args.ours:
                    ours += our_times(args.ours, png, mode, args.repetitions)
                times, data, size = reference_times(bgrx, rgb.width, rgb.height, mode,
                                                    args.repetitions)
                reference += times
            unshrunk = size == rgb.size
            if args.write and unshrunk:
                with open(os.path.join(args.write, f"{name}-{mode}.jpg"), "wb") as out:
                    out.write(data)
            theirs = statistics.median(reference)
            line = f"encode/{name}/{mode}"
            if not ours:
                print(f"{line:44s} {'':>7s} {'':>6s} {theirs:8.2f}")
                continue
            mine = statistics.median(ours)
            ratio = theirs / mine
            limit = TARGET_MS.get((name, mode))
            needed = TARGET_RATIO.get((name, mode), 1.0 if unshrunk else None)
            ok = (limit is None or mine <= limit) and (needed is None or ratio >= needed)
            missed += not ok
            print(f"{line:44s} {mine:7.2f} {limit or '':>6} {theirs:8.2f} {ratio:5.2f}x "
                  f"{f'{needed}x' if needed else '':>6s} {'' if ok else 'MISSED'}", flush=True)
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
