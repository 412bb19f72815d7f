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

# The table of forms each codec must read: the 64 x 48 picture above in other encodings.
photo.convert("L").save(f"{out}/grey.jpg", quality=95)
photo.save(f"{out}/progressive.jpg", quality=95, progressive=True)
# Pillow writes CMYK JPEGs the way Photoshop does: an Adobe marker, every ink inverted.
cmyk = Image.new("CMYK", (2, 1))
cmyk.putdata([(0, 255, 255, 0), (0, 0, 0, 128)])  # red, mid grey
cmyk.save(f"{out}/cmyk-adobe.jpg", quality=100)
# Without the marker the inks are read as stored; Pillow's inversion is undone beforehand.
cmyk.putdata([(255, 0, 0, 255), (255, 255, 255, 127)])
plain = open(f"{out}/cmyk-adobe.jpg", "rb").read()
cmyk.save(f"{out}/cmyk-plain.jpg", quality=100)
plain = open(f"{out}/cmyk-plain.jpg", "rb").read()
adobe = plain.index(b"\xff\xee")
length = struct.unpack(">H", plain[adobe + 2:adobe + 4])[0]
with open(f"{out}/cmyk-plain.jpg", "wb") as f:
    f.write(plain[:adobe] + plain[adobe + 2 + length:])
# Orientation 6 ("rotate 90") is recorded but not applied.
exif = Image.Exif()
exif[0x0112] = 6
photo.save(f"{out}/exif-rotated.jpg", quality=95, exif=exif.tobytes())

photo.convert("L").save(f"{out}/grey.png")
photo.convert("1").save(f"{out}/bits.png")
photo.convert("P", palette=Image.Palette.ADAPTIVE, colors=16).save(f"{out}/palette.png")
with_trns = Image.new("P", (2, 1))
with_trns.putpalette([10, 20, 30, 200, 100, 50])
with_trns.putdata([0, 1])
with_trns.save(f"{out}/palette-transparent.png", transparency=0)


def rgb16(x, y):
    return ((x * 1000) & 0xFFFF, (y * 1300) & 0xFFFF, 0x1234)


def raw_png(width, height, colour_type, depth, rows, interlace=0):
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# 16 bits a sample, which Pillow does not write in colour.
rows16 = b"".join(b"\0" + b"".join(struct.pack(">HHH", *rgb16(x, y)) for x in range(64))
                  for y in range(48))
with open(f"{out}/rgb16.png", "wb") as f:
    f.write(raw_png(64, 48, 2, 16, rows16))

# Adam7, which Pillow does not write: seven passes over the same picture.
pixels = photo.load()
passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
          (0, 1, 1, 2)]
adam7 = b""
for x0, y0, dx, dy in passes:
    for y in range(y0, 48, dy):
        xs = range(x0, 64, dx)
        if len(xs):
            adam7 += b"\0" + b"".join(bytes(pixels[x, y]) for x in xs)
with open(f"{out}/interlaced.png", "wb") as f:
    f.write(raw_png(64, 48, 2, 8, adam7, interlace=1))

photo.save(f"{out}/lossy.webp", quality=90)
alpha.save(f"{out}/alpha.webp", lossless=True)
# Lossy with an alpha plane of its own (an ALPH chunk), which is dropped unread.
translucent = photo.convert("RGBA")
translucent.putalpha(Image.linear_gradient("L").resize((64, 48)))
translucent.save(f"{out}/alpha-lossy.webp", quality=90)
# Sixteen colours: the encoder packs the pixels through a palette.
photo.convert("P", palette=Image.Palette.ADAPTIVE, colors=16).save(f"{out}/palette.webp",
                                                                   lossless=True)
# Frames of another colour after the first: only the first is saved.
second = Image.new("RGB", (64, 48), (255, 0, 255))
photo.save(f"{out}/animated.webp", save_all=True, append_images=[second, second],
           lossless=True, duration=100)

# Damage: a wrong checksum in each chunk, a changed byte under a right-looking length.
good = open(f"{out}/photo.png", "rb").read()


def chunk_at(data, kind):
    at = data.index(kind) - 4
    length = struct.unpack(">I", data[at:at + 4])[0]
    return at, length


for kind in (b"IHDR", b"IDAT", b"IEND"):
    at, length = chunk_at(good, kind)
    crc = at + 8 + length
    bad = good[:crc] + bytes([good[crc] ^ 0x5A]) + good[crc + 1:]
    with open(f"{out}/bad-crc-{kind.decode().lower()}.png", "wb") as f:
        f.write(bad)
at, length = chunk_at(good, b"IDAT")
middle = at + 8 + length // 2
with open(f"{out}/flipped-idat.png", "wb") as f:
    f.write(good[:middle] + bytes([good[middle] ^ 0x01]) + good[middle + 1:])
