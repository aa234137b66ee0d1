#!/usr/bin/python3
"""A phone whose received list holds --keys entries re-offers all of them with HAS,
pipelined on one session over loopback.

Prints commands per second, the whole run's wall time (connect to the last reply, so the
list load is in it), and the server's peak RSS (VmHWM) against the list file's size,
beside the in-process cost of the two HMACs every answered command pays: bench/hmac_bench
(Google Benchmark over qn::hmac_hex) when --hmac-bench names it, else Python's hmac.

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
import subprocess
import threading
import time

from benchlib import BenchServer, Phone, mib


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


def two_hmacs_ns(hmac_bench):
    """Nanoseconds for the two HMACs of one command, and where the figure comes from."""
    if hmac_bench and os.path.exists(hmac_bench):
        out = subprocess.run([hmac_bench, "--benchmark_filter=BM_TwoHmacsPerCommand",
                              "--benchmark_format=json", "--benchmark_min_time=0.5"],
                             capture_output=True, check=True, text=True).stdout
        b = json.loads(out)["benchmarks"][0]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        return b["real_time"] * scale, "hmac_bench (qn::hmac_hex)"
    key = os.urandom(32)
    n = 200_000
    t = time.perf_counter()
    for i in range(n):
        hmac.new(key, b"file|48213|2457812|1714397045|494d475f313233342e6a7067",
                 hashlib.sha256).hexdigest()
        hmac.new(key, b"have|48213", hashlib.sha256).hexdigest()
    return (time.perf_counter() - t) / n * 1e9, "Python hmac"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin")
    ap.add_argument("--keys", type=int, default=100_000)
    ap.add_argument("--hmac-bench")
    a = ap.parse_args()

    srv = BenchServer(a.bin)
    list_file = srv.state / "bench.txt"
    keys = make_list(list_file, a.keys)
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
        lines, expected = [], []
        for i, (s, m, h) in enumerate(keys[1:], 2):
            req = str(i)
            lines.append(f"HAS {req} {s} {m} {h} {p.sign(req, s, m, h)}\n")
            expected.append(p.have_reply(req) + "\n")
        payload = "".join(lines).encode()
        want = "".join(expected).encode()

        sender = threading.Thread(target=p.sock.sendall, args=(payload,))
        t0 = time.perf_counter()
        sender.start()
        got = bytearray()
        while len(got) < len(want):
            chunk = p.sock.recv(1 << 20)
            if not chunk:
                break
            got += chunk
        t1 = time.perf_counter()
        sender.join()
        p.close()
        if bytes(got) != want:
            raise SystemExit(f"replies differ from the expected HAVE lines ({len(got)} bytes)")
        rss = srv.peak_rss()
    finally:
        srv.stop()

    cmds = (a.keys - 1) / (t1 - t0)
    wall = (t_first - t_connect) + (t1 - t0)
    ns, source = two_hmacs_ns(a.hmac_bench)
    ceiling = 1e9 / ns
    print(f"HAS pipelined: {cmds:,.0f} commands/s over {a.keys:,} keys (target >= 200,000) | "
          f"baseline two HMACs per command in-process ({source}): {ns:,.0f} ns = "
          f"{ceiling:,.0f} commands/s | ratio {cmds / ceiling:.2f}", flush=True)
    limit = 3 * list_size + 16 * 1024 * 1024
    print(f"HAS run wall time: {wall:.3f} s (connect, handshake, list load and all replies; "
          f"the client's own preparation of the lines excluded)")
    print(f"server peak RSS: {mib(rss):.1f} MiB | baseline list file: {mib(list_size):.1f} MiB | "
          f"ratio {rss / list_size:.2f} (target <= 3 x list + 16 MiB = {mib(limit):.1f} MiB: "
          f"{'met' if rss <= limit else 'MISSED'})", flush=True)


if __name__ == "__main__":
    main()
