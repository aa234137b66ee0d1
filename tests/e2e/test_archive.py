"""An archive filed by the day a photo was taken, and a received list rebuilt from its files."""

import json
import os
import shutil
import struct
import subprocess

import pytest

from conftest import free_port, host_path
from phone import http_get, name_hex

PHONE = ("pix", "pix01", "key-pix")
MTIME = 1714397045  # 2024-04-29 13:24 UTC: April 2024 in Berlin
BERLIN = {"TZ": "Europe/Berlin"}


def tiff_with_original(date):
    """A little-endian TIFF structure: IFD0 pointing at an Exif IFD with DateTimeOriginal."""
    value = date.encode() + b"\0"
    exif_at = 8 + 2 + 12 + 4
    data_at = exif_at + 2 + 12 + 4
    ifd0 = struct.pack("<H", 1) + struct.pack("<HHII", 0x8769, 4, 1, exif_at) + b"\0" * 4
    exif = struct.pack("<H", 1) + struct.pack("<HHII", 0x9003, 2, len(value), data_at) + b"\0" * 4
    return b"II*\0" + struct.pack("<I", 8) + ifd0 + exif + value


def jpeg_taken(date):
    """A JPEG whose Exif block says when it was taken, then a little scan data."""
    tiff = tiff_with_original(date)
    app1 = b"\xff\xe1" + struct.pack(">H", 2 + 6 + len(tiff)) + b"Exif\0\0" + tiff
    return b"\xff\xd8" + app1 + b"\xff\xda\x00\x04ab" + b"scan data" + b"\xff\xd9"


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


def run_verb(s, *args):
    r = subprocess.run(s.command("rebuild-list", *args), cwd=s.root, stdin=subprocess.DEVNULL,
                       capture_output=True, env=s.env, timeout=120)
    return r.returncode, r.stdout.decode().replace("\r\n", "\n"), r.stderr.decode()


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
