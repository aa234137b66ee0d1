"""An archive filed by the day a photo was taken, and a received list rebuilt from its files."""

import json
import os
import shutil
import struct
import subprocess

import pytest

from conftest import free_port, host_path, without_wine_noise
from phone import http_get, name_hex

PHONE = ("pix", "pix01", "key-pix")
MTIME = 1714397045  # 2024-04-29 13:24 UTC: April 2024 in Berlin
BERLIN = {"TZ": "Europe/Berlin"}


def tiff_with_original(date, offset=None):
    """A little-endian TIFF structure: IFD0 pointing at an Exif IFD with DateTimeOriginal and,
    when given, OffsetTimeOriginal ("+05:30")."""
    entries = [(0x9003, date.encode() + b"\0")]
    if offset is not None:
        entries.append((0x9011, offset.encode() + b"\0"))
    exif_at = 8 + 2 + 12 + 4
    data_at = exif_at + 2 + 12 * len(entries) + 4
    ifd0 = struct.pack("<H", 1) + struct.pack("<HHII", 0x8769, 4, 1, exif_at) + b"\0" * 4
    exif, data = struct.pack("<H", len(entries)), b""
    for tag, value in entries:  # each value longer than four bytes: behind the IFDs
        exif += struct.pack("<HHII", tag, 2, len(value), data_at + len(data))
        data += value
    return b"II*\0" + struct.pack("<I", 8) + ifd0 + exif + b"\0" * 4 + data


def jpeg_taken(date, offset=None):
    """A JPEG whose Exif block says when it was taken, then a little scan data."""
    tiff = tiff_with_original(date, offset)
    app1 = b"\xff\xe1" + struct.pack(">H", 2 + 6 + len(tiff)) + b"Exif\0\0" + tiff
    return b"\xff\xd8" + app1 + b"\xff\xda\x00\x04ab" + b"scan data" + b"\xff\xd9"


def mp4_created(unix_seconds):
    """An MP4 whose movie header says when it was recorded, in UTC as phones keep it."""
    def box(kind, payload):
        return struct.pack(">I", 8 + len(payload)) + kind + payload
    mvhd = box(b"mvhd", b"\0\0\0\0" + struct.pack(">IIII", unix_seconds + 2082844800,
                                                    unix_seconds + 2082844800, 1000, 5000)
               + b"\0" * 80)
    return box(b"ftyp", b"isom\0\0\2\0isomiso2") + box(b"mdat", b"film" * 50) + box(b"moov", mvhd)


def stored(s, *sub):
    d = s.phone_dir(PHONE[0]).joinpath(*sub)
    return sorted(f for f in os.listdir(d) if f != ".partial")


@pytest.mark.parametrize("month_from, photo_month", [("taken", "2019_07"),
                                                      ("modified", "2024_04")])
def test_month_folder_by_setting(server_factory, month_from, photo_month):
    s = server_factory(phones=[PHONE], split_month="yes", extra=f"month_from = {month_from}",
                       env=BERLIN)
    photo = jpeg_taken("2019:07:14 10:30:00")
    with s.login(PHONE[0]) as p:
        p.upload_saved(photo, "IMG_0001.jpg", MTIME)
        p.upload_saved(b"no date in here", "notes.txt", MTIME)
    assert (s.phone_dir(PHONE[0]) / photo_month / "IMG_0001.jpg").read_bytes() == photo
    # Without a date the mtime chooses, whatever the setting.
    assert (s.phone_dir(PHONE[0]) / "2024_04" / "notes.txt").read_bytes() == b"no date in here"
    assert stored(s) == sorted({photo_month, "2024_04"})
    # The file keeps the phone's mtime wherever it went.
    assert os.stat(s.phone_dir(PHONE[0]) / photo_month / "IMG_0001.jpg").st_mtime == MTIME
    assert (f"pix: saved {s.host_file('pix', photo_month, 'IMG_0001.jpg')} ({len(photo)} bytes)"
            in s.messages())


