"""Service mode: systemd notify on linux, the service control manager under Wine."""

import os
import shutil
import signal
import socket
import subprocess
import time
import uuid
from pathlib import Path

import pytest

from conftest import QN_BIN, QN_WINE, WINDOWS, free_port, host_path
from phone import PROBE_REPLY

linux_only = pytest.mark.skipif(WINDOWS, reason="systemd service mode")
windows_only = pytest.mark.skipif(not WINDOWS, reason="Windows service mode")

LINUX_HINT = "This is a systemd service. To test it in a terminal: quill_nest console\n"
WINDOWS_HINT = "This is a Windows service. To test it in a window: quill_nest.exe console\n"
PHONES = [("alpha", "alpha1", "alphakey")]


@pytest.fixture
def svc(server_factory):
    s = server_factory(start=False, phones=PHONES)
    s.port = free_port()
    s.write_cfg()
    return s


# ---------------------------------------------------------------------------- linux


def _notifications(sock, until, deadline):
    """Collects notify datagrams until one holds the line `until`."""
    seen = []
    while True:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data = sock.recv(4096).decode()
        except socket.timeout:
            raise AssertionError(f"no {until} within the deadline; got {seen}")
        seen.append(data)
        if until in data.split("\n"):
            return seen


@linux_only
def test_systemd_ready_then_stopping_on_sigterm(svc):
    sock_path = svc.root / "notify.sock"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
        notify.bind(str(sock_path))
        env = dict(svc.env, NOTIFY_SOCKET=str(sock_path))
        with open(svc.root / "stdout.txt", "wb") as out:
            proc = subprocess.Popen([QN_BIN, "service", str(svc.cfg_path)], cwd=svc.root,
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, env=env)
            try:
                _notifications(notify, "READY=1", time.monotonic() + 30)
                svc.wait_log(lambda m: m.startswith(f"listening on 127.0.0.1:{svc.port},"))
                assert svc.discover() == PROBE_REPLY
                with svc.login("alpha"):
                    pass
                t0 = time.monotonic()
                proc.send_signal(signal.SIGTERM)
                _notifications(notify, "STOPPING=1", time.monotonic() + 30)
                rc = proc.wait(30)
                print(f"exit {time.monotonic() - t0:.2f} s after SIGTERM")
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
    assert rc == 0
    assert svc.stdout_text() == ""


@linux_only
@pytest.mark.parametrize("args", [[], ["service"], ["Console"], ["anything", "CFG"],
                                  ["service", "CFG"]],
                         ids=["none", "service", "capital-console", "other-with-cfg",
                              "service-with-cfg"])
def test_linux_service_mode_without_notify_socket_prints_hint(svc, args):
    args = [str(svc.cfg_path) if a == "CFG" else a for a in args]
    env = dict(svc.env)
    env.pop("NOTIFY_SOCKET", None)
    r = subprocess.run([QN_BIN, *args], cwd=svc.root, stdin=subprocess.DEVNULL,
                       capture_output=True, env=env, timeout=60)
    assert (r.returncode, r.stdout.decode()) == (1, LINUX_HINT)
    assert not svc.log_path.exists()


# -------------------------------------------------------------------------- windows


def _wine(*args, timeout=60):
    r = subprocess.run([QN_WINE, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8", "replace").replace("\r", "")


def _state(name):
    for line in _wine("sc", "query", name)[1].splitlines():
        if "STATE" in line:
            return line.split()[3]
    return None


@windows_only
def test_windows_service_start_serve_stop(svc):
    prefix = Path(os.environ["WINEPREFIX"])
    name = "quill_nest"
    svc_dir = prefix / "drive_c" / f"qn_e2e_{uuid.uuid4().hex[:8]}"
    svc_dir.mkdir()
    shutil.copy2(QN_BIN, svc_dir / "quill_nest.exe")
    image = f'"C:\\{svc_dir.name}\\quill_nest.exe" service "{host_path(svc.cfg_path)}"'
    _wine("sc", "delete", name)  # left over by an aborted run
    try:
        rc, out = _wine("sc", "create", name, "binPath=", image, "start=", "demand")
        assert rc == 0, out
        rc, out = _wine("net", "start", name)
        assert rc == 0, out
        svc.wait_log(lambda m: m.startswith(f"listening on 127.0.0.1:{svc.port},"),
                     timeout=60)
        assert _state(name) == "RUNNING"
        assert svc.discover() == PROBE_REPLY
        with svc.login("alpha"):
            pass
        t0 = time.monotonic()
        rc, out = _wine("net", "stop", name)
        assert rc == 0, out
        deadline = time.monotonic() + 30
        while _state(name) != "STOPPED":
            assert time.monotonic() < deadline, f"still {_state(name)}"
            time.sleep(0.1)
        print(f"STOPPED {time.monotonic() - t0:.2f} s after net stop")
    finally:
        _wine("net", "stop", name)
        _wine("sc", "delete", name)
        shutil.rmtree(svc_dir, ignore_errors=True)
    assert _state(name) is None


@windows_only
def test_windows_exe_without_arguments_prints_hint(tmp_path):
    # Outside the service manager the dispatcher fails, under Wine only after 10 s: once.
    exe = Path(shutil.copy2(QN_BIN, tmp_path / "quill_nest.exe"))
    r = subprocess.run([QN_WINE, str(exe)], cwd=tmp_path, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
    assert (r.returncode, r.stdout.decode().replace("\r\n", "\n")) == (1, WINDOWS_HINT)
    assert not (tmp_path / "quill_nest.log").exists()
