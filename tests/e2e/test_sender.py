"""quill_send end to end: against the real server, and against a fake PC written here from
the protocol, which checks that the sender believes nothing it cannot verify."""

import hashlib
import hmac
import os
import json
import random
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import QN_WINE, TMP_BASE, WINDOWS, host_path, free_port, without_wine_noise
from phone import ERR_CANNOT_WRITE, NO_KEY, Connection

QN_SEND = os.environ.get("QN_SEND", "")
PHONE = ("Laptop", "laptop1", "laptop-key-not-secret")
RUN_TIMEOUT = 300

pytestmark = pytest.mark.skipif(not QN_SEND, reason="QN_SEND is not set (run through ctest)")


def for_people(n):
    """A size as the README gives them: bytes below 1 KiB, else binary units with three
    significant digits ("824 MiB", "3.00 GiB")."""
    if n < 1024:
        return f"{n} B"
    v, units = n / 1024, ["KiB", "MiB", "GiB", "TiB", "PiB"]
    unit = 0
    while v >= 1023.95 and unit < len(units) - 1:
        v /= 1024
        unit += 1
    digits = 2 if v < 9.995 else 1 if v < 99.95 else 0
    return f"{v:.{digits}f} {units[unit]}"


class Sender:
    """Runs quill_send with a private key file; paths are given as the sender's OS spells them."""

    def __init__(self, root):
        self.root = Path(root)
        self.key_file = self.root / "phone.key"
        self.write_key(PHONE[2])
        self.runs = 0

    def write_key(self, key, mode=0o600):
        self.key_file.write_text(key + "\n")
        os.chmod(self.key_file, mode)

    def command(self, *args):
        cmd = [QN_SEND, *[str(a) for a in args]]
        return [QN_WINE, *cmd] if QN_WINE else cmd

    def popen(self, *args, stdin=subprocess.DEVNULL):
        self.runs += 1
        out = open(self.root / f"out{self.runs}.txt", "wb")
        err = open(self.root / f"err{self.runs}.txt", "wb")
        proc = subprocess.Popen(self.command(*args), cwd=self.root, stdin=stdin, stdout=out,
                                stderr=err)
        out.close()
        err.close()
        proc.outputs = (self.root / f"out{self.runs}.txt", self.root / f"err{self.runs}.txt")
        return proc

    def run(self, *args, stdin_text=None):
        proc = self.popen(*args, stdin=subprocess.PIPE if stdin_text is not None else subprocess.DEVNULL)
        if stdin_text is not None:
            proc.stdin.write(stdin_text.encode())
            proc.stdin.close()
        rc = proc.wait(RUN_TIMEOUT)
        return rc, *self.texts(proc)

    @staticmethod
    def texts(proc):
        # Standard error as quill_send wrote it: under Wine, Wine's own lines are passed over.
        out, err = (p.read_bytes().decode("utf-8", "replace").replace("\r\n", "\n")
                    for p in proc.outputs)
        return out, without_wine_noise(err)

    def to(self, port, *args, key_file=None):
        return self.run("--to", f"127.0.0.1:{port}", "--id", PHONE[1], "--key-file",
                        host_path(key_file or self.key_file), *args)


@pytest.fixture
def sender():
    root = tempfile.mkdtemp(prefix="qn-send-", dir=TMP_BASE)
    yield Sender(root)
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def srv(server_factory):
    return server_factory(phones=[PHONE])


def lines_of(out):
    return [l for l in out.split("\n") if l]


def make_album(base):
    """50 files from 0 B to 4 MiB, one with a non-ASCII name, one with spaces, some in a sub-folder."""
    rng = random.Random(11)
    sizes = [0, 1, 100, 4095, 65536, 262143, 262144, 262145, 1 << 20, 4 << 20]
    sizes += [rng.randrange(0, 300_000) for _ in range(40)]
    files = {}
    for i, size in enumerate(sizes):
        if i == 3:
            name = "Grüße ✓ 📷.jpg"
        elif i == 4:
            name = "holiday at the sea.jpg"
        else:
            name = f"IMG_{i:04d}.jpg"
        where = base / ("sub" if i % 3 == 0 else "") / name
        where.parent.mkdir(parents=True, exist_ok=True)
        where.write_bytes(rng.randbytes(size))
        os.utime(where, (1714397045 + i, 1714397045 + i))
        files[name] = where
    return files


