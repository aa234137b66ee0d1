"""Shared parts of the benchmark drivers: a server on a private directory and port.

The phone client is the end-to-end tests' own (tests/e2e/phone.py), which shares no code
with the server.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from phone import Phone  # noqa: E402

DEFAULT_BIN = ROOT / "build" / "linux-release" / "quill_nest"
LOG_LINE = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  (.*?)\r?\n")


def binary(path=None):
    path = Path(path or os.environ.get("QN_BIN") or DEFAULT_BIN)
    if not path.exists():
        sys.exit(f"{path} not found: cmake --preset linux-release && "
                 "cmake --build --preset linux-release")
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class BenchServer:
    def __init__(self, bin_path=None, phones=(("bench", "bench1", "benchkey"),), folder=True,
                 base=None, cpu=None):
        self.bin = binary(bin_path)
        self.cpu = cpu  # a CPU to keep the server on, or None
        self.root = Path(tempfile.mkdtemp(prefix="qn-bench-", dir=base))
        self.received = self.root / "received"
        self.state = self.root / "state"
        self.state.mkdir()
        self.phones = list(phones)
        self.port = free_port()
        lines = ["listen_ip = 127.0.0.1", f"port = {self.port}"]
        if folder:
            lines.append(f"folder = {self.received}")
        for name, pid, key in self.phones:
            lines += [f"[phone {name}]", f"id = {pid}", f"key = {key}"]
        (self.root / "quill_nest.cfg").write_text("\n".join(lines) + "\n")
        self.proc = None

    def start(self):
        self.out = open(self.root / "stdout.txt", "wb")
        pin = (lambda: os.sched_setaffinity(0, {self.cpu})) if self.cpu is not None else None
        self.proc = subprocess.Popen([str(self.bin), "console", str(self.root / "quill_nest.cfg")],
                                     preexec_fn=pin,
                                     cwd=self.root, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not any(m.startswith(b"listening on") for m in self.messages()):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"quill_nest did not start: {self.messages()}")
            time.sleep(0.02)
        return self

    def messages(self):
        try:
            return LOG_LINE.findall((self.root / "quill_nest.log").read_bytes())
        except FileNotFoundError:
            return []

    def peak_rss(self):
        """VmHWM of the server process, in bytes."""
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
        return None

    def login(self, name="bench"):
        for n, pid, key in self.phones:
            if n == name:
                return Phone(self.port, timeout=600).login(pid, key)
        raise KeyError(name)

    def stop(self, keep=False):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(20)
        self.out.close()
        if not keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def mib(n):
    return n / (1024 * 1024)


def report(label, value, unit, baseline_label, baseline, ratio, target=None):
    """One figure beside its baseline, in the format run_all.sh prints."""
    tgt = f"  (target {target})" if target else ""
    print(f"{label}: {value:,.1f} {unit} | baseline {baseline_label}: {baseline:,.1f} {unit} | "
          f"ratio {ratio:.2f}{tgt}", flush=True)


def pipelined_has(p, keys, first_req=1):
    """Offers keys with HAS on phone p, every line in flight at once, and checks that each
    reply is its HAVE. Returns the seconds from the first byte sent to the last reply, or
    None when the replies differ."""
    lines, expected = [], []
    for i, (s, m, h) in enumerate(keys, first_req):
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
    return (t1 - t0) if bytes(got) == want else None
