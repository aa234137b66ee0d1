#!/usr/bin/python3
"""Many small files uploaded on one session against a durable write loop on the same disk.

Baseline round: for each file, create a temporary file, write its bytes, fsync, link it to
its final name (which refuses an existing name, as placement's move does), unlink the
temporary name and fsync the directory. Server round: one logged-in session sends FILE,
waits for SEND, sends the bytes and the digest line and waits for SAVED, file after file.
Rounds alternate (baseline, server, baseline, ...) so that the disk's drift hits both; the
figure is the median of the per-round ratios.

Every command line, data block and digest is computed before a round's clock starts. With
--strace the server runs one more round under `strace -c -f` and the system calls per file
are printed (the listener's one select a second is included).
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import time
from pathlib import Path

from benchlib import BenchServer
from phone import name_hex


def durable_round(workdir, blocks):
    d = workdir / f"base-{time.monotonic_ns()}"
    d.mkdir()
    dfd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    t0 = time.perf_counter()
    for i, data in enumerate(blocks):
        tmp = d / f".tmp{i}"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, data)
        os.fsync(fd)
        os.close(fd)
        os.link(tmp, d / f"IMG_{i:05d}.jpg")
        os.unlink(tmp)
        os.fsync(dfd)
    elapsed = time.perf_counter() - t0
    os.close(dfd)
    shutil.rmtree(d)
    return elapsed


class ServerRound:
    """One session's worth of prepared uploads; run() is the timed part."""

    def __init__(self, srv, blocks, tag):
        self.p = srv.login()
        self.jobs = []
        for i, data in enumerate(blocks):
            nhex = name_hex(f"IMG_{tag}_{i:05d}.jpg")
            mtime = 1_700_000_000 + i
            req = self.p.next_req()
            line = self.p.command("FILE", len(data), mtime, nhex, req=req)[1]
            dig = self.p.data_digest(req, len(data), mtime, nhex, data)
            self.jobs.append((line, data, dig, self.p.saved_reply(req)))

    def run(self):
        p = self.p
        t0 = time.perf_counter()
        for line, data, dig, saved in self.jobs:
            p.send_line(line)
            first = p.recv_line()
            if first != "SEND 0":
                raise SystemExit(f"expected SEND 0, got {first!r}")
            p.send(data + dig.encode() + b"\n")
            reply = p.recv_line()
            if reply != saved:
                raise SystemExit(f"expected SAVED, got {reply!r}")
        elapsed = time.perf_counter() - t0
        p.close()
        return elapsed


def strace_round(srv, blocks, out):
    prepared = ServerRound(srv, blocks, "strace")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", str(out), "-p", str(srv.proc.pid)],
                              stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # let strace attach to every thread
    prepared.run()
    time.sleep(0.2)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(30)
    calls = {}
    for line in out.read_text().splitlines():
        parts = line.split()
        # "% time  seconds  usecs/call  calls  [errors]  syscall"
        if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
            try:
                n_calls = int(parts[3])
                errors = int(parts[4]) if len(parts) == 6 else 0
            except ValueError:
                continue
            calls[parts[-1]] = (n_calls, errors)
    return calls


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin")
    ap.add_argument("--dir", default=os.environ.get("TMPDIR", "/tmp"))
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--size", type=int, default=100 * 1024)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--strace", action="store_true", help="also count system calls per file")
    a = ap.parse_args()

    workdir = Path(a.dir) / f"qn-small-bench-{os.getpid()}"
    workdir.mkdir()
    blocks = [os.urandom(a.size) for _ in range(a.files)]
    srv = BenchServer(a.bin, base=workdir).start()
    ratios, base_rates, srv_rates = [], [], []
    try:
        for r in range(a.rounds):
            base_s = durable_round(workdir, blocks)
            prepared = ServerRound(srv, blocks, f"r{r}")
            srv_s = prepared.run()
            shutil.rmtree(srv.received / "bench")
            base_rates.append(a.files / base_s)
            srv_rates.append(a.files / srv_s)
            ratios.append(base_s / srv_s)
            print(f"  round {r + 1}: server {a.files / srv_s:,.0f} files/s | baseline "
                  f"{a.files / base_s:,.0f} files/s | ratio {base_s / srv_s:.2f}", flush=True)
        print(f"{a.files:,} files of {a.size // 1024} KiB on one session: median "
              f"{statistics.median(srv_rates):,.0f} files/s | baseline durable write+fsync+link+"
              f"dir fsync: median {statistics.median(base_rates):,.0f} files/s | median ratio "
              f"{statistics.median(ratios):.2f} over {a.rounds} alternated rounds "
              f"(min {min(ratios):.2f}, max {max(ratios):.2f}; target >= 0.85)", flush=True)
        if a.strace:
            calls = strace_round(srv, blocks, workdir / "strace.txt")
            total = sum(n for n, _ in calls.values())
            per = ", ".join(f"{name} {n / a.files:.2f}" + (f" ({e / a.files:.2f} failed)" if e else "")
                            for name, (n, e) in sorted(calls.items(), key=lambda kv: -kv[1][0])
                            if n / a.files >= 0.05)
            print(f"server system calls per file (strace -c -f, {a.files:,} files): "
                  f"{total / a.files:.1f} in all: {per}", flush=True)
    finally:
        srv.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