def test_album_is_sent_once_then_only_asked_about(srv, sender):
    album = sender.root / "album"
    files = make_album(album)
    mark = srv.mark()
    rc, out, err = sender.to(srv.port, "--recursive", "--jobs", "4", host_path(album))
    assert rc == 0, (out, err)
    sent = [l for l in lines_of(out) if l.endswith(": sent")]
    assert len(sent) == 50, out
    assert lines_of(out)[-1].startswith("sent 50, already there 0, failed 0; "), out
    for name, src in files.items():
        stored = srv.phone_dir(PHONE[0]) / name
        assert stored.read_bytes() == src.read_bytes(), name
        assert int(stored.stat().st_mtime) == int(src.stat().st_mtime), name
    saved = [m for m in srv.since(mark) if m.startswith(f"{PHONE[0]}: saved ")]
    assert len(saved) == 50

    mark = srv.mark()
    rc, out, err = sender.to(srv.port, "--recursive", host_path(album))
    assert rc == 0, (out, err)
    assert sum(l.endswith(": already there") for l in lines_of(out)) == 50, out
    assert lines_of(out)[-1].startswith("sent 0, already there 50, failed 0; 0 B in "), out
    # One session, no upload: nothing but the connection and its end in the log, no
    # partial file.
    srv.wait_log(f"{PHONE[0]}: session ended", after=mark)
    assert srv.since(mark) == [f"{PHONE[0]} connected from 127.0.0.1",
                               f"{PHONE[0]}: session ended"]
    assert list(srv.partial_dir(PHONE[0]).iterdir()) == []


def test_dry_run_only_asks(srv, sender):
    (sender.root / "a.jpg").write_bytes(b"a" * 1000)
    (sender.root / "b.jpg").write_bytes(b"")
    rc, out, err = sender.to(srv.port, "--dry-run", host_path(sender.root / "a.jpg"),
                             host_path(sender.root / "b.jpg"))
    assert rc == 0, (out, err)
    assert [l.rsplit(": ", 1)[1] for l in lines_of(out)[:-1]] == ["would send", "would send"]
    assert lines_of(out)[-1] == "would send 2, already there 0, failed 0; 1000 B to send"
    assert not srv.phone_dir(PHONE[0]).exists(), "a dry run makes no folder and sends no file"


def test_wrong_key_shows_the_pcs_refusal(srv, sender):
    sender.write_key("not-the-key")
    (sender.root / "a.jpg").write_bytes(b"a")
    rc, out, err = sender.to(srv.port, host_path(sender.root / "a.jpg"))
    assert rc == 3, (out, err)
    # In the PC's words, without the protocol's NO.
    assert f"the PC refused this phone: {NO_KEY[len('NO '):]}\n" in err
    assert not srv.phone_dir(PHONE[0]).exists()
    # The file the PC never answered for is counted, in the summary's own words.
    assert lines_of(out)[-1].startswith("sent 0, already there 0, refused 1, failed 0; "), out


def test_key_from_standard_input_and_a_warning_for_a_shared_key_file(srv, sender):
    photo = sender.root / "a.jpg"
    photo.write_bytes(b"from stdin")
    rc, out, err = sender.run("--to", f"127.0.0.1:{srv.port}", "--id", PHONE[1], "--key-file", "-",
                              host_path(photo), stdin_text=PHONE[2] + "\r\n")
    assert rc == 0, (out, err)
    assert "warning" not in err
    assert (srv.phone_dir(PHONE[0]) / "a.jpg").read_bytes() == b"from stdin"

    sender.write_key(PHONE[2], mode=0o644)
    rc, out, err = sender.to(srv.port, host_path(photo))
    assert rc == 0, (out, err)
    assert "other users of this computer can read the key file" in err
    assert lines_of(out)[0] == f"{host_path(photo)}: already there"


