#!/usr/bin/env python3
"""Sets this build's figures beside an earlier build's, measured in the same run.

For --rounds rounds, runs the small-files and the upload benchmark once with --bin and once
with --base-bin (the order swapped every round, so the machine's drift hits both), reads
each figure from their output and prints, per figure, the median of the rounds' ratios
(this build / the earlier one). The re-offer figure needs no driver: has_bench.py
--base-bin alternates the two builds itself. An earlier build: bench/base_binary.sh COMMIT.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
FIGURE = re.compile(r"^(?P<label>[^:|]+): (?P<value>[\d,]+(?:\.\d+)?) (?P<unit>files/s|MiB/s)")
MEDIAN = re.compile(r"on (?P<on>one session|\d+ sessions at once): median (?P<value>[\d,]+) files/s")


def figures(script, binary, extra):
    """The figures one run of script prints, by label."""
    out = subprocess.run([sys.executable, str(HERE / script), "--bin", binary, *extra],
                         check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        m = MEDIAN.search(line)
        if m:
            label = "small files" if m["on"] == "one session" else f"small files on {m['on']}"
            found[f"{label}, files/s"] = float(m["value"].replace(",", ""))
            continue
        m = FIGURE.match(line)
        if m and m["unit"] == "MiB/s":
            found[f"{m['label'].strip()}, MiB/s"] = float(m["value"].replace(",", ""))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin", default=str(HERE.parent / "build/linux-release/quill_nest"))
    ap.add_argument("--base-bin", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dir", default=os.environ.get("TMPDIR", "/tmp"))
    ap.add_argument("--files", type=int, default=1000, help="small files per round and session")
    ap.add_argument("--sessions", type=int, default=1, help="phones uploading small files at once")
    ap.add_argument("--size", type=int, default=256 << 20, help="bytes of the single upload")
    ap.add_argument("--streams", type=int, default=8)
    ap.add_argument("--stream-size", type=int, default=64 << 20)
    ap.add_argument("--only", choices=("small", "upload"), help="run one of the two benchmarks")
    a = ap.parse_args()
    runs = [
        ("small_files_bench.py", ["--dir", a.dir, "--files", str(a.files), "--sessions",
                                  str(a.sessions), "--rounds", "1"]),
        ("upload_bench.py", ["--dir", a.dir, "--size", str(a.size), "--streams", str(a.streams),
                             "--stream-size", str(a.stream_size)]),
    ]
    if a.only:
        runs = [runs[0] if a.only == "small" else runs[1]]
    ratios, new_vals, base_vals = {}, {}, {}
    for r in range(a.rounds):
        for script, extra in runs:
            order = [("new", a.bin), ("base", a.base_bin)]
            if r % 2:
                order.reverse()
            got = {which: figures(script, binary, extra) for which, binary in order}
            for label, value in got["new"].items():
                base = got["base"].get(label)
                if not base:
                    continue
                ratios.setdefault(label, []).append(value / base)
                new_vals.setdefault(label, []).append(value)
                base_vals.setdefault(label, []).append(base)
                print(f"  round {r + 1}: {label}: {value:,.1f} | earlier build {base:,.1f} | "
                      f"ratio {value / base:.2f}", flush=True)
    for label, rs in ratios.items():
        print(f"{label}: median {statistics.median(new_vals[label]):,.1f} | earlier build "
              f"({a.base_bin}) median {statistics.median(base_vals[label]):,.1f} | median of the "
              f"rounds' ratios {statistics.median(rs):.2f} (min {min(rs):.2f}, max {max(rs):.2f}; "
              f"{len(rs)} rounds)", flush=True)


if __name__ == "__main__":
    main()
