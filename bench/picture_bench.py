#!/usr/bin/env python3
"""Peak memory of the status page serving whole images: --images JPEGs of --size bytes are
saved, then as many clients ask for /image/<n> at once and read each reply at --rate, so
every answer thread holds its reply for a while. Prints the server's VmHWM before the
requests and at the end, and what the requests added (the growth), per build; with
--base-bin the same against an earlier build, the order swapped every round, and the
ratio of the growths (this build / the earlier one).
"""
import argparse
import json
import os
import random
import socket
import statistics
import sys
import threading
import time

from benchlib import BenchServer, free_port, mib
from phone import name_hex

MTIME = 1714397045


def jpeg_of(size, seed):
    """A file that is a JPEG by its signature, of size bytes."""
    head = b"\xff\xd8\xff\xdb\x00\x43\x00" + b"\x01" * 64
    return head + random.Random(seed).randbytes(size - len(head) - 2) + b"\xff\xd9"


def upload(srv, files):
    with srv.login() as p:
        for name, data in files:
            nhex = name_hex(name)
            req, first = p.offer(len(data), MTIME, nhex)
            assert first == "SEND 0", first
            p.send(data)
            p.send_line(p.data_digest(req, len(data), MTIME, nhex, data))
            assert p.recv_line() == p.saved_reply(req), name


def http(port, path):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        got = bytearray()
        while chunk := s.recv(1 << 20):
            got += chunk
    head, _, body = bytes(got).partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def slow_get(port, path, rate, start, out, i):
    """Asks for path when start is set and reads the reply at rate bytes a second."""
    start.wait()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        n, t0 = 0, time.monotonic()
        while chunk := s.recv(256 * 1024):
            n += len(chunk)
            ahead = n / rate - (time.monotonic() - t0)
            if ahead > 0:
                time.sleep(min(ahead, 0.1))
    out[i] = n


def run(binary, files, a):
    srv = BenchServer(binary, base=a.dir)
    status_port = free_port()
    cfg = srv.root / "quill_nest.cfg"
    lines = cfg.read_text().splitlines()
    lines.insert(2, f"status_port = {status_port}")
    cfg.write_text("\n".join(lines) + "\n")
    with srv:
        upload(srv, files)
        _, body = http(status_port, "/status.json")
        images = [e["image"] for e in json.loads(body)["recent"] if e["image"]]
        assert len(images) == len(files), images
        before = srv.peak_rss()
        start = threading.Event()
        got = [0] * len(images)
        clients = [threading.Thread(target=slow_get, args=(status_port, path, a.rate, start,
                                                           got, i))
                   for i, path in enumerate(images)]
        for c in clients:
            c.start()
        start.set()
        for c in clients:
            c.join()
        after = srv.peak_rss()
        whole = sum(1 for n in got if n > a.size)
    return before, after, whole


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin", default=None)
    ap.add_argument("--base-bin", help="an earlier build (bench/base_binary.sh COMMIT)")
    ap.add_argument("--dir", default=os.environ.get("TMPDIR", "/tmp"))
    ap.add_argument("--images", type=int, default=8)
    ap.add_argument("--size", type=int, default=32 << 20, help="bytes of each image")
    ap.add_argument("--rate", type=float, default=48 << 20,
                    help="bytes a second each client reads (the page's deadline is 2 s)")
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    files = [(f"IMG_{i:04d}.jpg", jpeg_of(a.size, i)) for i in range(a.images)]
    absolute = (lambda b: os.path.abspath(b) if b else b)
    builds = [("this build", absolute(a.bin))] + (
        [("earlier build", absolute(a.base_bin))] if a.base_bin else [])
    growth = {label: [] for label, _ in builds}
    for r in range(a.rounds):
        for label, binary in (builds if r % 2 == 0 else builds[::-1]):
            before, after, whole = run(binary, files, a)
            growth[label].append(after - before)
            print(f"round {r + 1}, {label}: VmHWM {mib(before):,.1f} MiB before, "
                  f"{mib(after):,.1f} MiB after; {whole}/{a.images} images read whole",
                  flush=True)
    for label, values in growth.items():
        print(f"{label}: peak growth serving {a.images} x {mib(a.size):,.0f} MiB at once: "
              f"median {mib(statistics.median(values)):,.1f} MiB", flush=True)
    if a.base_bin:
        ratio = statistics.median(growth["this build"]) / statistics.median(
            growth["earlier build"])
        print(f"ratio of peak growth, this build / earlier build: {ratio:.2f}")


if __name__ == "__main__":
    sys.exit(main())