def test_usage_errors_exit_2(sender):
    for args in ([], ["--to", "127.0.0.1", "--id", "x", "a.jpg"],
                 ["--to", "127.0.0.1", "--id", "x", "--key-file", host_path(sender.root / "none"), "a"],
                 ["--to", "127.0.0.1", "--id", "x", "--key-file", "k", "-j", "99", "a"],
                 ["--bogus"]):
        rc, out, err = sender.run(*args)
        assert rc == 2, (args, out, err)
        assert err.startswith("quill_send: "), err
        # One line, never the whole usage text.
        assert err.count("\n") == 1 and "usage:" not in err and out == "", (args, out, err)
        if "none" not in str(args):  # a key file that is not there is no mistake of syntax
            assert "--help" in err, err
    # A key file that is not there is named with the system's words, not only a number.
    rc, out, err = sender.run("--to", "127.0.0.1", "--id", "x", "--key-file",
                              host_path(sender.root / "none"), "a")
    assert re.search(r"cannot read the key file .*none: [A-Za-z][^(]* \((errno|Windows error) 2\)\n$",
                     err), err
    if not WINDOWS:
        assert "No such file or directory (errno 2)" in err, err


def test_help_and_version_exit_0(sender):
    for flag in ("--help", "-h"):
        rc, out, err = sender.run(flag)
        assert rc == 0 and err == "", (flag, out, err)
        assert out.startswith("usage: quill_send "), out
        for option in ("--to", "--discover", "-r, --recursive", "-n, --dry-run", "-j, --jobs",
                       "-q, --quiet", "--json", "--timeout", "--connect-timeout", "--version"):
            assert f"  {option}" in out, (option, out)
    rc, out, err = sender.run("--version")
    assert rc == 0 and err == "", (out, err)
    assert re.fullmatch(r"quill_send \d+\.\d+\.\d+\S*\n", out), out


def test_discover_on_loopback(srv, sender):
    photo = sender.root / "found.jpg"
    photo.write_bytes(b"found by the probe")
    rc, out, err = sender.run("--discover=127.0.0.1", "--port", srv.port, "--id", PHONE[1],
                              "--key-file", host_path(sender.key_file), host_path(photo))
    assert rc == 0, (out, err)
    assert (srv.phone_dir(PHONE[0]) / "found.jpg").read_bytes() == b"found by the probe"


def test_discover_with_nobody_answering_names_the_firewall(sender):
    (sender.root / "a.jpg").write_bytes(b"a")
    rc, out, err = sender.run("--discover=127.0.0.1", "--port", free_port(), "--id", PHONE[1],
                              "--key-file", host_path(sender.key_file), host_path(sender.root / "a.jpg"))
    assert rc == 1, (out, err)
    assert "no quill_nest answered" in err and "firewall" in err, err


