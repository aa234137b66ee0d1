#!/usr/bin/python3
"""A phone whose received list holds --keys entries re-offers all of them with HAS,
pipelined on one session over loopback.

Prints commands per second, the whole run's wall time (connect to the last reply, so the
list load is in it), and the server's peak RSS (VmHWM) against the list file's size. The
rate is set beside two baselines from the same run:
- the same benchmark against --base-bin, an earlier build of the server (run_all.sh builds
  the one the figure is tracked against), in alternated rounds; the medians are compared;
- the in-process rate of the two HMACs every answered command pays, in the fastest way
  bench/hmac_bench measures them (its BM_TwoDigests variants) when --hmac-bench names it,
  else Python's hmac; the BM_DigestFloor figure is printed beside it. This machine's speed
  drifts by half within a minute, so the digests are measured right before and right
  after every server run, on the CPU the server runs on, and each run is set against the
  mean of its two measurements; the ratio reported is the median of the runs' ratios.

The server and the in-process digests are kept on the last CPU and this client on the others.

The command lines and the expected replies are computed before the clock starts, so the
figure is the server's; a sender thread streams the commands while the main thread reads
and compares the replies.
"""

import argparse
import hashlib
import hmac
import json
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from benchlib import BenchServer, Phone, mib, pipelined_has


def make_list(path, n, seed=1):
    rng = random.Random(seed)
    keys = []
    for i in range(n):
        size = rng.randrange(50_000, 12_000_000)
        mtime = 1_600_000_000 + rng.randrange(200_000_000)
        name = f"IMG_{20200101 + i % 3000:08d}_{rng.randrange(1_000_000):06d}.jpg"
        keys.append((str(size), str(mtime), name.encode().hex()))
    path.write_text("".join(f"{s} {m} {h}\n" for s, m, h in keys))
    return keys


def two_hmacs_ns(hmac_bench, cpu=None):
    """Nanoseconds for the two HMACs of one command: (fastest BM_TwoDigests variant, its
    name), and the BM_DigestFloor figure or None."""
    if hmac_bench and os.path.exists(hmac_bench):
        pin = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
        out = subprocess.run([hmac_bench, "--benchmark_filter=BM_TwoDigests|BM_DigestFloor",
                              "--benchmark_format=json", "--benchmark_min_time=0.2"],
                             capture_output=True, check=True, text=True,
                             preexec_fn=pin).stdout
        best, floor = None, None
        for b in json.loads(out)["benchmarks"]:
            ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            if b["name"].startswith("BM_DigestFloor"):
                floor = (ns, f"hmac_bench {b['name']}")
            elif best is None or ns < best[0]:
                best = (ns, f"hmac_bench {b['name']}")
        return best, floor
    key = os.urandom(32)
    n = 200_000
    t = time.perf_counter()
    for i in range(n):
        hmac.new(key, b"file|48213|2457812|1714397045|494d475f313233342e6a7067",
                 hashlib.sha256).hexdigest()
        hmac.new(key, b"have|48213", hashlib.sha256).hexdigest()
    return ((time.perf_counter() - t) / n * 1e9, "Python hmac"), None


