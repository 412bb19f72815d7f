"""Writes the photos of photo_receiver_test into the folder given as the only argument."""
import struct
import sys
import zlib

from PIL import Image

out = sys.argv[1]

photo = Image.new("RGB", (64, 48))
photo.putdata([(x * 4, y * 5, (x + y) % 256) for y in range(48) for x in range(64)])
photo.save(f"{out}/photo.jpg", quality=95)
photo.save(f"{out}/photo.webp", lossless=True)
photo.save(f"{out}/photo.png")
photo.save(f"{out}/photo.gif")
photo.save(f"{out}/photo.bmp")
photo.save(f"{out}/photo.tif")

# Transparent pixels keep colours of their own, so blending would show.
alpha = Image.new("RGBA", (3, 2))
alpha.putdata([(200, 100, 50, 0), (1, 2, 3, 128), (255, 255, 255, 255),
               (10, 20, 30, 0), (40, 50, 60, 10), (0, 0, 0, 0)])
alpha.save(f"{out}/alpha.png")
grey = Image.new("LA", (2, 1))
grey.putdata([(77, 0), (200, 255)])
grey.save(f"{out}/grey-alpha.png")

# Odd width: every row of the bitmap needs padding.
small = Image.new("RGB", (5, 3))
small.putdata([(i * 16, 255 - i * 16, i * 7) for i in range(15)])
small.save(f"{out}/small.png")
small.save(f"{out}/small.bmp")

Image.new("RGB", (5000, 4000), (9, 8, 7)).save(f"{out}/limit.png")
Image.new("RGB", (5000, 4001), (9, 8, 7)).save(f"{out}/over-limit.png")


def chunk(kind, data):
    crc = zlib.crc32(kind + data) & 0xFFFFFFFF
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def png_claiming(width, height):
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b""))


# Headers that promise far more pixels than the data holds.
with open(f"{out}/bomb.png", "wb") as f:
    f.write(png_claiming(100_000, 100_000))
with open(f"{out}/wraps-32-bits.png", "wb") as f:
    f.write(png_claiming(65_536, 65_536))  # 2**32 pixels: 0 in 32-bit arithmetic
jpeg = open(f"{out}/photo.jpg", "rb").read()
sof = jpeg.index(b"\xff\xc0")
with open(f"{out}/bomb.jpg", "wb") as f:
    f.write(jpeg[:sof + 5] + struct.pack(">HH", 65_500, 65_500) + jpeg[sof + 9:])
