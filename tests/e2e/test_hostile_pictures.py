"""Saved files whose Exif offsets and lengths point anywhere: the page, the JSON the tray
polls and the pictures behind them keep answering, before and after a restart rebuilds the
recent list from the log."""

import json
import struct

import pictures
from conftest import free_port
from phone import Phone, http_get

PHONE = ("alpha", "zq7idalpha", "alpha-Key-not-for-eyes")
MTIME = 1714397045
THUMB = pictures.jpeg(40, 30)
SIGNATURE = b"Exif\x00\x00"


def _app1_jpeg(length, body):
    """A JPEG whose one APP1 segment says it is length bytes long and holds body."""
    return (b"\xff\xd8\xff\xe1" + struct.pack(">H", length) + body +
            pictures.jpeg(16, 16)[2:])


def _tiff(ifd0=8, ifd1=14, thumb_at=44, thumb_len=len(THUMB)):
    """A little-endian TIFF structure: an empty IFD0, IFD1 naming a thumbnail, THUMB at 44."""
    t = b"II*\x00" + struct.pack("<I", ifd0) + struct.pack("<HI", 0, ifd1)
    t += struct.pack("<H", 2) + struct.pack("<HHII", 0x0201, 4, 1, thumb_at)
    t += struct.pack("<HHII", 0x0202, 4, 1, thumb_len) + struct.pack("<I", 0)
    return t + THUMB


def _exif_jpeg(tiff):
    return _app1_jpeg(2 + len(SIGNATURE) + len(tiff), SIGNATURE + tiff)


def _box(kind, body):
    return struct.pack(">I", 8 + len(body)) + kind + body


def _full_box(kind, version, body):
    return _box(kind, bytes([version, 0, 0, 0]) + body)


def _heic(base=0, offset=None, length=None, lead=6, tiff=None):
    """A HEIC whose Exif item the item location places with 64-bit base, offset and length
    (by default where it lies, its own length); lead is the item's first four bytes."""
    item = struct.pack(">I", lead) + SIGNATURE + (tiff or _tiff())
    ftyp = _box(b"ftyp", b"heic\x00\x00\x00\x00mif1heic")
    infe = _full_box(b"infe", 2, struct.pack(">HH", 2, 0) + b"Exif\x00")
    iinf = _full_box(b"iinf", 0, struct.pack(">H", 1) + infe)

    def meta(at):
        iloc = b"\x88\x80" + struct.pack(">H", 1)
        iloc += struct.pack(">HHHQH", 2, 0, 0, base, 1)
        iloc += struct.pack(">QQ", at if offset is None else offset,
                            len(item) if length is None else length)
        return _full_box(b"meta", 0, iinf + _full_box(b"iloc", 1, iloc))
    at = len(ftyp) + len(meta(0)) + 8
    return ftyp + meta(at) + _box(b"mdat", item)


def _crash_jpeg():
    """The file that took the page down: an APP1 of 4 bytes that starts with the Exif
    signature, and behind it a TIFF header naming IFD0 2 GiB away; 86 bytes."""
    head = b"\xff\xd8\xff\xe1\x00\x04" + SIGNATURE + b"II*\x00" + struct.pack("<I", 0x7FFFFFF0)
    return head + b"\xa5" * (86 - len(head))


HOSTILE = [
    ("IMG_crash.jpg", _crash_jpeg()),
    ("IMG_short_app1.jpg", _app1_jpeg(7, SIGNATURE + _tiff())),
    ("IMG_far_ifd0.jpg", _exif_jpeg(_tiff(ifd0=0xFFFFFFFF))),
    ("IMG_far_ifd1.jpg", _exif_jpeg(_tiff(ifd1=0xFFFFFFF0))),
    ("IMG_wrapping_thumb.jpg", _exif_jpeg(_tiff(thumb_at=0xFFFFFFF0, thumb_len=0x10 + 44 + 4))),
    ("IMG_huge_thumb.jpg", _exif_jpeg(_tiff(thumb_len=0xFFFFFFFF))),
    ("IMG_far_item.heic", _heic(offset=1 << 40)),
    ("IMG_wrapping_item.heic", _heic(base=(1 << 64) - 8, offset=100)),
    ("IMG_endless_item.heic", _heic(length=(1 << 64) - 1)),
    ("IMG_far_lead.heic", _heic(lead=0xFFFFFFFF)),
    ("IMG_far_ifd0.heic", _heic(tiff=_tiff(ifd0=0xFFFFFFFF))),
]
GOOD = ("IMG_good.jpg", pictures.exif_jpeg(pictures.jpeg(64, 48), THUMB))


def _get(port, path):
    return http_get(port, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())


def _upload(srv, files):
    with Phone(srv.port).login(PHONE[1], PHONE[2]) as p:
        for name, data in files:
            assert p.upload_saved(data, name, MTIME) == 0, name


def _look(srv, rounds=3):
    """What the page, the JSON and every picture path answer, a few times over; the
    entries by name."""
    port = srv.status_port
    for _ in range(rounds):
        head, body = _get(port, "/status.json")
        assert head.startswith("HTTP/1.1 200 OK\r\n"), head
        recent = {e["name"]: e for e in json.loads(body)["recent"]}
        head, _ = _get(port, "/")
        assert head.startswith("HTTP/1.1 200 OK\r\n"), head
        numbers = [int(e[k].rsplit("/", 1)[1]) for e in recent.values()
                   for k in ("thumb", "image") if e[k]]
        for n in range(min(numbers), max(numbers) + 2):
            for kind in ("thumb", "image"):
                head, _ = _get(port, f"/{kind}/{n}")
                assert head.startswith(("HTTP/1.1 200 OK\r\n", "HTTP/1.1 404 ")), head
        assert srv.proc.poll() is None, "the server ended"
    return recent


def _check(srv):
    recent = _look(srv)
    assert set(recent) == {name for name, _ in HOSTILE + [GOOD]}
    for name, data in HOSTILE:
        e = recent[name]
        if name.endswith(".heic"):
            assert (e["kind"], e["thumb"], e["image"]) == ("heif", None, None), e
            continue
        # A small JPEG with no thumbnail to trust stands for itself, byte for byte.
        assert e["kind"] == "image" and e["thumb"], e
        head, body = _get(srv.status_port, e["thumb"])
        assert head.startswith("HTTP/1.1 200 OK\r\n") and body == data, name
    head, body = _get(srv.status_port, recent[GOOD[0]]["thumb"])
    assert head.startswith("HTTP/1.1 200 OK\r\n") and body == THUMB


def test_hostile_pictures_never_take_the_page_down(server_factory):
    s = server_factory(start=False, phones=[PHONE])
    s.status_port = free_port()
    s.extra = f"status_port = {s.status_port}"
    s.start()
    _upload(s, HOSTILE + [GOOD])
    _check(s)
    # The recent list comes back from the log, with every hostile file in it.
    s.stop()
    s.start()
    _check(s)
