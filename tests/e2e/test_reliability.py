"""What the server does when the disk or the names under it misbehave: a FIFO where the log
or a received list belongs, names over the file system's limit, a disk that fills up, a log
already past its size limit."""

import errno
import os
import subprocess
import threading
import time

import pytest

from conftest import WINDOWS, free_port
from phone import ERR_NO_SPACE, PROBE_REPLY, name_hex, partial_name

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


MIB = 1024 * 1024


def _mount_tmpfs(path, size):
    """Mounts a tmpfs of size at path; the reason when that cannot be done, else None."""
    if WINDOWS:
        return "a tmpfs is a Linux file system; the Windows build is tested on its own disk"
    if os.geteuid() != 0:
        return "mounting a tmpfs needs root"
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
                       capture_output=True, text=True)
    return None if r.returncode == 0 else f"mount failed: {r.stderr.strip()}"


def _fill(path):
    """Writes a file at path until the file system is full."""
    chunk = b"\0" * MIB
    with open(path, "wb", buffering=0) as f:
        while True:
            try:
                if f.write(chunk) < len(chunk):
                    return
            except OSError as e:
                if e.errno == errno.ENOSPC:
                    return
                raise


def test_a_disk_that_fills_during_uploads(server_factory):
    phones = [(f"f{i}", f"f{i}", f"key-f{i}") for i in range(4)]
    srv = server_factory(start=False, phones=phones)
    srv.received.mkdir()
    # 300 MiB with 200 MiB kept free: two uploads of 40 MiB fit at a time.
    why = _mount_tmpfs(srv.received, "300m")
    if why:
        print(f"skipped: {why}")
        pytest.skip(why)
    size, first_part = 40 * MIB, 10 * MIB
    data = {name: os.urandom(size) for name, _, _ in phones}
    nhex = name_hex("big.bin")
    try:
        srv.start()
        mark = srv.mark()
        first = {}
        final = {}
        sent_part = threading.Semaphore(0)
        go_on = threading.Event()

        def phone(name):
            with srv.login(name) as p:
                req, reply = p.offer(size, MTIME, nhex)
                first[name] = reply
                if reply != "SEND 0":
                    sent_part.release()
                    return
                p.send(data[name][:first_part])
                sent_part.release()
                go_on.wait(60)
                p.send(data[name][first_part:])
                p.send_line(p.data_digest(req, size, MTIME, nhex, data[name]))
                final[name] = p.recv_line()

        threads = [threading.Thread(target=phone, args=(n,)) for n, _, _ in phones]
        for t in threads:
            t.start()
        for _ in threads:
            assert sent_part.acquire(timeout=60)
        accepted = sorted(n for n, r in first.items() if r == "SEND 0")
        assert len(accepted) == 2, first
        assert all(r == ERR_NO_SPACE for n, r in first.items() if n not in accepted), first
        # Another program fills the disk once the server has written what arrived so far.
        partials = [srv.partial_dir(n) / partial_name(size, MTIME, nhex) for n in accepted]
        deadline = time.monotonic() + 30
        while any(not p.exists() or p.stat().st_size < first_part for p in partials):
            assert time.monotonic() < deadline, "the first bytes never reached the disk"
            time.sleep(0.05)
        filler = srv.received / "filler"
        _fill(filler)
        go_on.set()
        for t in threads:
            t.join(120)
        # Every accepted phone is told why, once all its bytes and its digest line are in.
        assert final == {n: ERR_NO_SPACE for n in accepted}
        for n in accepted:
            srv.wait_log(f"{n}: write failed (errno {errno.ENOSPC})", after=mark)
        assert not any("saved" in m for m in srv.since(mark))
        kept = {n: partials[i].stat().st_size for i, n in enumerate(accepted)}
        assert all(first_part <= k < size for k in kept.values()), kept
        for n, k in kept.items():
            assert (srv.partial_dir(n) / partial_name(size, MTIME, nhex)).read_bytes() == \
                data[n][:k]

        # Space again: the failed uploads resume from what they kept, and uploads go on.
        filler.unlink()
        for n in accepted:
            with srv.login(n) as p:
                assert p.upload_saved(data[n], "big.bin", MTIME) == kept[n]
            assert (srv.phone_dir(n) / "big.bin").read_bytes() == data[n]
        refused = next(n for n, _, _ in phones if n not in accepted)
        with srv.login(refused) as p:
            p.upload_saved(b"small" * 1000, "small.bin", MTIME)
        assert (srv.phone_dir(refused) / "small.bin").read_bytes() == b"small" * 1000
    finally:
        srv.stop()
        subprocess.run(["umount", "-l", str(srv.received)], check=False)


def test_a_log_past_its_limit_is_renamed_and_begun_anew(server_factory):
    srv = server_factory(start=False, phones=PHONES, extra="log_max_mb = 1")
    old = b"2024-01-01 00:00:00  an old line of the log\r\n" * 25_000  # 1.1 MB
    srv.log_path.write_bytes(old)
    # Started by hand: the old log's lines would hide the new ones from start()'s mark.
    srv.port = free_port()
    srv.write_cfg()
    srv.launch()
    srv.wait_log(lambda m: m.startswith("listening on"), timeout=60)
    with srv.login("pixel") as p:
        p.upload_saved(b"after the rename", "new.jpg", MTIME)

    assert (srv.root / "quill_nest.log.1").read_bytes() == old
    messages = srv.messages()
    assert messages[0] == ("quill_nest.log passed 1 MB (log_max_mb): the earlier lines are in "
                           "quill_nest.log.1"), messages
    assert messages[1].startswith("listening on"), messages
    # The received list is the server's memory of what it has, never rotated.
    assert sorted(p.name for p in srv.state.iterdir()) == ["pixel.txt"]
