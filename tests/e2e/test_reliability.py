"""What the server does when the disk or the names under it misbehave: a FIFO where the log
or a received list belongs, names over the file system's limit, a disk that fills up."""

import os
import time

import pytest

from conftest import WINDOWS
from phone import PROBE_REPLY, name_hex

PHONES = [("pixel", "pixel1", "key-pixel")]
MTIME = 1714397045

linux_only = pytest.mark.skipif(
    WINDOWS, reason="FIFOs are Linux file-system objects; a Windows path never names one")


@linux_only
def test_fifo_at_the_log_or_list_path_blocks_nothing(server_factory):
    # A section name the parser ignores makes the listener log at every re-read.
    srv = server_factory(phones=PHONES, extra="[phone bad name!]")
    # The listener re-reads the configuration (and logs) every 3 s while the log is a FIFO.
    srv.log_path.unlink()
    os.mkfifo(srv.log_path)
    time.sleep(3.5)
    assert srv.discover() == PROBE_REPLY
    with srv.login("pixel") as p:
        p.upload_saved(b"first file", "a.jpg", MTIME)
    assert (srv.phone_dir("pixel") / "a.jpg").read_bytes() == b"first file"

    # The log is a file again; now the received list is the FIFO.
    srv.log_path.unlink()
    list_path = srv.list_path("pixel")
    list_path.unlink(missing_ok=True)
    os.mkfifo(list_path)
    mark = srv.mark()
    with srv.login("pixel") as p:
        p.upload_saved(b"second file", "b.jpg", MTIME)
    srv.wait_log("pixel: could not update the received list", after=mark)
    assert (srv.phone_dir("pixel") / "b.jpg").read_bytes() == b"second file"


def _long_name_cases():
    if WINDOWS:
        # Under Wine the files land on a Linux file system (255 bytes), while Windows counts
        # 255 UTF-16 units: an ASCII name is the one that means the same on both.
        return [("x" * 300, "x" * 255)]
    return [("\u4e2d" * 100, "\u4e2d" * 85)]  # 300 bytes of UTF-8: 85 characters fit


def test_names_over_the_limit_are_saved_shortened_and_known_again(server_factory):
    srv = server_factory(phones=PHONES)
    m251 = "m" * 251 + ".jpg"  # 255 bytes, and its " (2)" name 259
    uploads = [(long, stored, b"long name" * 50) for long, stored in _long_name_cases()]
    uploads += [(m251, m251, b"first m" * 70),
                (m251, "m" * 247 + " (2).jpg", b"second m" * 70)]
    mark = srv.mark()
    with srv.login("pixel") as p:
        for i, (name, stored, data) in enumerate(uploads):
            p.upload_saved(data, name, MTIME + i)
    for i, (name, stored, data) in enumerate(uploads):
        assert (srv.phone_dir("pixel") / stored).read_bytes() == data
        srv.wait_log(f"pixel: saved {srv.host_file('pixel', stored)} ({len(data)} bytes)",
                     after=mark)
    assert sorted(os.listdir(srv.partial_dir("pixel"))) == []
    # The received list keeps the phone's own names: every file is known at the next offer.
    with srv.login("pixel") as p:
        for i, (name, _, data) in enumerate(uploads):
            req, got = p.has(len(data), MTIME + i, name_hex(name))
            assert got == p.have_reply(req), name
    assert not any("could not save" in m for m in srv.since(mark))