def test_killed_mid_file_resumes_at_the_right_offset(srv, sender):
    big = sender.root / "video.mp4"
    size = 160 << 20
    with open(big, "wb") as f:
        f.write(random.Random(5).randbytes(1 << 20) * 160)
    partial_dir = srv.partial_dir(PHONE[0])
    proc = sender.popen("--to", f"127.0.0.1:{srv.port}", "--id", PHONE[1], "--key-file",
                        host_path(sender.key_file), host_path(big))
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        parts = list(partial_dir.glob("*")) if partial_dir.exists() else []
        if parts and parts[0].stat().st_size > 0:
            break
        assert proc.poll() is None, "the sender finished before it could be cut"
        time.sleep(0.002)
    else:
        raise AssertionError("no bytes arrived")
    # SIGKILL alone: Wine's server loses track of a stopped process's sockets. Even so it may
    # keep a killed process's socket open, and the PC then notices only at its 60-second
    # receive time-out.
    proc.kill()
    proc.wait(30)
    line = srv.wait_log(lambda m: " interrupted at " in m, timeout=90 if WINDOWS else 30)
    held = int(line.split(" interrupted at ")[1].split(" ")[0])
    assert 0 < held < size, line
    partial = next(partial_dir.iterdir())
    assert partial.stat().st_size == held

    rc, out, err = sender.to(srv.port, host_path(big))
    assert rc == 0, (out, err)
    assert lines_of(out)[0] == f"{host_path(big)}: sent, resumed at {for_people(held)} of {for_people(size)}", out
    stored = srv.phone_dir(PHONE[0]) / "video.mp4"
    with open(stored, "rb") as a, open(big, "rb") as b:
        assert hashlib.sha256(a.read()).digest() == hashlib.sha256(b.read()).digest()


@pytest.mark.skipif(WINDOWS, reason="Wine shows a Linux symbolic link as the folder it points to")
def test_symbolic_links_are_not_followed_out_of_the_tree(srv, sender):
    tree = sender.root / "tree"
    outside = sender.root / "outside"
    tree.mkdir()
    outside.mkdir()
    (tree / "inside.jpg").write_bytes(b"in")
    (outside / "secret.txt").write_bytes(b"not for the PC")
    os.symlink(outside, tree / "link_to_dir")
    os.symlink(outside / "secret.txt", tree / "link_to_file")
    rc, out, err = sender.to(srv.port, "--recursive", tree)
    assert rc == 0, (out, err)
    assert f"{tree}/link_to_dir: skipped: symbolic link, not followed" in lines_of(out)
    assert sorted(p.name for p in srv.phone_dir(PHONE[0]).iterdir() if p.is_file()) == ["inside.jpg"]


# -- a fake PC ------------------------------------------------------------------------------

def _mac(key, text):
    return hmac.new(key, text.encode() if isinstance(text, str) else text, hashlib.sha256)


class FakePc:
    """One connection's worth of PC on 127.0.0.1, run by a script on its own thread. It
    records every line and byte the sender sends."""

    def __init__(self, script):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(60)
        self.port = self.listener.getsockname()[1]
        self.lines = []
        self.rest = b""
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(script,))
        self.thread.start()

    def _run(self, script):
        try:
            sock, _ = self.listener.accept()
            self.conn = Connection.__new__(Connection)
            self.conn.sock, self.conn.buf, self.conn.eof = sock, bytearray(), False
            sock.settimeout(60)
            script(self)
            self.rest = self.conn.recv_all()
            sock.close()
        except Exception as e:  # reported by join()
            self.error = e

    def line(self):
        l = self.conn.recv_line()
        self.lines.append(l)
        return l

    def send(self, text):
        self.conn.send(text.encode())

    def handshake(self, forged_proof=None):
        _, pid, nonce = self.line().split(" ")
        snonce = os.urandom(16).hex()
        self.send(f"NONCE {snonce}\n")
        self.line()
        key = PHONE[2].encode()
        values = f"{pid}|{snonce}|{nonce}"
        proof = forged_proof or _mac(key, "server|" + values).hexdigest()
        self.send(f"OK {proof}\n")
        self.session_key = _mac(key, "session|" + values).digest()

    def join(self):
        self.thread.join(RUN_TIMEOUT)
        self.listener.close()
        if self.error:
            raise self.error


def test_fake_pc_with_a_forged_proof_gets_no_command(sender):
    photo = sender.root / "a.jpg"
    photo.write_bytes(b"private")
    pc = FakePc(lambda p: p.handshake(forged_proof="0" * 64))
    rc, out, err = sender.to(pc.port, host_path(photo))
    pc.join()
    assert rc == 3, (out, err)
    assert "could not prove that it knows this phone's key" in err, err
    assert [l.split(" ")[0] for l in pc.lines] == ["HELLO", "AUTH"]
    assert pc.rest == b"", "nothing after AUTH: no HAS, no FILE, no byte of the file"