def test_a_photo_goes_to_the_month_it_was_taken_in_where_it_was_taken(server_factory):
    """Dates as the camera wrote them, whatever their offset and the PC's zone; a film's own
    date before its name's; a name's date when the file has none."""
    s = server_factory(phones=[PHONE], split_month="yes", extra="month_from = taken", env=BERLIN)
    files = [
        # 23:10 in New York on 30 June is 05:10 on 1 July in Berlin: still June.
        (jpeg_taken("2012:06:30 23:10:00", "-04:00"), "west.jpg", "2012_06"),
        # 00:40 in India on 1 October is the evening of 30 September in Berlin: October.
        (jpeg_taken("2014:10:01 00:40:00", "+05:30"), "east.jpg", "2014_10"),
        # A film's header keeps UTC: mid-month, so the PC's zone (under Wine, the one its
        # wineserver started with) cannot move it.
        (mp4_created(1610712000), "VID_20240101_101010.mp4", "2021_01"),
        # What a messenger sends on has no Exif: its name still says the day.
        (b"no exif left", "IMG-20191006-WA0002.jpg", "2019_10"),
        (b"a screenshot", "Screenshot_20230815-101500.png", "2023_08"),
    ]
    with s.login(PHONE[0]) as p:
        for data, name, _ in files:
            p.upload_saved(data, name, MTIME)
    for data, name, month in files:
        assert (s.phone_dir(PHONE[0]) / month / name).read_bytes() == data, name
    assert stored(s) == sorted({month for _, _, month in files})


def test_months_in_year_folders_and_a_list_rebuilt_from_them(server_factory):
    s = server_factory(start=False, phones=[PHONE], split_month="yes", env=BERLIN)
    s.status_port = free_port()
    s.extra = f"month_from = taken\nmonth_folder = YYYY/MM\nstatus_port = {s.status_port}"
    s.start()
    photo = jpeg_taken("2019:07:14 10:30:00")
    with s.login(PHONE[0]) as p:
        p.upload_saved(photo, "IMG_0001.jpg", MTIME)
        p.upload_saved(b"plain", "IMG-20191006-WA0002.jpg", MTIME)
        p.upload_saved(b"no date", "notes.txt", MTIME)
    assert stored(s) == ["2019", "2024"]
    assert sorted(os.listdir(s.phone_dir(PHONE[0]) / "2019")) == ["07", "10"]
    assert (s.phone_dir(PHONE[0]) / "2019" / "07" / "IMG_0001.jpg").read_bytes() == photo
    assert (s.phone_dir(PHONE[0]) / "2024" / "04" / "notes.txt").read_bytes() == b"no date"
    assert (f"pix: saved {s.host_file('pix', '2019', '07', 'IMG_0001.jpg')} ({len(photo)} bytes)"
            in s.messages())
    # The status page's link serves the file from its year's month folder.
    recent = {e["name"]: e for e in status_json(s)["recent"]}
    link = recent["IMG_0001.jpg"]["image"]
    head, body = http_get(s.status_port, f"GET {link} HTTP/1.1\r\nHost: 127.0.0.1:"
                          f"{s.status_port}\r\n\r\n".encode())
    assert head.startswith("HTTP/1.1 200 OK\r\n") and body == photo, head
    s.stop()

    # The state is lost; the files in the year folders are found again.
    shutil.rmtree(s.state)
    mark = s.mark()
    s.launch()
    s.wait_log("pix: no received list, but 3 files in its folder; "
               "'quill_nest rebuild-list pix' avoids receiving them again", after=mark)
    rc, out, err = run_verb(s, "pix", host_path(s.cfg_path))
    assert rc == 0, err
    assert out.startswith("pix: added 3 keys to "), out
    with s.login(PHONE[0]) as p:
        for data, name in [(photo, "IMG_0001.jpg"), (b"plain", "IMG-20191006-WA0002.jpg"),
                           (b"no date", "notes.txt")]:
            req, reply = p.has(len(data), MTIME, name_hex(name))
            assert reply == p.have_reply(req), name


