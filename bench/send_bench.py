#!/usr/bin/python3
"""quill_send end to end, each figure beside a baseline from the same run.

1. One --size file (default 1 GiB) sent by quill_send to the server, timed from the start of
   the process to its exit (handshake, HAS, FILE, the bytes, the server's flush, SAVED),
   against socat copying the same file over loopback into a file that is then fsynced
   (`socat -u FILE:src TCP:...` into `socat -u TCP-LISTEN:... CREATE:dst`), timed from the
   client's start to the end of the fsync; alternated rounds, the median ratio.
2. A tree of --files files (default 100,000) that the server already holds, re-offered by
   `quill_send --recursive`, timed from the start of the process to its exit (the walk, a
   stat of every file, the handshake, pipelined HAS and one output line per file), against
   the commands per second of has_bench's pipelined HAS, measured on the same server with
   the same keys; alternated rounds, the median ratio.

The files live below --dir (default $TMPDIR); about --size bytes twice at the peak.
"""

import argparse
import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

from benchlib import ROOT, BenchServer, free_port, mib, pipelined_has

DEFAULT_SEND = ROOT / "build" / "linux-release" / "quill_send"


def fsync_path(path):
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)


def socat_copy(src, workdir):
    port = free_port()
    dst = workdir / "socat.bin"
    listener = subprocess.Popen(["socat", "-b", "262144", "-u",
                                 f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", f"CREATE:{dst}"])
    deadline = time.monotonic() + 10
    while True:  # wait until it listens, without connecting to it
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                break
        if time.monotonic() > deadline:
            raise RuntimeError("socat does not listen")
        time.sleep(0.01)
    t0 = time.perf_counter()
    subprocess.run(["socat", "-b", "262144", "-u", f"FILE:{src}", f"TCP:127.0.0.1:{port}"], check=True)
    listener.wait()
    fsync_path(dst)
    elapsed = time.perf_counter() - t0
    dst.unlink()
    return elapsed


def run_sender(send_bin, port, key_file, *args):
    out = tempfile.TemporaryFile()
    t0 = time.perf_counter()
    rc = subprocess.run([str(send_bin), "--to", f"127.0.0.1:{port}", "--id", "bench1",
                         "--key-file", str(key_file), *map(str, args)],
                        stdout=out, stderr=subprocess.STDOUT).returncode
    elapsed = time.perf_counter() - t0
    out.seek(0)
    text = out.read().decode("utf-8", "replace")
    if rc != 0:
        raise SystemExit(f"quill_send exited with {rc}:\n{text[-2000:]}")
    return elapsed, text


def one_big_file(a, send_bin, key_file, workdir):
    src = workdir / "big.bin"
    block = os.urandom(16 << 20)
    with open(src, "wb") as f:
        for _ in range(a.size // len(block)):
            f.write(block)
        f.write(block[: a.size % len(block)])
    fsync_path(src)
    srv = BenchServer(a.bin, base=workdir)
    srv.start()
    rounds = []
    try:
        # Alternated rounds, each sent file removed again so the next round starts alike.
        for r in range(a.rounds):
            base = socat_copy(src, workdir)
            took, text = run_sender(send_bin, srv.port, key_file, src)
            if ": sent" not in text:
                raise SystemExit(f"not sent: {text}")
            for p in srv.received.rglob("big.bin"):
                p.unlink()
            (srv.state / "bench.txt").write_text("")
            os.utime(src, (1_600_000_000 + r + 1, 1_600_000_000 + r + 1))  # a new file key
            rounds.append((took, base))
    finally:
        srv.stop()
    src.unlink()
    rounds.sort(key=lambda r: r[1] / r[0])
    took, base = rounds[len(rounds) // 2]
    rate = mib(a.size) / took
    base_rate = mib(a.size) / base
    print(f"quill_send one {mib(a.size):,.0f} MiB file: {took:.2f} s = {rate:,.0f} MiB/s | "
          f"baseline socat over loopback into a file + fsync: {base:.2f} s = {base_rate:,.0f} MiB/s | "
          f"ratio {rate / base_rate:.2f}, median of {a.rounds} alternated rounds "
          f"({', '.join(f'{r[1] / r[0]:.2f}' for r in rounds)}) (target >= 0.85)", flush=True)


def make_tree(top, n):
    """n small files in folders of 1000; returns their file keys."""
    keys = []
    mtime = 1_600_000_000
    for i in range(n):
        d = top / f"DCIM_{i // 1000:04d}"
        if i % 1000 == 0:
            d.mkdir(parents=True)
        name = f"IMG_{i:06d}.jpg"
        p = d / name
        data = b"x" * (i % 97)
        p.write_bytes(data)
        os.utime(p, (mtime + i, mtime + i))
        keys.append((str(len(data)), str(mtime + i), name.encode().hex()))
    return keys


def has_commands_per_second(srv, keys):
    """has_bench's measurement: every key offered with HAS on one session, pipelined."""
    p = srv.login("bench")
    seconds = pipelined_has(p, keys)
    p.close()
    if seconds is None:
        raise SystemExit("HAS replies differ from the expected HAVE lines")
    return len(keys) / seconds


def re_offer_tree(a, send_bin, key_file, workdir):
    tree = workdir / "tree"
    t = time.perf_counter()
    keys = make_tree(tree, a.files)
    print(f"(made {a.files:,} files in {time.perf_counter() - t:.1f} s)", flush=True)
    srv = BenchServer(a.bin, base=workdir)
    (srv.state / "bench.txt").write_text("".join(f"{s} {m} {h}\n" for s, m, h in keys))
    srv.start()
    rounds = []
    try:
        # Alternated rounds on one server, so load from elsewhere hits both alike.
        for _ in range(a.rounds):
            took, text = run_sender(send_bin, srv.port, key_file, "--recursive", tree)
            if f"sent 0, already there {a.files}, failed 0" not in text:
                raise SystemExit(f"unexpected summary: {text[-500:]}")
            cmds = has_commands_per_second(srv, keys)
            rounds.append((a.files / took, cmds, took))
            print(f"  round: sender {took:.3f} s, has_bench {a.files / cmds:.3f} s", flush=True)
    finally:
        srv.stop()
    shutil.rmtree(tree)
    rounds.sort(key=lambda r: r[0] / r[1])
    files_per_s, cmds, took = rounds[len(rounds) // 2]
    print(f"quill_send re-offer of {a.files:,} sent files (walk, stat, HAS, output): {took:.2f} s = "
          f"{files_per_s:,.0f} files/s | baseline has_bench pipelined HAS on the same server: "
          f"{cmds:,.0f} commands/s | ratio {files_per_s / cmds:.2f}, median of {a.rounds} alternated "
          f"rounds ({', '.join(f'{r[0] / r[1]:.2f}' for r in rounds)}) (target >= 0.8)", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", help="quill_nest (default build/linux-release/quill_nest or $QN_BIN)")
    ap.add_argument("--send", default=os.environ.get("QN_SEND") or DEFAULT_SEND, help="quill_send")
    ap.add_argument("--dir", default=os.environ.get("BENCH_DIR") or tempfile.gettempdir())
    ap.add_argument("--size", type=int, default=1 << 30)
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=5, help="alternated rounds of each figure")
    ap.add_argument("--only", choices=["big", "tree"])
    a = ap.parse_args()
    send_bin = Path(a.send)
    if not send_bin.exists():
        raise SystemExit(f"{send_bin} not found: cmake --build --preset linux-release")
    workdir = Path(tempfile.mkdtemp(prefix="qn-send-bench-", dir=a.dir))
    try:
        key_file = workdir / "bench.key"
        key_file.write_text("benchkey\n")
        os.chmod(key_file, 0o600)
        if a.only in (None, "big"):
            one_big_file(a, send_bin, key_file, workdir)
        if a.only in (None, "tree"):
            re_offer_tree(a, send_bin, key_file, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
