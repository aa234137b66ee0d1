"""Small pictures made byte by byte, so the tests need no image library: a grey baseline
JPEG, the same with an Exif block that embeds a thumbnail, a PNG, and a film's first bytes."""

import struct
import zlib

NEEDS_QN_BIN = False


def _segment(marker, body):
    return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body


def jpeg(width, height):
    """A mid-grey baseline JPEG: every 8x8 block holds only a zero DC difference."""
    dqt = _segment(0xDB, b"\x00" + b"\x01" * 64)
    sof = _segment(0xC0, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    one_code = bytes([1] + [0] * 15) + b"\x00"  # one code of one bit for symbol 0
    dht = _segment(0xC4, b"\x00" + one_code) + _segment(0xC4, b"\x10" + one_code)
    sos = _segment(0xDA, b"\x01\x01\x00\x00\x3f\x00")
    blocks = -(-width // 8) * -(-height // 8)
    bits = "00" * blocks  # DC category 0, then end of block
    bits += "1" * (-len(bits) % 8)
    data = int(bits, 2).to_bytes(len(bits) // 8, "big")
    return b"\xff\xd8" + dqt + sof + dht + sos + data + b"\xff\xd9"


def exif_jpeg(main, thumb, pad_to=0):
    """main with an APP1 Exif block whose IFD1 points at thumb; padded after its end."""
    tiff = bytearray(b"II*\x00" + struct.pack("<I", 8))
    tiff += struct.pack("<H", 0) + struct.pack("<I", 14)  # IFD0: no entries, then IFD1 at 14
    thumb_at = 14 + 2 + 2 * 12 + 4
    tiff += struct.pack("<H", 2)
    tiff += struct.pack("<HHII", 0x0201, 4, 1, thumb_at)
    tiff += struct.pack("<HHII", 0x0202, 4, 1, len(thumb))
    tiff += struct.pack("<I", 0)
    tiff += thumb
    out = b"\xff\xd8" + _segment(0xE1, b"Exif\x00\x00" + bytes(tiff)) + main[2:]
    return out + b"\x00" * max(0, pad_to - len(out))


def png(width, height, rgb=(40, 160, 90)):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                             0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def film(size):
    """The start of an MP4 file, then filler."""
    head = struct.pack(">I", 24) + b"ftypmp42" + b"\x00\x00\x00\x00" + b"mp42isom"
    return head + b"\x00" * (size - len(head))
