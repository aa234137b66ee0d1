"""Small pictures made byte by byte, so the tests need no image library: a grey baseline
JPEG, the same with an Exif block that embeds a thumbnail, a HEIC whose Exif item embeds
one, a PNG, and a film's first bytes."""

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


def _exif_tiff(thumb):
    """An Exif TIFF structure whose IFD1 points at thumb, which follows it."""
    tiff = bytearray(b"II*\x00" + struct.pack("<I", 8))
    tiff += struct.pack("<H", 0) + struct.pack("<I", 14)  # IFD0: no entries, then IFD1 at 14
    thumb_at = 14 + 2 + 2 * 12 + 4
    tiff += struct.pack("<H", 2)
    tiff += struct.pack("<HHII", 0x0201, 4, 1, thumb_at)
    tiff += struct.pack("<HHII", 0x0202, 4, 1, len(thumb))
    tiff += struct.pack("<I", 0)
    tiff += thumb
    return bytes(tiff)


def exif_jpeg(main, thumb, pad_to=0):
    """main with an APP1 Exif block whose IFD1 points at thumb; padded after its end."""
    out = b"\xff\xd8" + _segment(0xE1, b"Exif\x00\x00" + _exif_tiff(thumb)) + main[2:]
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


def _box(kind, body):
    return struct.pack(">I", 8 + len(body)) + kind + body


def _full_box(kind, version, body):
    return _box(kind, bytes([version, 0, 0, 0]) + body)


def heic(thumb, image_size=4096):
    """A HEIC of stand-in image data whose Exif item, behind it in mdat, embeds thumb: only
    the thumbnail can be shown, as a browser decodes no HEIC."""
    item = struct.pack(">I", 6) + b"Exif\x00\x00" + _exif_tiff(thumb)
    image = b"\x00" * image_size
    ftyp = _box(b"ftyp", b"heic\x00\x00\x00\x00mif1heic")
    hdlr = _full_box(b"hdlr", 0, b"\x00" * 4 + b"pict" + b"\x00" * 13)

    def infe(item_id, kind):
        return _full_box(b"infe", 2, struct.pack(">HH", item_id, 0) + kind + b"\x00")
    iinf = _full_box(b"iinf", 0, struct.pack(">H", 2) + infe(1, b"hvc1") + infe(2, b"Exif"))

    def meta(image_at, exif_at):
        # Offsets and lengths of four bytes, no base offset; one extent per item.
        iloc = b"\x44\x00" + struct.pack(">H", 2)
        iloc += struct.pack(">HHHII", 1, 0, 1, image_at, len(image))
        iloc += struct.pack(">HHHII", 2, 0, 1, exif_at, len(item))
        return _full_box(b"meta", 0, hdlr + iinf + _full_box(b"iloc", 0, iloc))
    image_at = len(ftyp) + len(meta(0, 0)) + 8
    return ftyp + meta(image_at, image_at + len(image)) + _box(b"mdat", image + item)