def test_fake_pc_with_a_wrong_saved_signature_is_reported(sender):
    photo = sender.root / "a.jpg"
    data = b"photo bytes " * 1000
    photo.write_bytes(data)
    got = {}

    def script(p):
        p.handshake()
        has = p.line().split(" ")
        p.send("MISSING\n")
        f = p.line().split(" ")
        assert f[0] == "FILE" and f[2] == str(len(data)), f
        p.send("SEND 0\n")
        got["bytes"] = p.conn.recv_exact(len(data))
        got["digest"] = p.line()
        prefix = f"data|{f[1]}|{f[2]}|{f[3]}|{f[4]}|".encode()
        got["want"] = _mac(p.session_key, prefix + data).hexdigest()
        got["has"] = has
        p.send("SAVED " + _mac(p.session_key, f"saved|{f[1]}x").hexdigest() + "\n")

    pc = FakePc(script)
    rc, out, err = sender.to(pc.port, host_path(photo))
    pc.join()
    assert rc == 3, (out, err)
    assert got["bytes"] == data and got["digest"] == got["want"]
    assert got["has"][0] == "HAS"
    assert "not signed with this phone's key" in err + out, (out, err)
    assert f"{host_path(photo)}: failed: the PC's answer is not signed" in out


def test_fake_pc_err_replies_are_per_file(sender):
    a, b = sender.root / "a.jpg", sender.root / "b.jpg"
    a.write_bytes(b"aaa")
    b.write_bytes(b"")

    def script(p):
        p.handshake()
        p.line()
        p.line()
        p.send("MISSING\nMISSING\n")
        p.line()
        p.send(ERR_CANNOT_WRITE + "\n")
        f = p.line().split(" ")
        p.send("SEND 0\n")
        p.line()
        p.send("SAVED " + _mac(p.session_key, f"saved|{f[1]}").hexdigest() + "\n")

    pc = FakePc(script)
    rc, out, err = sender.to(pc.port, host_path(a), host_path(b))
    pc.join()
    assert rc == 1, (out, err)
    assert lines_of(out) == [
        f"{host_path(a)}: failed: the PC says: the PC cannot write to the folder",
        f"{host_path(b)}: sent",
        lines_of(out)[-1]]
    assert lines_of(out)[-1].startswith("sent 1, already there 0, failed 1; 0 B in "), out


def test_fake_pc_refusal_reaches_the_terminal_without_control_characters(sender):
    photo = sender.root / "a.jpg"
    photo.write_bytes(b"a")

    def script(p):
        p.line()
        p.send(f"NONCE {os.urandom(16).hex()}\n")
        p.line()
        # An erase, a title, a bell and a C1 introducer, none of which may reach the screen.
        p.send("NO wrong key\x1b[2J\x1b]0;owned\x07 für \x9b31m\n")

    pc = FakePc(script)
    rc, out, err = sender.to(pc.port, host_path(photo))
    pc.join()
    assert rc == 3, (out, err)
    assert "the PC refused this phone: wrong key?[2J?]0;owned? für ?31m\n" in err, err
    assert not any(c in err + out for c in "\x1b\x07\x9b"), (out, err)


