"""A phone back from a silent Wi-Fi drop takes its unfinished upload over at once; one
phone's unfinished or stalled uploads never keep another phone's photo off the disk."""

import contextlib
import os
import shutil
import subprocess
import threading
import time

import pytest

from conftest import WINDOWS
from phone import ERR_NO_SPACE, name_hex, parse_send, partial_name

PHONES = [("pixel", "pixel1", "key-pixel"), ("tablet", "tablet1", "key-tablet")]
MTIME = 1714397045
MIB = 1024 * 1024
MARGIN = 200 * MIB  # what the server keeps free
PIECE = 262144      # the server writes what arrives in pieces of this size


def _wait(cond, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def _size(path):
    try:
        return path.stat().st_size
    except FileNotFoundError:
        return -1


def test_a_phone_back_from_a_silent_drop_resumes_at_once(server_factory):
    srv = server_factory(phones=PHONES)
    data = os.urandom(1_000_000)
    nhex = name_hex("VID_0001.mp4")
    partial = srv.partial_dir("pixel") / partial_name(len(data), MTIME, nhex)
    mark = srv.mark()
    old = srv.login("pixel")
    try:
        req, first = old.offer(len(data), MTIME, nhex)
        assert first == "SEND 0"
        old.send(data[:600_000])
        # The Wi-Fi drops: no FIN, the old connection just says nothing more. The server
        # has written two whole pieces; the rest of what arrived waits for a third.
        _wait(lambda: _size(partial) >= 2 * PIECE, "the first pieces never reached the disk")
        # The phone notices and connects again, which takes it a moment.
        time.sleep(1.5)
        with srv.login("pixel") as new:
            offered = time.monotonic()
            req, first = new.offer(len(data), MTIME, nhex)
            waited = time.monotonic() - offered
            assert first == "SEND 600000", first  # every byte the old session took
            assert waited < 2.0, waited
            new.send(data[600_000:])
            new.send_line(new.data_digest(req, len(data), MTIME, nhex, data))
            assert new.recv_line() == new.saved_reply(req)
        # The old session ended as interrupted and closed its connection.
        assert old.closed_by_peer()
    finally:
        old.close()
    srv.wait_log("pixel: VID_0001.mp4 interrupted at 600000 of 1000000 bytes, will continue "
                 "next time", after=mark)
    assert (srv.phone_dir("pixel") / "VID_0001.mp4").read_bytes() == data
    assert not any("cannot write in" in m for m in srv.since(mark))


@contextlib.contextmanager
def _small_disk(srv, size):
    """The received folder on a tmpfs of size, for the server's whole run (a Linux tmpfs,
    which the Windows build sees through Wine's drive mapping too)."""
    srv.received.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs",
                        str(srv.received)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"mount failed: {r.stderr.strip()}")
    try:
        srv.start()
        yield
    finally:
        srv.stop()
        subprocess.run(["umount", "-l", str(srv.received)], check=False)


def _leave_unfinished(srv, phone, size, nhex):
    """An upload of size bytes that stops one byte short and ends with a FIN."""
    data = b"u" * size
    mark = srv.mark()
    with srv.login(phone) as p:
        req, first = p.offer(size, MTIME, nhex)
        assert first == "SEND 0", first
        p.send(data[:-1])
        p.shutdown_write()
        assert p.closed_by_peer()
    srv.wait_log(lambda m: m.startswith(f"{phone}: ") and "interrupted at" in m, after=mark)


def test_one_phones_unfinished_uploads_make_room_for_anothers_photo(server_factory):
    srv = server_factory(start=False, phones=PHONES)
    with _small_disk(srv, "300m"):
        old_hex, new_hex = name_hex("old.mp4"), name_hex("new.mp4")
        old_size = 60 * MIB
        _leave_unfinished(srv, "tablet", old_size, old_hex)
        time.sleep(1.1)  # the two are a second apart in age
        # The second fills the disk to its margin but for a few KB, less than a photo.
        new_size = shutil.disk_usage(srv.received).free - MARGIN - 16 * 1024
        assert new_size > 0
        _leave_unfinished(srv, "tablet", new_size, new_hex)
        assert shutil.disk_usage(srv.received).free < MARGIN + 50_000

        mark = srv.mark()
        photo = os.urandom(50_000)
        with srv.login("pixel") as p:
            assert p.upload_saved(photo, "IMG_0001.jpg", MTIME) == 0
        assert (srv.phone_dir("pixel") / "IMG_0001.jpg").read_bytes() == photo
        # The older one went, the newer (within the tablet's share) stays for its resume.
        left = sorted(os.listdir(srv.partial_dir("tablet")))
        assert left == [partial_name(new_size, MTIME, new_hex)], left
        assert (f"tablet: removed 1 unfinished upload(s) beyond its share of the disk, to make "
                f"room ({old_size - 1} bytes)") in srv.since(mark)


def test_a_stalled_offer_does_not_keep_anothers_photo_off_the_disk(server_factory):
    srv = server_factory(start=False, phones=PHONES)
    with _small_disk(srv, "300m"):
        big_hex = name_hex("VID_0002.mp4")
        big_size = shutil.disk_usage(srv.received).free - MARGIN - MIB
        photo = os.urandom(3_000_000)
        photo_hex = name_hex("IMG_0002.jpg")
        with srv.login("pixel") as stalled, srv.login("tablet") as other:
            req, first = stalled.offer(big_size, MTIME, big_hex)
            assert first == "SEND 0", first
            stalled.send(b"b")  # and then a long pause
            req2, got = other.offer(len(photo), MTIME, photo_hex)
            assert got == ERR_NO_SPACE  # the whole size is promised to the offer for now
            # Stalled for a few seconds, the offer keeps only a lead: the photo goes in.
            started = time.monotonic()
            while True:
                req2, got = other.offer(len(photo), MTIME, photo_hex)
                if parse_send(got) is not None:
                    break
                assert got == ERR_NO_SPACE, got
                assert time.monotonic() - started < 15, "the stalled offer kept its room"
                time.sleep(0.25)
            assert got == "SEND 0"
            other.send(photo)
            other.send_line(other.data_digest(req2, len(photo), MTIME, photo_hex, photo))
            assert other.recv_line() == other.saved_reply(req2)
            # Moving again, the big offer no longer fits beside the photo: it is told so once
            # all its bytes and its digest line are in, as for a disk that filled.
            rest = threading.Thread(target=stalled.send, args=(b"b" * (big_size - 1),))
            rest.start()
            rest.join(120)
            stalled.send_line("0" * 64)
            assert stalled.recv_line() == ERR_NO_SPACE
        assert (srv.phone_dir("tablet") / "IMG_0002.jpg").read_bytes() == photo
