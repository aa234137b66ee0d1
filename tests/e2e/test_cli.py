"""The command line of the real binary: the console's mirror of the log, and the phone
verbs against a running server."""

import os
import re
import subprocess
import time

from conftest import (QN_WINE, WAIT_TIMEOUT, WINDOWS, free_port, host_path,
                      without_wine_noise)
from phone import NO_PHONE, Phone

PHONES = [("keep", "keep1", "keepkey-0123456789"), ("gone", "gone1", "gonekey-0123456789")]
MTIME = "1714397045"


def _run(srv, *args):
    return subprocess.run(srv.command(*args), cwd=srv.root, capture_output=True, timeout=120,
                          env=srv.env)


def _launch_apart(srv):
    """Console mode with standard error kept apart from standard output."""
    srv.port = free_port()
    srv.write_cfg()
    srv._stdout = open(srv.root / "stdout.txt", "ab")
    srv._stderr = open(srv.root / "stderr.txt", "ab")
    srv.proc = subprocess.Popen(srv.command("console", host_path(srv.cfg_path)), cwd=srv.root,
                                stdin=subprocess.DEVNULL, stdout=srv._stdout, stderr=srv._stderr,
                                env=srv.env)
    srv.wait_log(lambda m: m.startswith("listening on"), timeout=60)


def _stderr_lines(srv):
    text = (srv.root / "stderr.txt").read_bytes().decode("utf-8", "replace")
    return without_wine_noise(text).splitlines()


def test_console_shows_the_log_on_stderr_and_only_the_banner_on_stdout(server_factory):
    srv = server_factory(start=False, phones=PHONES)
    _launch_apart(srv)
    try:
        with srv.login("keep") as p:
            p.upload_saved(b"photo", "a.jpg", MTIME)
        saved = srv.wait_log(lambda m: m.startswith("keep: saved "))
        deadline = time.monotonic() + WAIT_TIMEOUT
        while True:
            err = _stderr_lines(srv)
            # Each line as the log has it, stamp and all (Wine may add lines of its own).
            log = [m.decode() for m in srv.log_bytes().split(b"\r\n") if m]
            if all(line in err for line in log) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert all(line in err for line in log), (log, err)
        assert any(line.endswith("  keep connected from 127.0.0.1") for line in err)
        assert any(line.endswith("  " + saved) for line in err)
    finally:
        srv.stop()
        srv._stderr.close()
    assert srv.stdout_text() == "quill_nest running, Ctrl+C to stop\n"


def test_remove_phone_on_a_running_server_refuses_that_phone_only(server_factory):
    srv = server_factory(phones=PHONES)
    done = _run(srv, "remove-phone", "gone", host_path(srv.cfg_path))
    assert done.returncode == 0, done.stderr
    assert b"Removed the phone gone" in done.stdout
    text = srv.cfg_path.read_text()
    assert "[phone gone]" not in text and "[phone keep]" in text

    # Each session reads the file at AUTH: no restart, no wait for the reload.
    p = Phone(srv.port)
    try:
        p.hello("gone1")
        assert p.auth(p.client_proof("gonekey-0123456789")) == NO_PHONE
    finally:
        p.close()
    with srv.login("keep") as p:
        p.upload_saved(b"still saved", "b.jpg", MTIME)
    srv.wait_log(lambda m: m.startswith("keep: saved "))

    listed = _run(srv, "list-phones", host_path(srv.cfg_path))
    assert listed.returncode == 0
    out = listed.stdout.decode()
    assert "keep" in out and "gone" not in out and "keepkey" not in out


def test_check_config_reports_with_line_numbers(server_factory):
    srv = server_factory(start=False)
    srv.cfg_path.write_text(f"folder = {srv.folder}\nsplit_month = maybe\n[phone Up]\n"
                            "id = ABC\nkey = 0123456789abcdef\n")
    done = _run(srv, "check-config", host_path(srv.cfg_path))
    assert done.returncode == 1
    lines = done.stdout.decode().replace("\r\n", "\n").splitlines()
    cfg = host_path(srv.cfg_path)
    assert [line.split(": ", 1)[0] for line in lines] == [f"{cfg}:1", f"{cfg}:2", f"{cfg}:4"]
    assert _run(srv, "--version").stdout.decode().startswith("quill_nest ")
    assert _run(srv, "remove-phone").returncode == 2


# Two changes at once, in the three pairings of verbs that can undo each other. Fewer rounds
# where each process costs more (Wine, sanitizers).
RACE_ROUNDS = 40 if WINDOWS else 100 if os.environ.get("QN_SANITIZER") else 400
RACE_BASE = [("p", "p1", "pkey-0123456789"), ("q", "q1", "qkey-0123456789"),
             ("r", "r1", "rkey-0123456789")]
RACES = [(("add-phone", "new"), ("rekey-phone", "p")),
         (("remove-phone", "r"), ("add-phone", "new")),
         (("rekey-phone", "p"), ("rekey-phone", "q"))]


