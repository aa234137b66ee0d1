#!/usr/bin/python3
"""Many small files uploaded on N sessions at once against N durable write loops at once.

Baseline round: for each file, create a temporary file, write its bytes, fsync, link it to
its final name (which refuses an existing name, as placement's move does), unlink the
temporary name and fsync the directory. Server round: one logged-in session sends FILE,
waits for SEND, sends the bytes and the digest line and waits for SAVED, file after file.
Rounds alternate (baseline, server, baseline, ...) so that the disk's drift hits both; the
figure is the median of the per-round ratios.

With --sessions N (default 1), N phones each upload their files on a session of their own,
all at once, against N processes each running the durable loop in a folder of its own, all
at once: the clock runs from a common start to the last one's end. Each phone and each loop
is a process of its own, so the client's interpreter lock plays no part.

Every command line, data block and digest is computed before a round's clock starts. With
--strace the server runs one more round under `strace -c -f -w` and the system calls per file
are printed (the listener's one select a second is included), with the wall time the
server's threads spent in each call: where the sessions wait (fsync, or futex for a lock).
"""

import argparse
import multiprocessing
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
    d = workdir / f"base-{os.getpid()}-{time.monotonic_ns()}"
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

    def __init__(self, srv, blocks, tag, name="bench"):
        self.p = srv.login(name)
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


def blocks_for(files, size):
    return [os.urandom(size) for _ in range(files)]


def _baseline_worker(workdir, files, size, ready, go, out):
    blocks = blocks_for(files, size)
    ready.wait()
    go.wait()
    out.put(durable_round(workdir, blocks))


def _server_worker(srv, name, tag, files, size, ready, go, out):
    prepared = ServerRound(srv, blocks_for(files, size), tag, name)
    ready.wait()
    go.wait()
    out.put(prepared.run())


def together(n, target, args):
    """Starts n processes of target(*args, ready, go, out) and lets them go at once once each
    has prepared; returns the seconds from the start to the last one's end."""
    ctx = multiprocessing.get_context("fork")
    ready, go, out = ctx.Barrier(n + 1), ctx.Barrier(n + 1), ctx.Queue()
    procs = [ctx.Process(target=target, args=(*args(i), ready, go, out)) for i in range(n)]
    for p in procs:
        p.start()
    ready.wait()
    t0 = time.perf_counter()
    go.wait()
    for _ in range(n):
        out.get()
    elapsed = time.perf_counter() - t0
    for p in procs:
        p.join()
        if p.exitcode != 0:
            raise SystemExit(f"a client process failed ({p.exitcode})")
    return elapsed


def strace_round(srv, run_round, out):
    tracer = subprocess.Popen(["strace", "-c", "-f", "-w", "-o", str(out), "-p", str(srv.proc.pid)],
                              stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # let strace attach to every thread
    run_round()
    time.sleep(0.2)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(30)
    calls = {}
    for line in out.read_text().splitlines():
        parts = line.split()
        # "% time  seconds  usecs/call  calls  [errors]  syscall"
        if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
            try:
                seconds = float(parts[1])
                n_calls = int(parts[3])
                errors = int(parts[4]) if len(parts) == 6 else 0
            except ValueError:
                continue
            calls[parts[-1]] = (n_calls, errors, seconds)
    return calls


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin")
    ap.add_argument("--dir", default=os.environ.get("TMPDIR", "/tmp"))
    ap.add_argument("--files", type=int, default=1000, help="files per session")
    ap.add_argument("--size", type=int, default=100 * 1024)
    ap.add_argument("--sessions", type=int, default=1, help="phones sending at once")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--strace", action="store_true", help="also count system calls per file")
    a = ap.parse_args()

    workdir = Path(a.dir) / f"qn-small-bench-{os.getpid()}"
    workdir.mkdir()
    n = a.sessions
    names = ["bench"] if n == 1 else [f"bench{i}" for i in range(n)]
    phones = [(name, f"id{i}", f"benchkey{i}") for i, name in enumerate(names)]
    srv = BenchServer(a.bin, phones=phones, base=workdir).start()
    total = a.files * n
    ratios, base_rates, srv_rates = [], [], []

    def server_round(tag):
        return together(n, _server_worker,
                        lambda i: (srv, names[i], f"{tag}", a.files, a.size))

    try:
        for r in range(a.rounds):
            base_s = together(n, _baseline_worker, lambda i: (workdir, a.files, a.size))
            srv_s = server_round(f"r{r}")
            for name in names:
                shutil.rmtree(srv.received / name, ignore_errors=True)
            time.sleep(0.5)  # the sessions' ends reach the server before the next logins
            base_rates.append(total / base_s)
            srv_rates.append(total / srv_s)
            ratios.append(base_s / srv_s)
            print(f"  round {r + 1}: server {total / srv_s:,.0f} files/s | baseline "
                  f"{total / base_s:,.0f} files/s | ratio {base_s / srv_s:.2f}", flush=True)
        on = "one session" if n == 1 else f"{n} sessions at once"
        loops = "" if n == 1 else f" x {n} processes"
        print(f"{a.files:,} files of {a.size // 1024} KiB on {on}: median "
              f"{statistics.median(srv_rates):,.0f} files/s | baseline durable write+fsync+link+"
              f"dir fsync{loops}: median {statistics.median(base_rates):,.0f} files/s | median "
              f"ratio {statistics.median(ratios):.2f} over {a.rounds} alternated rounds "
              f"(min {min(ratios):.2f}, max {max(ratios):.2f}; all: "
              f"{' '.join(f'{x:.2f}' for x in ratios)})", flush=True)
        if a.strace:
            calls = strace_round(srv, lambda: server_round("strace"), workdir / "strace.txt")
            count = sum(c for c, _, _ in calls.values())
            per = ", ".join(f"{name} {c / total:.2f}" + (f" ({e / total:.2f} failed)" if e else "")
                            for name, (c, e, _) in sorted(calls.items(), key=lambda kv: -kv[1][0])
                            if c / total >= 0.05)
            print(f"server system calls per file (strace -c -f, {total:,} files): "
                  f"{count / total:.1f} in all: {per}", flush=True)
            waited = ", ".join(f"{name} {secs:.2f} s"
                               for name, (_, _, secs) in sorted(calls.items(), key=lambda kv: -kv[1][2])[:6])
            print(f"server threads' wall time in calls (strace -w, summed over threads): {waited}",
                  flush=True)
    finally:
        srv.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