class DrippingPc:
    """A PC on 127.0.0.1 that answers every HELLO with a NONCE line dripped one byte a second,
    each byte well within any receive time-out, and completes the handshake properly should
    the sender wait the line out. It counts the bytes each session took."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.dripped = []  # per session: bytes of the NONCE line sent before the sender left
        self.nonce_line = f"NONCE {os.urandom(16).hex()}\n".encode()
        self.stopping = False
        self.threads = []
        self.thread = threading.Thread(target=self._accept)
        self.thread.start()

    def _accept(self):
        while not self.stopping:
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            t = threading.Thread(target=self._serve, args=(sock, len(self.dripped)))
            self.dripped.append(0)
            self.threads.append(t)
            t.start()

    def _serve(self, sock, n):
        conn = Connection.__new__(Connection)
        conn.sock, conn.buf, conn.eof = sock, bytearray(), False
        sock.settimeout(60)
        try:
            _, pid, nonce = conn.recv_line().split(" ")
            for b in self.nonce_line:
                if self.stopping:
                    return
                sock.sendall(bytes([b]))
                self.dripped[n] += 1
                time.sleep(1)
            conn.recv_line()  # AUTH
            key = PHONE[2].encode()
            snonce = self.nonce_line.decode().split(" ")[1].strip()
            values = f"{pid}|{snonce}|{nonce}"
            conn.send(("OK " + _mac(key, "server|" + values).hexdigest() + "\n").encode())
            conn.recv_all()
        except (OSError, AttributeError):
            pass  # the sender has gone: a send failed, or a read found the end
        finally:
            sock.close()

    def close(self):
        self.stopping = True
        self.thread.join(RUN_TIMEOUT)
        for t in self.threads:
            t.join(RUN_TIMEOUT)
        self.listener.close()


def test_a_pc_that_drips_its_replies_is_given_up_on(sender):
    photo = sender.root / "a.jpg"
    photo.write_bytes(b"not for a stalling PC")
    pc = DrippingPc()
    try:
        rc, out, err = sender.to(pc.port, "--timeout", "2", host_path(photo))
    finally:
        pc.close()
    assert rc == 1, (out, err)
    said = [l for l in err.split("\n") if l]
    assert said == [f"quill_send: stopped: the PC at 127.0.0.1:{pc.port} answered nothing in 3 "
                    f"sessions in a row (the last: the PC at 127.0.0.1:{pc.port} did not finish "
                    "the handshake within 2 s)"], err
    assert len(pc.dripped) == 3, pc.dripped
    # A time-out that started again with every byte would have waited for the whole line.
    assert all(n < len(pc.nonce_line) for n in pc.dripped), pc.dripped
    assert len(lines_of(out)) == 1 and lines_of(out)[0].startswith("sent 0, already there 0, "
                                                                  "failed 0; "), out


# -- a PC that cannot be reached, stop requests, output for scripts --------------------------

class FullQueuePc:
    """A listener on 127.0.0.1 with a backlog of 0 that never accepts, its queue filled: the
    system drops every further connection request, as for a PC that does not answer."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(8):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(c)
            if not select.select([], [c], [], 0.5)[1]:
                return  # this one is left waiting: the queue is full
        raise AssertionError("the listener took every connection")

    def close(self):
        for c in self.fillers:
            c.close()
        self.listener.close()


@pytest.mark.parametrize("pc_kind", ["full_queue", "nothing_listening"])
def test_an_unreachable_pc_is_one_line_however_many_files(sender, pc_kind):
    files = []
    for i in range(19):
        files.append(sender.root / f"IMG_{i:04d}.jpg")
        files[-1].write_bytes(b"x" * i)
    paths = [host_path(f) for f in files]
    pc = FullQueuePc() if pc_kind == "full_queue" else None
    port = pc.port if pc else free_port()
    try:
        started = time.monotonic()
        rc, out, err = sender.to(port, "--connect-timeout", "2", *paths)
        took = time.monotonic() - started
        rc_json, out_json, err_json = sender.to(port, "--connect-timeout", "2", "--json", *paths)
    finally:
        if pc:
            pc.close()
    assert rc == 1 and rc_json == 1, (out, err, out_json, err_json)
    assert out == "", out
    said = [l for l in err.split("\n") if l]
    assert len(said) == 1, err
    if pc:
        assert said[0] == (f"quill_send: the PC at 127.0.0.1:{port} did not take the connection "
                           "within 2 s (is quill_nest running there, and does the PC's firewall "
                           f"let TCP port {port} in?)"), err
        # A bound for a hang (the connect used to be retried for minutes), not a timing target:
        # Wine may take many seconds to start a process.
        assert took < 2 + 40, took
    else:
        assert said[0].startswith(f"quill_send: cannot connect to 127.0.0.1:{port}: "), err
        assert said[0].endswith(" (is quill_nest running there?)"), err
    # For a script: only the summary, saying why, and the same line on standard error.
    objects = [json.loads(l) for l in lines_of(out_json)]
    assert [o["type"] for o in objects] == ["summary"], out_json
    assert objects[0]["error"] == said[0][len("quill_send: "):], (objects, err)
    assert err_json == err, err_json


