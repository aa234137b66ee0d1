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