def run_verb(s, *args):
    r = subprocess.run(s.command("rebuild-list", *args), cwd=s.root, stdin=subprocess.DEVNULL,
                       capture_output=True, env=s.env, timeout=120)
    return (r.returncode, r.stdout.decode().replace("\r\n", "\n"),
            without_wine_noise(r.stderr.decode()))


def status_json(s):
    s.wait_status_page()  # bound just after the phones' port is logged as listening
    head, body = http_get(s.status_port, f"GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:"
                          f"{s.status_port}\r\n\r\n".encode())
    assert head.startswith("HTTP/1.1 200 OK\r\n"), head
    return json.loads(body)


def test_rebuilt_list_answers_have_for_files_under_their_own_names(server_factory):
    s = server_factory(start=False, phones=[PHONE], split_month="yes", env=BERLIN)
    s.status_port = free_port()
    s.extra = f"status_port = {s.status_port}"
    s.start()
    first, second, may = b"the first IMG", b"another IMG, same name", b"taken in May"
    with s.login(PHONE[0]) as p:
        p.upload_saved(first, "IMG.jpg", MTIME)
        p.upload_saved(second, "IMG.jpg", MTIME + 60)  # stored as "IMG (2).jpg"
        p.upload_saved(may, "may.jpg", MTIME + 86400 * 7)
    assert stored(s, "2024_04") == ["IMG (2).jpg", "IMG.jpg"]
    # A file copied in by hand, straight into the phone folder, and one whose name no phone
    # could have sent (a leading dot is cleaned away).
    root = s.phone_dir(PHONE[0]) / "copied.png"
    root.write_bytes(b"copied over")
    os.utime(root, (MTIME - 5, MTIME - 5))
    (s.phone_dir(PHONE[0]) / ".hidden").write_bytes(b"x")
    s.stop()

    shutil.rmtree(s.state)
    mark = s.mark()
    s.launch()
    hint = ("pix: no received list, but 3 files in its folder; "
            "'quill_nest rebuild-list pix' avoids receiving them again")
    s.wait_log(hint, after=mark)
    s.wait_log(lambda m: m.startswith("listening on"), after=mark)
    assert status_json(s)["hints"] == [hint]

    cfg = host_path(s.cfg_path)
    rc, out, err = run_verb(s, "--dry-run", "pix", cfg)
    assert rc == 0, err
    assert out.startswith("pix: would add 3 keys to "), out
    assert not s.list_path("pix").exists()

    rc, out, err = run_verb(s, "pix", cfg)
    assert rc == 0, err
    assert out == (f"pix: added 3 keys to {host_path(s.list_path('pix'))} (0 already listed; "
                   f"skipped: 1 numbered copy, 1 other name)\n"), out
    with s.login(PHONE[0]) as p:
        for data, name, mtime in [(first, "IMG.jpg", MTIME), (may, "may.jpg", MTIME + 86400 * 7),
                                  (b"copied over", "copied.png", MTIME - 5)]:
            req, reply = p.has(len(data), mtime, name_hex(name))
            assert reply == p.have_reply(req), name
        # The numbered copy's offered name is not known: it is received again (and found
        # already there by placement).
        assert p.has(len(second), MTIME + 60, name_hex("IMG.jpg"))[1] == "MISSING"
    assert "hints" not in status_json(s), "the hint goes once the list holds lines"

    # Again: everything is listed already, and nothing is added twice.
    rc, out, _ = run_verb(s, "--all", cfg)
    assert rc == 0 and "added 0 keys" in out and "(3 already listed;" in out, out
    assert len(s.list_path("pix").read_text().splitlines()) == 3

    rc, _, err = run_verb(s, "nobody", cfg)
    assert rc == 1 and "no phone named nobody" in err, err
    assert run_verb(s)[0] == 2