@pytest.mark.skipif(WINDOWS, reason="a signal sent to Wine from outside reaches no console "
                                    "control handler; the Windows side is built and unit-tested")
def test_sigint_mid_upload_prints_the_summary_and_the_next_run_resumes(srv, sender):
    big = sender.root / "video.mp4"
    size = 160 << 20
    with open(big, "wb") as f:
        f.write(random.Random(6).randbytes(1 << 20) * 160)
    small = sender.root / "after.jpg"
    small.write_bytes(b"comes after the big one")
    partial_dir = srv.partial_dir(PHONE[0])
    proc = sender.popen("--to", f"127.0.0.1:{srv.port}", "--id", PHONE[1], "--key-file",
                        host_path(sender.key_file), host_path(big), host_path(small))
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        parts = list(partial_dir.glob("*")) if partial_dir.exists() else []
        if parts and parts[0].stat().st_size > 0:
            break
        assert proc.poll() is None, "the sender finished before it could be interrupted"
        time.sleep(0.002)
    else:
        raise AssertionError("no bytes arrived")
    proc.send_signal(signal.SIGINT)
    assert proc.wait(30) == 130
    out, err = Sender.texts(proc)
    assert err == "", err
    assert lines_of(out)[-1].startswith("interrupted: sent 0, already there 0, not sent 2; "), out
    assert len(lines_of(out)) == 1, out
    line = srv.wait_log(lambda m: " interrupted at " in m)
    held = int(line.split(" interrupted at ")[1].split(" ")[0])
    assert 0 < held < size, line
    assert next(partial_dir.iterdir()).stat().st_size == held, "the partial file is kept"

    rc, out, err = sender.to(srv.port, host_path(big), host_path(small))
    assert rc == 0, (out, err)
    assert lines_of(out)[0] == f"{host_path(big)}: sent, resumed at {for_people(held)} of {for_people(size)}", out
    with open(srv.phone_dir(PHONE[0]) / "video.mp4", "rb") as a, open(big, "rb") as b:
        assert hashlib.sha256(a.read()).digest() == hashlib.sha256(b.read()).digest()


@pytest.mark.skipif(WINDOWS, reason="a signal sent to Wine from outside reaches no console "
                                    "control handler; the Windows side is built and unit-tested")
@pytest.mark.parametrize("output", ["normal", "json"])
def test_sigterm_while_the_pc_keeps_silent_ends_with_143_and_a_summary(sender, output):
    photo = sender.root / "a.jpg"
    photo.write_bytes(b"never sent")
    asked = threading.Event()

    def script(p):
        p.handshake()
        p.line()  # HAS, never answered: the walk has found the file by then
        asked.set()
        p.conn.recv_all()

    pc = FakePc(script)
    args = ["--to", f"127.0.0.1:{pc.port}", "--id", PHONE[1], "--key-file",
            host_path(sender.key_file), host_path(photo)]
    proc = sender.popen(*args, *(["--json"] if output == "json" else []))
    assert asked.wait(60), "no HAS"
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(30) == 143
    pc.join()
    out, err = Sender.texts(proc)
    assert err == "", err
    if output == "json":
        (summary,) = [json.loads(l) for l in lines_of(out)]
        assert summary["type"] == "summary" and summary["interrupted"] is True, summary
        assert (summary["sent"], summary["already_there"], summary["not_sent"]) == (0, 0, 1)
    else:
        assert lines_of(out) == ["interrupted: sent 0, already there 0, not sent 1; 0 B in 0:00"], out


