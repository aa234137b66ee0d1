#!/usr/bin/env python3
"""Writes quill_nest.ico, the icon of the programs and the setup, from shapes drawn here: a
quill lying in a nest on a blue rounded square. Run it again after changing a shape:

    python3 packaging/windows/make_icon.py packaging/windows/quill_nest.ico

The sizes Explorer asks for, 16 to 48 pixels as bitmaps and 256 as PNG, each drawn at its own
size (4 x 4 samples a pixel) rather than scaled, so the small ones stay sharp. The output
depends on nothing but this file.
"""

import math
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 256)
SAMPLES = 4

BACKGROUND = (38, 102, 140)
NEST = (139, 90, 43)
NEST_DARK = (96, 58, 24)
QUILL = (250, 246, 232)
SHAFT = (70, 60, 50)


def rounded_square(x, y, r=0.18):
    """Inside a square of [0.02, 0.98] with corners of radius r."""
    lo, hi = 0.02, 0.98
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def nest(x, y):
    """The bowl: the lower half of an ellipse, with darker woven bands. None outside."""
    cx, cy, rx, ry = 0.5, 0.60, 0.40, 0.26
    if y < cy - 0.04:
        return None
    d = ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2
    if d > 1.0:
        return None
    # Twigs: arcs that follow the bowl, crossed by a few slanted ones.
    arc = math.sin(d ** 0.5 * 7.0 * math.pi)
    slant = math.sin((x * 6.0 + y * 3.0) * math.pi)
    return NEST_DARK if arc > 0.55 or slant > 0.92 or d > 0.85 else NEST


def quill(x, y):
    """A feather lying from the lower left to the upper right, its shaft dark."""
    # Into the feather's own frame: u along it (up and to the right), v across.
    ax, ay = 0.26, 0.74
    ux, uy = math.cos(math.radians(45)), -math.sin(math.radians(45))
    dx, dy = x - ax, y - ay
    u = dx * ux + dy * uy
    v = dy * ux - dx * uy
    length = 0.70
    if u < -0.06 or u > length:
        return None
    if u < 0.0:
        return SHAFT if abs(v) < 0.018 else None  # the bare end of the shaft
    t = u / length
    half_width = 0.09 * math.sin(math.pi * t ** 0.7)
    if abs(v) > half_width:
        return None
    return SHAFT if abs(v) < 0.012 else QUILL


def colour_at(x, y):
    if not rounded_square(x, y):
        return None
    # The quill lies in front of the nest's back half and behind its front rim.
    rim = nest(x, y)
    q = quill(x, y)
    if rim is not None and (q is None or y > 0.70):
        return rim
    if q is not None:
        return q
    return BACKGROUND


def render(size):
    """Rows of RGBA pixels, top row first."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) / size,
                                  (py + (sy + 0.5) / SAMPLES) / size)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            n = SAMPLES * SAMPLES
            # Colours are averaged over the covered samples only, so edges do not darken.
            row.append((r // a, g // a, b // a, 255 * a // n) if a else (0, 0, 0, 0))
        rows.append(row)
    return rows


def bitmap(rows):
    """An icon image as Windows stores it: BITMAPINFOHEADER, BGRA bottom-up, AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(rows) for p in row)
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)  # all shown: the alpha channel decides
    return header + pixels + mask


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icon():
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png(rows) if size >= 256 else bitmap(rows)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT.ico")
    with open(sys.argv[1], "wb") as f:
        f.write(icon())