webp = open(f"{out}/lossy.webp", "rb").read()
with open(f"{out}/truncated.webp", "wb") as f:
    f.write(webp[:len(webp) * 2 // 3])

# What comes before the pixels must cost little, however much of it there is.
# A 1x1 PNG whose text and palette-suggestion chunks come before its pixels: each zTXt and iTXt
# inflates to almost 8 MB, libpng's limit for one chunk.
def png_with_chunks_before_pixels():
    header = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
    inflated = zlib.compress(b"x" * 7_900_000, 9)
    extra = b""
    for i in range(3):
        extra += chunk(b"zTXt", b"Comment%d\0\0" % i + inflated)
        extra += chunk(b"iTXt", b"Note%d\0\1\0\0\0" % i + inflated)
        extra += chunk(b"tEXt", b"Title%d\0" % i + b"t" * 60_000)
        # sPLT: name, depth 8, then 6 bytes an entry (red, green, blue, alpha, frequency).
        extra += chunk(b"sPLT", b"palette%d\0\x08" % i + b"\x10\x20\x30\xff\x00\x01" * 10_000)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra
            + chunk(b"IDAT", zlib.compress(b"\0\x7f\x7f\x7f")) + chunk(b"IEND", b""))


with open(f"{out}/chunks-before-pixels.png", "wb") as f:
    f.write(png_with_chunks_before_pixels())
# The 64 x 48 JPEG with a hundred comment and application markers of 64 KB before its frame.
soi = jpeg[:2]
markers = b""
for i in range(100):
    kind = b"\xfe" if i % 2 else bytes([0xE1 + i % 14])  # COM, APP1 to APP14
    body = (b"marker %d " % i).ljust(65_533, b".")
    markers += b"\xff" + kind + struct.pack(">H", len(body) + 2) + body
with open(f"{out}/markers-before-pixels.jpg", "wb") as f:
    f.write(soi + markers + jpeg[2:])


# Lossless WEBPs whose meta image names many groups of prefix codes: every group costs libwebp
# 12 KB or more of tables before the first pixel. Each group's five codes hold one symbol, so
# every pixel takes no bit and the file stays small.
class Bits:
    def __init__(self):
        self.out, self.acc, self.count = bytearray(), 0, 0

    def put(self, value, count):  # least significant bit first
        for i in range(count):
            self.acc |= ((value >> i) & 1) << self.count
            self.count += 1
            if self.count == 8:
                self.out.append(self.acc)
                self.acc, self.count = 0, 0

    def code(self, code, length):  # a prefix code: its first bit is its highest
        for i in reversed(range(length)):
            self.put((code >> i) & 1, 1)

    def data(self):
        return bytes(self.out) + (bytes([self.acc]) if self.count else b"")


def one_symbol_code(bits):
    bits.put(1, 1)  # simple code
    bits.put(0, 1)  # one symbol
    bits.put(0, 1)  # of one bit
    bits.put(0, 1)  # symbol 0


def eight_bit_code(bits, limit):
    # The first 256 symbols 8 bits long: a code-length code of one symbol (8), read for nothing.
    bits.put(0, 1)
    order = [17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]
    bits.put(12 - 4, 4)
    for i in range(12):
        bits.put(1 if order[i] == 8 else 0, 3)
    if limit:  # 256 lengths of a longer alphabet
        bits.put(1, 1)
        bits.put(3, 3)
        bits.put(256 - 2, 8)
    else:
        bits.put(0, 1)


def webp_with_groups(width, height, group_of):
    bits = Bits()
    bits.put(0x2F, 8)
    bits.put(width - 1, 14)
    bits.put(height - 1, 14)
    bits.put(0, 1)  # no alpha
    bits.put(0, 3)  # version
    bits.put(0, 1)  # no transform
    bits.put(0, 1)  # no colour cache
    bits.put(1, 1)  # a meta image
    bits.put(0, 3)  # of 4 x 4 blocks
    blocks = ((width + 3) // 4) * ((height + 3) // 4)
    bits.put(0, 1)  # the meta image: no colour cache
    eight_bit_code(bits, True)   # green
    eight_bit_code(bits, False)  # red
    for _ in range(3):           # blue, alpha, distance
        one_symbol_code(bits)
    groups = [group_of(i) for i in range(blocks)]
    for group in groups:  # the group number in red and green
        bits.code(group & 255, 8)
        bits.code(group >> 8, 8)
    for _ in range(max(groups) + 1):
        for _ in range(5):
            one_symbol_code(bits)
    data = bits.data()
    if len(data) % 2:
        data += b"\0"
    body = b"WEBP" + b"VP8L" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


for name, size, group_of in (
        ("groups-4096", 1024, lambda i: i % 4096),
        ("groups-4097", 1024, lambda i: i % 4097),
        ("groups-65536", 1024, lambda i: i % 65536),
        ("groups-3-of-60001", 64, lambda i: (0, 30000, 60000)[i % 3])):
    with open(f"{out}/{name}.webp", "wb") as f:
        f.write(webp_with_groups(size, size, group_of))

# What Pillow reads from each, as 8-bit RGB, for the table of forms.
for name in ("photo.jpg", "grey.jpg", "progressive.jpg", "exif-rotated.jpg", "photo.png",
             "grey.png", "bits.png", "palette.png", "palette-transparent.png", "rgb16.png",
             "interlaced.png", "alpha.png", "grey-alpha.png", "photo.webp", "lossy.webp",
             "alpha.webp", "alpha-lossy.webp", "palette.webp", "animated.webp"):
    rgb = Image.open(f"{out}/{name}").convert("RGB")
    rgb.info.pop("transparency", None)  # else written as a colour key
    rgb.save(f"{out}/{name}.rgb.png")