def test_json_gives_an_object_per_file_and_quiet_gives_nothing_when_all_is_well(srv, sender):
    photo = sender.root / "a.jpg"
    photo.write_bytes(b"for a script")
    missing = sender.root / "missing.jpg"
    paths = [host_path(photo), host_path(missing)]
    odd = None
    if not WINDOWS:  # a name that is not UTF-8, which Linux allows and the PC refuses
        odd = os.path.join(os.fsencode(sender.root), b"caf\xe9.jpg")
        with open(odd, "wb") as f:
            f.write(b"latin-1 name")
        paths.append(os.fsdecode(odd))
    rc, out, err = sender.to(srv.port, "--json", *paths)
    assert rc == 1, (out, err)
    objects = [json.loads(l) for l in out.split("\n") if l]  # each line is one object
    files = {o["path"]: o for o in objects if o["type"] == "file"}
    assert files[host_path(photo)] == {"type": "file", "path": host_path(photo), "status": "sent",
                                       "size": 12}
    assert files[host_path(missing)]["status"] == "failed" and files[host_path(missing)]["reason"]
    if odd:
        (shown,) = [o for o in files.values() if "path_hex" in o]
        assert shown["path_hex"] == odd.hex() and "\ufffd" in shown["path"], shown
        assert shown["status"] == "failed" and shown["reason"] == "the PC says: bad file name", shown
    summary = objects[-1]
    assert summary["type"] == "summary" and len(objects) == len(paths) + 1, objects
    assert (summary["sent"], summary["failed"], summary["interrupted"]) == \
        (1, len(paths) - 1, False), summary
    assert "error" not in summary

    rc, out, err = sender.to(srv.port, "-q", host_path(photo))
    assert (rc, out, err) == (0, "", ""), (out, err)
    rc, out, err = sender.to(srv.port, "--quiet", host_path(photo), host_path(missing))
    assert rc == 1 and lines_of(out) == [f"{host_path(missing)}: failed: no such file or folder, "
                                         "or it cannot be read"], out


def test_two_files_the_pc_would_take_for_one_another_send_the_first_and_fail_the_second(
        srv, sender):
    dcim = sender.root / "DCIM"
    first, second = dcim / "100CANON" / "IMG_0001.CR2", dcim / "101CANON" / "IMG_0001.CR2"
    for path, content in ((first, b"raw of one"), (second, b"raw of two")):
        path.parent.mkdir(parents=True)
        path.write_bytes(content)
        os.utime(path, (1714397045, 1714397045))  # the same second
    why = (f"not sent: the PC would take it for {host_path(first)} "
           "(same name, size and time)")
    rc, out, err = sender.to(srv.port, "--recursive", host_path(dcim))
    assert rc == 1, (out, err)
    assert f"{host_path(second)}: failed: {why}" in lines_of(out), out
    assert lines_of(out)[-1].startswith("sent 1, already there 0, failed 1"), out
    assert [p.read_bytes() for p in srv.phone_dir(PHONE[0]).glob("*.CR2")] == [b"raw of one"]

    # Asked again, the PC has the first: the second still fails, in the JSON report too.
    rc, out, err = sender.to(srv.port, "--json", "--recursive", host_path(dcim))
    assert rc == 1, (out, err)
    objects = [json.loads(l) for l in out.split("\n") if l]
    files = {o["path"]: o for o in objects if o["type"] == "file"}
    assert files[host_path(first)]["status"] == "already_there"
    assert (files[host_path(second)]["status"], files[host_path(second)]["reason"]) == \
        ("failed", why)
    assert (objects[-1]["already_there"], objects[-1]["failed"]) == (1, 1), objects[-1]
