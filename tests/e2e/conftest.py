"""Starts the real quill_nest binary in console mode on a private directory and port.

Environment (set by CTest): QN_BIN, the built binary; QN_WINE, empty for linux or the
script that runs an .exe under Wine; QN_BUILD_KIND, linux or windows.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from phone import Phone, probe

QN_BIN = os.environ.get("QN_BIN", "")
QN_WINE = os.environ.get("QN_WINE", "")
KIND = os.environ.get("QN_BUILD_KIND") or ("windows" if QN_WINE else "linux")
WINDOWS = KIND == "windows"
TMP_BASE = os.environ.get("QN_E2E_TMP", tempfile.gettempdir())

# Generous: Wine on two busy cores can be slow to start a process.
START_TIMEOUT = 60.0
WAIT_TIMEOUT = 30.0

# What Wine itself writes into a program's standard error, never the program: its debug
# channels ("0024:err:systray:initialize_systray Could not create tray window"), its
# loader's "wine: ..." lines, and the words of a desktop that did not start, in whatever
# form a Wine version puts them.
_WINE_LINE = re.compile(r"^(?:[0-9a-f]{4,8}:(?:err|warn|fixme|trace):|wine: |wine client error)")
_WINE_TEXTS = ("explorer process failed to start", "Could not create tray window")


def is_wine_noise(line):
    """Whether Wine, not the program under test, wrote this line of standard error."""
    return bool(QN_WINE) and (bool(_WINE_LINE.match(line)) or
                              any(t in line for t in _WINE_TEXTS))


def without_wine_noise(text):
    """A program's standard error without Wine's own lines; as it is on linux."""
    if not QN_WINE:
        return text
    return "\n".join(l for l in text.split("\n") if not is_wine_noise(l.rstrip("\r")))


LOG_LINE = re.compile(rb"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)  (.*?)\r\n", re.S)

_running = []  # servers alive right now; a failing test keeps their directories


def pytest_configure(config):
    config.addinivalue_line("markers", "attack: a timed attack beside which a phone is measured")


def pytest_collection_modifyitems(config, items):
    if not QN_BIN:
        skip = pytest.mark.skip(reason="QN_BIN is not set (run through ctest)")
        for item in items:
            # A file that never starts the server says so with NEEDS_QN_BIN = False.
            if getattr(getattr(item, "module", None), "NEEDS_QN_BIN", True):
                item.add_marker(skip)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    if rep.failed:
        for s in _running:
            s.keep = True
        if _running:
            rep.sections.append(("quill_nest directories kept",
                                 "\n".join(str(s.root) for s in _running)))


def host_path(path):
    """A path as the server spells it: Z:\\... under Wine, unchanged on linux."""
    path = str(path)
    return "Z:" + path.replace("/", "\\") if WINDOWS else path


def host_join(*parts):
    return ("\\" if WINDOWS else "/").join(str(p) for p in parts)


def os_error(win_code, errno_code):
    """The platform error suffix of a log line."""
    return f"(Windows error {win_code})" if WINDOWS else f"(errno {errno_code})"


class _PortAllocator:
    """Hands out each port once per test process, from blocks no other process uses.

    Ports are not picked by binding port 0: the kernel may hand the same ephemeral port to
    two callers that each closed it again, so a server restarted on a new port could land on
    the status port a test (or its own first start) was given but not yet bound, in this
    process or another. Instead each pytest process takes a block of ports below the
    ephemeral range by holding an exclusive lock on the block's file for as long as it runs
    (the lock goes with the process, so a crash leaves nothing stale), and counts through it,
    taking another block when it runs out. Every ctest run, build and developer on the
    machine shares the one set of lock files, so no two of them hold the same block."""

    FIRST = 20000
    BLOCK = 128
    BLOCKS = (32768 - FIRST) // BLOCK  # below the kernel's ephemeral ports

    def __init__(self):
        self._locks = []  # the open lock files of the blocks held
        self._next = 0
        self._end = 0

    def _take_block(self):
        import fcntl
        folder = Path(tempfile.gettempdir()) / "quill_nest-e2e-ports"
        folder.mkdir(exist_ok=True)
        start = os.getpid() % self.BLOCKS  # processes started together try different blocks
        for i in range(self.BLOCKS):
            block = (start + i) % self.BLOCKS
            f = open(folder / f"{block}.lock", "a")
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                f.close()
                continue
            self._locks.append(f)
            self._next = self.FIRST + block * self.BLOCK
            self._end = self._next + self.BLOCK
            return
        raise RuntimeError("every block of test ports is held")

    def take(self):
        """A port no earlier call gave out, free for TCP on 127.0.0.1 and UDP on all
        addresses (a port some other program holds is passed over)."""
        for _ in range(4 * self.BLOCK):
            if self._next >= self._end:
                self._take_block()
            port = self._next
            self._next += 1
            if _is_free(port):
                return port
        raise RuntimeError("no free port")


def _is_free(port):
    with socket.socket() as t, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        try:
            t.bind(("127.0.0.1", port))
            u.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


_ports = _PortAllocator()


def free_port():
    """A port free for TCP on 127.0.0.1 and for UDP on all addresses, never given out before
    in this test run (see _PortAllocator)."""
    return _ports.take()


def make_cfg(port, *, listen_ip="127.0.0.1", folder=None, split_month=None, phones=(),
             extra=""):
    """Configuration text. phones: (name, id, key) with None for a missing line."""
    out = []
    if listen_ip is not None:
        out.append(f"listen_ip = {listen_ip}")
    out.append(f"port = {port}")
    if folder is not None:
        out.append(f"folder = {folder}")
    if split_month is not None:
        out.append(f"split_month = {split_month}")
    out.append(extra)
    for name, pid, key in phones:
        out.append(f"[phone {name}]")
        if pid is not None:
            out.append(f"id = {pid}")
        if key is not None:
            out.append(f"key = {key}")
    return "\n".join(out) + "\n"


class Server:
    """One quill_nest process in console mode with its own data directory."""

    def __init__(self, *, phones=(), folder=True, split_month=None, extra="", env=None,
                 own_binary=False, listen_ip="127.0.0.1"):
        self.root = Path(tempfile.mkdtemp(prefix="qn-e2e-", dir=TMP_BASE))
        self.keep = False
        self.phones = list(phones)
        self.received = self.root / "received"
        self.folder = host_path(self.received) if folder else None
        self.split_month = split_month
        self.extra = extra
        self.listen_ip = listen_ip
        self.cfg_path = self.root / "quill_nest.cfg"
        self.log_path = self.root / "quill_nest.log"
        self.state = self.root / "state"
        self.env = dict(os.environ, **(env or {}))
        self.env.pop("NOTIFY_SOCKET", None)
        self.binary = Path(QN_BIN)
        if own_binary:
            # The program directory is the executable's folder: sendling.apk goes beside it.
            bindir = self.root / "bin"
            bindir.mkdir()
            self.binary = Path(shutil.copy2(QN_BIN, bindir / Path(QN_BIN).name))
        self.proc = None
        self.port = None
        self._stdout = None

    # -- configuration ----------------------------------------------------------------

    def cfg_text(self, **over):
        args = dict(listen_ip=self.listen_ip, folder=self.folder, split_month=self.split_month,
                    phones=self.phones, extra=self.extra)
        args.update(over)
        port = args.pop("port", self.port)
        return make_cfg(port, **args)

    def write_cfg(self, text=None, **over):
        tmp = self.cfg_path.with_suffix(".new")
        tmp.write_text(self.cfg_text(**over) if text is None else text, encoding="utf-8")
        os.replace(tmp, self.cfg_path)

    # -- process ----------------------------------------------------------------------

    def command(self, *args):
        cmd = [str(self.binary), *args]
        return [QN_WINE, *cmd] if QN_WINE else cmd

    def launch(self):
        self._stdout = open(self.root / "stdout.txt", "ab")
        self.proc = subprocess.Popen(
            self.command("console", host_path(self.cfg_path)), cwd=self.root,
            stdin=subprocess.DEVNULL, stdout=self._stdout, stderr=subprocess.STDOUT,
            env=self.env)
        _running.append(self)

    def start(self):
        """Writes the configuration on a free port, starts and waits for the listening line.

        When another program took the port meanwhile, retries on another one."""
        for _ in range(5):
            self.port = free_port()
            self.write_cfg()
            mark = len(self.messages())
            self.launch()
            msg = self.wait_log(lambda m: m.startswith(("listening on", "cannot listen on")),
                                after=mark, timeout=START_TIMEOUT)
            if msg.startswith("listening on"):
                self.wait_status_page()
                return self
            self.stop()
        raise RuntimeError("quill_nest found no free port")

    def wait_status_page(self, timeout=20.0):
        """The page's port is bound just after the listening line: with a status port set,
        waits until it takes a connection."""
        port = getattr(self, "status_port", None)
        if not port:
            return
        deadline = time.monotonic() + timeout
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=2).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    return
                time.sleep(0.05)

    def stop(self):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            # Under Wine the wine64 process is the Windows process itself.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(20)
        rc = self.proc.returncode
        self.proc = None
        self._stdout.close()
        if self in _running:
            _running.remove(self)
        return rc

    def cleanup(self):
        self.stop()
        # A sanitizer build reports on the server's output; an error there fails the run.
        out = self.stdout_text()
        if any(k in out for k in ("Sanitizer", "runtime error:")):
            self.keep = True
            raise AssertionError(f"sanitizer report from quill_nest in {self.root}:\n{out}")
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def stdout_text(self):
        try:
            raw = (self.root / "stdout.txt").read_bytes()
        except FileNotFoundError:
            return ""
        return raw.decode("utf-8", "replace").replace("\r\n", "\n")

    # -- log --------------------------------------------------------------------------

    def log_bytes(self):
        try:
            return self.log_path.read_bytes()
        except FileNotFoundError:
            return b""

    def messages(self):
        """The log's messages, without time stamps, of complete lines only."""
        return [m.decode("utf-8", "replace") for _, m in LOG_LINE.findall(self.log_bytes())]

    def mark(self):
        """The log's length, once every session that logged its connection has logged its
        end (or a second has passed): a session an earlier test closed from the phone's side
        may end a moment later, and its line then must not follow the mark."""
        deadline = time.monotonic() + 1.0
        while True:
            messages = self.messages()
            opened = sum(1 for m in messages if " connected from " in m)
            ended = sum(1 for m in messages if m.endswith(": session ended"))
            if opened <= ended or time.monotonic() > deadline:
                return len(messages)
            time.sleep(0.01)

    def since(self, mark):
        return self.messages()[mark:]

    def wait_log(self, want, after=0, count=1, timeout=WAIT_TIMEOUT):
        """Waits for count messages after index `after` that equal want (a text) or satisfy
        it (a predicate); returns the last of them."""
        test = want if callable(want) else (lambda m: m == want)
        deadline = time.monotonic() + timeout
        while True:
            hits = [m for m in self.messages()[after:] if test(m)]
            if len(hits) >= count:
                return hits[count - 1]
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError(f"quill_nest exited with {self.proc.returncode} while "
                                     f"waiting for {want!r}; log: {self.messages()[after:]}")
            if time.monotonic() > deadline:
                raise AssertionError(f"no log line {want!r} within {timeout} s; "
                                     f"log: {self.messages()[after:]}")
            time.sleep(0.02)

    # -- helpers ----------------------------------------------------------------------

    def phone(self, **kw):
        return Phone(self.port, **kw)

    def login(self, name, timeout=30.0):
        """A logged-in Phone for the configured phone section name; timeout: how long it
        waits for each reply."""
        for n, pid, key in self.phones:
            if n == name:
                return Phone(self.port, timeout=timeout).login(pid, key)
        raise KeyError(name)

    def list_path(self, name):
        return self.state / f"{name}.txt"

    def phone_dir(self, name):
        return self.received / name

    def partial_dir(self, name):
        return self.received / name / ".partial"

    def host_file(self, name, *rest):
        """A stored file's path as the server writes it in its log lines."""
        return host_join(self.folder, name, *rest)

    def discover(self, port=None):
        return probe(self.port if port is None else port)[0]


def _factory():
    made = []

    def make(start=True, **kw):
        s = Server(**kw)
        made.append(s)
        return s.start() if start else s

    def cleanup():
        errors = []
        for s in made:
            try:
                s.cleanup()
            except AssertionError as e:
                errors.append(str(e))
        assert not errors, "\n".join(errors)

    return make, cleanup


@pytest.fixture
def server_factory():
    """Makes servers that live for one test."""
    make, cleanup = _factory()
    yield make
    cleanup()


@pytest.fixture(scope="module")
def module_server_factory():
    """Makes servers shared by the tests of one module."""
    make, cleanup = _factory()
    yield make
    cleanup()
