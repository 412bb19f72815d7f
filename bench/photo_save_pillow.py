"""The reference: Pillow's default PNG save of a received photo, with the same report line as
photo_save (wall seconds, CPU seconds, peak resident growth in MB, PNG bytes)."""
import io
import os
import resource
import sys
import time

from PIL import Image


def status_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


data = open(sys.argv[1], "rb").read()
rss_before = status_kb("VmRSS:")
cpu_before = time.process_time()
started = time.monotonic()
Image.open(io.BytesIO(data)).convert("RGB").save(sys.argv[2], format="PNG")
wall = time.monotonic() - started
cpu = time.process_time() - cpu_before
peak = status_kb("VmHWM:")
print(f"{wall:.2f} {cpu:.2f} {(peak - rss_before) / 1024:.1f} {os.path.getsize(sys.argv[2])}")