def run_once(bin_path, list_text, keys, cpu):
    """One server, one session: (commands/s, wall seconds, peak RSS, list file bytes)."""
    srv = BenchServer(bin_path, cpu=cpu)
    list_file = srv.state / "bench.txt"
    list_file.write_text(list_text)
    list_size = list_file.stat().st_size
    srv.start()
    try:
        t_connect = time.perf_counter()
        p = Phone(srv.port, timeout=600).login("bench1", "benchkey")
        # The first command goes out at once: its answer waits for the list load.
        s, m, h = keys[0]
        req, first = p.has(s, m, h, req="1")
        t_first = time.perf_counter()
        if first != p.have_reply(req):
            raise SystemExit(f"first reply: {first}")
        seconds = pipelined_has(p, keys[1:], first_req=2)
        p.close()
        if seconds is None:
            raise SystemExit("replies differ from the expected HAVE lines")
        rss = srv.peak_rss()
    finally:
        srv.stop()
    return (len(keys) - 1) / seconds, (t_first - t_connect) + seconds, rss, list_size


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin")
    ap.add_argument("--base-bin", help="an earlier build to compare with, side by side")
    ap.add_argument("--keys", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--hmac-bench")
    a = ap.parse_args()

    list_path = Path(tempfile.mkdtemp(prefix="qn-has-list-")) / "bench.txt"
    keys = make_list(list_path, a.keys)
    list_text = list_path.read_text()
    shutil.rmtree(list_path.parent)

    # The server and its digest baseline on one CPU, this client on the others. Not the
    # first CPU, which does the system's housekeeping: the same runs gave lower ratios there.
    cpus = sorted(os.sched_getaffinity(0))
    server_cpu = cpus[-1] if len(cpus) > 1 else None
    if server_cpu is not None:
        os.sched_setaffinity(0, set(cpus) - {server_cpu})

    runs, base_runs, ceiling_ratios, floor_ratios = [], [], [], []
    source = None
    for r in range(a.rounds):
        # Alternated, the earlier build first in odd rounds, so drift hits both.
        order = [("new", a.bin), ("base", a.base_bin)] if r % 2 else \
            [("base", a.base_bin), ("new", a.bin)]
        for which, path in order:
            if which == "base" and not path:
                continue
            if which == "new":
                (before, source), floor_before = two_hmacs_ns(a.hmac_bench, server_cpu)
            res = run_once(path, list_text, keys, server_cpu)
            (runs if which == "new" else base_runs).append(res)
            line = f"  round {r + 1} {which}: {res[0]:,.0f} commands/s"
            if which == "new":
                (after, _), floor_after = two_hmacs_ns(a.hmac_bench, server_cpu)
                ns = (before + after) / 2
                ceiling_ratios.append(res[0] * ns / 1e9)
                line += (f" | two digests in-process {before:,.0f} ns before, {after:,.0f} ns "
                         f"after: ratio {ceiling_ratios[-1]:.2f}")
                if floor_before and floor_after:
                    floor_ratios.append(res[0] * (floor_before[0] + floor_after[0]) / 2 / 1e9)
            print(line, flush=True)

    cmds = statistics.median(x[0] for x in runs)
    wall = statistics.median(x[1] for x in runs)
    rss = max(x[2] for x in runs)
    list_size = runs[0][3]
    if base_runs:
        # Each round's two runs sit side by side, so their ratio sees the same machine.
        ratios = [n[0] / b[0] for n, b in zip(runs, base_runs)]
        base = statistics.median(x[0] for x in base_runs)
        print(f"HAS pipelined: {cmds:,.0f} commands/s over {a.keys:,} keys, median of "
              f"{len(runs)} | baseline earlier build ({a.base_bin}): median {base:,.0f} "
              f"commands/s | median of the rounds' ratios {statistics.median(ratios):.2f} "
              f"(min {min(ratios):.2f}, max {max(ratios):.2f}; target >= 3)", flush=True)
    print(f"HAS pipelined: {cmds:,.0f} commands/s (target >= 200,000) | baseline two HMACs per "
          f"command in-process, fastest way ({source}), measured around each run | median of "
          f"the runs' ratios {statistics.median(ceiling_ratios):.2f} (min "
          f"{min(ceiling_ratios):.2f}, max {max(ceiling_ratios):.2f}; target >= 0.5)",
          flush=True)
    if floor_ratios:
        print(f"  (against the floor of hmac_bench BM_DigestFloor/sha256_copy: median ratio "
              f"{statistics.median(floor_ratios):.2f})", flush=True)
    limit = 3 * list_size + 16 * 1024 * 1024
    print(f"HAS run wall time: {wall:.3f} s (connect, handshake, list load and all replies; "
          f"the client's own preparation of the lines excluded)")
    print(f"server peak RSS: {mib(rss):.1f} MiB | baseline list file: {mib(list_size):.1f} MiB | "
          f"ratio {rss / list_size:.2f} (target <= 3 x list + 16 MiB = {mib(limit):.1f} MiB: "
          f"{'met' if rss <= limit else 'MISSED'})", flush=True)


if __name__ == "__main__":
    main()
