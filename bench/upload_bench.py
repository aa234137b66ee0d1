#!/usr/bin/python3
"""Upload throughput against socat + fsync, and resume read-back against openssl dgst.

1. baseline: `socat -b 262144 -u TCP-LISTEN:<port> CREATE:<file>` receives --size bytes,
   then the file is fsynced; timed from the client's connect to the end of the fsync.
2. one upload of --size bytes, timed from the FILE line to SAVED.
3. --streams concurrent uploads of --stream-size bytes each, aggregate bytes over the time
   from the first FILE line to the last SAVED, against the baseline of step 1.
4. resume: the baseline's file is put in place as the complete partial file of a new offer;
   timed from the FILE line to SAVED (the server reads it back and digests it, the phone
   sends only the digest line), against `openssl dgst -sha256` over the same file.

The client sends one random block repeated, from memory; its data digests are computed
before each clock starts. All files live in one directory (--dir, default $TMPDIR), so
server and baselines write the same disk. Peak disk use is about --size + streams x
stream-size.
"""

import argparse
import hashlib
import hmac
import os
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path

from benchlib import BenchServer, free_port, mib, report
from phone import name_hex, partial_name

BLOCK = 16 * 1024 * 1024


def block_data():
    return os.urandom(BLOCK)


def send_repeated(sock, block, size):
    view = memoryview(block)
    left = size
    while left:
        n = min(left, len(block))
        sock.sendall(view[:n])
        left -= n


def digest(phone, req, size, mtime, nhex, block):
    h = hmac.new(phone.session_key, f"data|{req}|{size}|{mtime}|{nhex}|".encode(), hashlib.sha256)
    left = size
    while left:
        n = min(left, len(block))
        h.update(memoryview(block)[:n])
        left -= n
    return h.hexdigest()


def socat_baseline(workdir, block, size):
    port = free_port()
    target = workdir / "socat.bin"
    proc = subprocess.Popen(["socat", "-b", "262144", "-u",
                             f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", f"CREATE:{target}"])
    deadline = time.monotonic() + 10
    while True:
        try:
            t0 = time.perf_counter()
            sock = socket.create_connection(("127.0.0.1", port))
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)
    send_repeated(sock, block, size)
    sock.close()
    proc.wait()
    fd = os.open(target, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
    elapsed = time.perf_counter() - t0
    assert target.stat().st_size == size
    return target, elapsed


class Upload:
    """One prepared upload: logged in, digest known; run() is the timed part."""

    def __init__(self, srv, block, size, name, mtime):
        self.p = srv.login()
        self.block, self.size, self.mtime = block, size, mtime
        self.nhex = name_hex(name)
        self.req = self.p.next_req()
        self.line = self.p.command("FILE", size, mtime, self.nhex, req=self.req)[1]
        self.digest = digest(self.p, self.req, size, mtime, self.nhex, block)
        self.offset = None
        self.seconds = None

    def run(self):
        t0 = time.perf_counter()
        self.p.send_line(self.line)
        first = self.p.recv_line()
        assert first.startswith("SEND "), first
        self.offset = int(first[5:])
        self.t_send = time.perf_counter() - t0
        send_repeated(self.p.sock, self.block, self.size - self.offset)
        self.p.send_line(self.digest)
        reply = self.p.recv_line()
        self.seconds = time.perf_counter() - t0
        assert reply == self.p.saved_reply(self.req), reply
        self.p.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin")
    ap.add_argument("--dir", default=os.environ.get("TMPDIR", "/tmp"))
    ap.add_argument("--size", type=int, default=1 << 30)
    ap.add_argument("--streams", type=int, default=16)
    ap.add_argument("--stream-size", type=int, default=256 << 20)
    a = ap.parse_args()

    block = block_data()
    workdir = Path(a.dir) / f"qn-upload-bench-{os.getpid()}"
    workdir.mkdir()
    srv = BenchServer(a.bin, base=workdir).start()
    phone_dir = srv.received / "bench"
    try:
        base_file, base_s = socat_baseline(workdir, block, a.size)
        base_tp = mib(a.size) / base_s

        up = Upload(srv, block, a.size, "one.bin", 1_700_000_001)
        up.run()
        assert up.offset == 0
        (phone_dir / "one.bin").unlink()
        tp = mib(a.size) / up.seconds
        report(f"upload {mib(a.size):.0f} MiB FILE->SAVED", tp, "MiB/s",
               "socat -b 262144 + fsync", base_tp, tp / base_tp, ">= 0.90")

        ups = [Upload(srv, block, a.stream_size, f"s{i:02d}.bin", 1_700_000_100 + i)
               for i in range(a.streams)]
        threads = [threading.Thread(target=u.run) for u in ups]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        wall = time.perf_counter() - t0
        assert all(u.seconds is not None for u in ups), "an upload failed"
        for i in range(a.streams):
            (phone_dir / f"s{i:02d}.bin").unlink()
        agg = mib(a.streams * a.stream_size) / wall
        report(f"{a.streams} x {mib(a.stream_size):.0f} MiB concurrent, aggregate", agg, "MiB/s",
               "socat -b 262144 + fsync", base_tp, agg / base_tp, ">= 0.90")

        mtime = 1_700_000_002
        nhex = name_hex("resume.bin")
        (phone_dir / ".partial").mkdir(parents=True, exist_ok=True)
        shutil.move(base_file, phone_dir / ".partial" / partial_name(a.size, mtime, nhex))
        up = Upload(srv, block, a.size, "resume.bin", mtime)
        up.run()
        assert up.offset == a.size
        t0 = time.perf_counter()
        subprocess.run(["openssl", "dgst", "-sha256", str(phone_dir / "resume.bin")],
                       check=True, stdout=subprocess.DEVNULL)
        dgst_s = time.perf_counter() - t0
        report(f"resume complete {mib(a.size):.0f} MiB partial FILE->SAVED", mib(a.size) / up.seconds,
               "MiB/s", "openssl dgst -sha256", mib(a.size) / dgst_s, dgst_s / up.seconds,
               ">= 0.80")
        print(f"  (read-back and digest until SEND: {up.t_send:.2f} s; openssl dgst: {dgst_s:.2f} s)")
    finally:
        srv.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
