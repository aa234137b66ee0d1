#!/usr/bin/python3
"""One phone with a received list of --keys entries (1,000,000: about 46 MB) opens
--sessions sessions one after another and keeps them all open.

For each session: the time from its connect to the first HAVE (the handshake, the list's
load or share, one HAS for a listed key). With every session open: the server's resident
memory (VmRSS) and its peak (VmHWM). Set beside --base-bin, an earlier build of the server,
in alternated rounds on the same list; the medians are compared.

With --flood N, one more session then saves N empty files under ever new times (a phone
re-offering one file), and the server's memory growth over that is printed for both.
"""

import argparse
import random
import shutil
import tempfile
import statistics
import time
from pathlib import Path

from benchlib import BenchServer, Phone, mib, report


def make_list(path, n, seed=1):
    rng = random.Random(seed)
    keys = []
    with open(path, "w") as f:
        for i in range(n):
            size = str(rng.randrange(50_000, 12_000_000))
            mtime = str(1_600_000_000 + rng.randrange(200_000_000))
            name = f"IMG_{i:07d}.jpg".encode().hex()
            keys.append((size, mtime, name))
            f.write(f"{size} {mtime} {name}\n")
    return keys


def status_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def one_round(bin_path, list_file, keys, sessions, flood):
    srv = BenchServer(bin_path)
    shutil.copy(list_file, srv.state / "bench.txt")
    srv.start()
    try:
        times, phones = [], []
        rng = random.Random(7)
        for _ in range(sessions):
            s, m, h = keys[rng.randrange(len(keys))]
            t0 = time.perf_counter()
            p = Phone(srv.port, timeout=600).login("bench1", "benchkey")
            req = p.next_req()
            p.send_line(f"HAS {req} {s} {m} {h} {p.sign(req, s, m, h)}")
            line = p.recv_line()
            times.append(time.perf_counter() - t0)
            if line != p.have_reply(req):
                raise RuntimeError(f"no HAVE: {line!r}")
            phones.append(p)
        rss = status_kib(srv.proc.pid, "VmRSS") * 1024
        hwm = status_kib(srv.proc.pid, "VmHWM") * 1024
        grown = None
        if flood:
            p = phones[0]
            before = status_kib(srv.proc.pid, "VmRSS") * 1024
            for i in range(flood):
                nhex = b"again.jpg".hex()
                p.upload(b"", nhex, str(1_000_000_000 + i))
            grown = status_kib(srv.proc.pid, "VmRSS") * 1024 - before
        for p in phones:
            p.close()
        return times, rss, hwm, grown
    finally:
        srv.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--keys", type=int, default=1_000_000)
    ap.add_argument("--sessions", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--flood", type=int, default=0)
    ap.add_argument("--bin", default=None)
    ap.add_argument("--base-bin", required=True)
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="qn-list-bench-"))
    try:
        list_file = work / "bench.txt"
        keys = make_list(list_file, args.keys)
        size = list_file.stat().st_size
        print(f"list: {args.keys:,} keys, {mib(size):.1f} MiB; {args.sessions} sessions of one phone",
              flush=True)
        res = {"this": [], "base": []}
        for r in range(args.rounds):
            order = ["base", "this"] if r % 2 == 0 else ["this", "base"]
            for who in order:
                out = one_round(args.bin if who == "this" else args.base_bin, list_file, keys,
                                args.sessions, args.flood)
                res[who].append(out)
                t, rss, hwm, grown = out
                g = f", flood grew RSS {mib(grown):.1f} MiB" if grown is not None else ""
                print(f"  round {r + 1} {who}: first {t[0] * 1000:.1f} ms, later median "
                      f"{statistics.median(t[1:]) * 1000:.1f} ms, max {max(t) * 1000:.1f} ms; "
                      f"RSS {mib(rss):.1f} MiB, peak {mib(hwm):.1f} MiB{g}", flush=True)

        def med(who, f):
            return statistics.median(f(x) for x in res[who])

        for label, f, unit, scale, target in [
            ("handshake to first HAVE, first session", lambda x: x[0][0], "ms", 1000, "at most 100 ms"),
            ("handshake to first HAVE, worst of all", lambda x: max(x[0]), "ms", 1000, "at most 100 ms"),
            (f"RSS with {args.sessions} sessions", lambda x: x[1], "MiB", 1 / (1024 * 1024),
             "at most 256 MiB"),
            (f"peak RSS with {args.sessions} sessions", lambda x: x[2], "MiB", 1 / (1024 * 1024),
             "at most 256 MiB"),
        ]:
            a, b = med("this", f) * scale, med("base", f) * scale
            report(label, a, unit, "earlier build", b, a / b, target)
        if args.flood:
            a, b = med("this", lambda x: x[3]), med("base", lambda x: x[3])
            print(f"RSS growth over {args.flood:,} saves of one file under new times: "
                  f"{mib(a):.1f} MiB | earlier build: {mib(b):.1f} MiB", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
