#!/usr/bin/python3
"""quill_send -j 16 with another phone beside it, against quill_send -j 16 alone.

Each round starts a fresh server and sends a tree of --files files of --size bytes with
`quill_send --jobs 16 --recursive`, timed from the start of the process to its exit. In the
rounds beside, another paired phone (from 127.0.0.2) meanwhile connects, saves a small file
and goes, again and again (every --gap seconds), as a phone that wants in while the first
holds the sessions. Alone and beside alternate, --rounds of each; the figure is the median
time alone over the median time beside (at least 0.90 is the aim), and the other phone's
times from its first connect to SAVED (retries included).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from benchlib import ROOT, BenchServer, report
from phone import Phone

DEFAULT_SEND = ROOT / "build" / "linux-release" / "quill_send"
PHONES = (("bench", "bench1", "benchkey"), ("other", "other1", "otherkey"))


def make_tree(root, files, size):
    block = os.urandom(size)
    for i in range(files):
        d = root / f"DCIM/{100 + i // 100}CAMERA"
        d.mkdir(parents=True, exist_ok=True)
        (d / f"IMG_{i:05d}.jpg").write_bytes(i.to_bytes(4, "big") + block[4:])


def other_phone(port, stop, gap, took):
    """Saves one small file after another until stop; the seconds each took."""
    n = 0
    while not stop.is_set():
        first = time.monotonic()
        while not stop.is_set():
            try:
                with Phone(port, timeout=10.0, source="127.0.0.2") as p:
                    p.login("other1", "otherkey")
                    p.upload_saved(os.urandom(3000), f"other_{n}.jpg", 1700000000 + n)
                took.append(time.monotonic() - first)
                break
            except (OSError, AssertionError):
                time.sleep(0.05)
        n += 1
        stop.wait(gap)


def one_round(a, send_bin, key_file, tree, beside):
    with BenchServer(a.bin, phones=PHONES, base=a.dir) as srv:
        stop = threading.Event()
        took = []
        helper = threading.Thread(target=other_phone, args=(srv.port, stop, a.gap, took))
        if beside:
            helper.start()
            time.sleep(0.2)
        t0 = time.perf_counter()
        done = subprocess.run([str(send_bin), "--to", f"127.0.0.1:{srv.port}", "--id", "bench1",
                               "--key-file", str(key_file), "--jobs", "16", "--quiet",
                               "--recursive", str(tree)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        elapsed = time.perf_counter() - t0
        stop.set()
        if beside:
            helper.join()
        if done.returncode != 0:
            raise SystemExit(f"quill_send exited with {done.returncode}:\n{done.stdout[-2000:]}")
        saved = sum(1 for f in (srv.received / "bench").rglob("*.jpg"))
        if saved != a.files:
            raise SystemExit(f"{saved} of {a.files} files saved")
        return elapsed, took


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", help="quill_nest (default build/linux-release/quill_nest or $QN_BIN)")
    ap.add_argument("--send", default=os.environ.get("QN_SEND") or DEFAULT_SEND, help="quill_send")
    ap.add_argument("--dir", default=os.environ.get("BENCH_DIR") or tempfile.gettempdir())
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--size", type=int, default=256 * 1024)
    ap.add_argument("--rounds", type=int, default=5, help="alternated rounds of each")
    ap.add_argument("--gap", type=float, default=0.2, help="seconds between the other's saves")
    a = ap.parse_args()
    send_bin = Path(a.send)
    if not send_bin.exists():
        raise SystemExit(f"{send_bin} not found: cmake --build --preset linux-release")
    work = Path(tempfile.mkdtemp(prefix="qn-shares-", dir=a.dir))
    try:
        tree = work / "phone"
        make_tree(tree, a.files, a.size)
        key_file = work / "key"
        key_file.write_text("benchkey\n")
        alone, beside, others = [], [], []
        for r in range(a.rounds):
            # The order swaps every round, so a drift of the machine's speed hits both.
            for with_other in ((False, True) if r % 2 == 0 else (True, False)):
                elapsed, took = one_round(a, send_bin, key_file, tree, with_other)
                (beside if with_other else alone).append(elapsed)
                others += took
                print(f"  round {r + 1}: {'beside' if with_other else 'alone '} {elapsed:.3f} s"
                      + (f", the other phone saved {len(took)} files" if with_other else ""),
                      flush=True)
        mb = a.files * a.size / 1e6
        t_alone, t_beside = statistics.median(alone), statistics.median(beside)
        report(f"quill_send -j 16, {a.files} files of {a.size // 1024} KiB, beside another phone",
               mb / t_beside, "MB/s", "alone", mb / t_alone, t_alone / t_beside, "0.90")
        if others:
            print(f"the other phone, connect to SAVED: median {statistics.median(others):.3f} s, "
                  f"max {max(others):.3f} s, {len(others)} saves", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