def _sections(text):
    """{name: key} of the phone sections, as simply as this file writes them."""
    out, name = {}, None
    for line in text.splitlines():
        line = line.split(";", 1)[0].strip()
        m = re.fullmatch(r"\[phone ([A-Za-z0-9_-]+)\]", line)
        if m:
            name = m.group(1)
            out[name] = None
        elif name and line.startswith("key") and "=" in line:
            out[name] = line.split("=", 1)[1].strip()
    return out


def test_two_pairing_commands_at_once_lose_neither_change(server_factory):
    srv = server_factory(phones=RACE_BASE)
    cfg = host_path(srv.cfg_path)
    for n in range(RACE_ROUNDS):
        srv.write_cfg()
        race = RACES[n % len(RACES)]
        procs = [subprocess.Popen(srv.command(verb, name, cfg), cwd=srv.root, env=srv.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for verb, name in race]
        ran = [(p.communicate(timeout=60), p.returncode) for p in procs]
        want = {name: key for name, _, key in RACE_BASE}
        for (verb, name), ((out, err), rc) in zip(race, ran):
            assert rc == 0, f"round {n}: {verb} {name}: {err!r}"
            if verb == "remove-phone":
                del want[name]
            else:
                want[name] = re.search(rb"key:  ([2-9a-km-np-z]{4}(?:-[2-9a-km-np-z]{4}){6})\r?\n", out).group(1).decode()
        assert _sections(srv.cfg_path.read_text()) == want, f"round {n}: {race}"
        assert not os.path.exists(str(srv.cfg_path) + ".new")
    # The server, which never takes the lock, read the file all along: the last key works.
    p = srv.phone()
    try:
        p.hello("p1")
        assert p.auth(p.client_proof(want["p"])).startswith("OK ")
    finally:
        p.close()


def _wait_stderr(srv, pred, timeout=WAIT_TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        lines = _stderr_lines(srv)
        if any(pred(line) for line in lines) or time.monotonic() > deadline:
            return lines
        time.sleep(0.1)


def _as_nobody():
    """Linux as root reads every file: the server then runs as nobody, for whom a mode of
    0000 means what it means to a person."""
    if WINDOWS or os.geteuid() != 0:
        return None
    def drop():
        os.setgid(65534)
        os.setuid(65534)
    return drop


def test_console_says_once_what_configuration_it_waits_for_and_each_change(server_factory):
    srv = server_factory(start=False, phones=PHONES)
    srv.port = free_port()
    drop = _as_nobody()
    if drop:
        os.chmod(srv.root, 0o777)
    srv._stdout = open(srv.root / "stdout.txt", "ab")
    srv._stderr = open(srv.root / "stderr.txt", "ab")
    srv.proc = subprocess.Popen(srv.command("console", host_path(srv.cfg_path)), cwd=srv.root,
                                stdin=subprocess.DEVNULL, stdout=srv._stdout, stderr=srv._stderr,
                                env=srv.env, preexec_fn=drop)
    waiting = "waiting for the configuration " + host_path(srv.cfg_path) + ": "
    try:
        lines = _wait_stderr(srv, lambda l: l.startswith(waiting))
        missing = [l for l in lines if l.startswith(waiting)]
        assert missing, lines
        if WINDOWS:
            assert missing[0].endswith("(Windows error 2)"), missing
        else:
            assert missing[0] == waiting + "No such file or directory (errno 2)", missing
        # The server tries again every two seconds; the person is told once.
        time.sleep(5)
        assert [l for l in _stderr_lines(srv) if l.startswith(waiting)] == missing

        # Unreadable: a folder in its place under Wine (Windows refuses to open it as a file),
        # a file of mode 0000 on Linux.
        if WINDOWS:
            srv.cfg_path.mkdir()
        else:
            srv.write_cfg()
            os.chmod(srv.cfg_path, 0)
        lines = _wait_stderr(srv, lambda l: l.startswith(waiting) and l not in missing)
        changed = [l for l in lines if l.startswith(waiting) and l not in missing]
        assert len(changed) == 1, lines
        if WINDOWS:
            assert changed[0].endswith("(Windows error 5)"), changed
        elif drop or os.geteuid() != 0:
            assert changed[0] == waiting + "Permission denied (errno 13)", changed

        if WINDOWS:
            srv.cfg_path.rmdir()
            srv.write_cfg()
        else:
            os.chmod(srv.cfg_path, 0o644)
        srv.wait_log(lambda m: m.startswith("listening on"), timeout=60)
        # Nothing of this went into the log.
        assert not any(m.startswith("waiting for") for m in srv.messages())
    finally:
        srv.stop()
        srv._stderr.close()
    assert srv.stdout_text() == "quill_nest running, Ctrl+C to stop\n"


def test_console_help_prints_the_usage_and_starts_no_server(server_factory):
    srv = server_factory(start=False)
    for flag in ("--help", "-h"):
        r = _run(srv, "console", flag)
        assert r.returncode == 0, r
        out = r.stdout.decode().replace("\r\n", "\n")
        assert out.startswith("usage: quill_nest "), out
        assert "  quill_nest console [config path]" in out
        assert without_wine_noise(r.stderr.decode()).strip() == "", r.stderr
    assert not (srv.root / "state").exists()
    assert not srv.log_path.exists()
