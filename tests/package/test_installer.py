"""The Windows setup under Wine: silent install, the registered service, the first phone,
an upload through the installed service, an upgrade in place, and a silent uninstall.

Runs in the test run's private prefix (WINEPREFIX, with its wineserver already up). It
registers the service "quill_nest", as the service e2e test does: CTest keeps the two
apart with a resource lock. Wine's netsh does nothing, so a recorder stands in for it
and the test checks the commands it was given.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "e2e"))
from phone import Phone, name_hex  # noqa: E402

WINE = os.environ.get("QN_WINE", "")
SETUP = os.environ.get("QN_SETUP", "")
RECORDER = os.environ.get("QN_NETSH_RECORDER", "")
PREFIX = pathlib.Path(os.environ.get("WINEPREFIX", "/nonexistent"))

DRIVE_C = PREFIX / "drive_c"
PROGRAM = DRIVE_C / "Program Files" / "quill_nest"
DATA = DRIVE_C / "ProgramData" / "quill_nest"
RECEIVED = DRIVE_C / "users" / "Public" / "Pictures" / "quill_nest"
NETSH = DRIVE_C / "windows" / "system32" / "netsh.exe"
NETSH_SAVED = DRIVE_C / "windows" / "system32" / "netsh.exe.qn-saved"
CALLS = DRIVE_C / "netsh-calls.log"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\quill_nest"
# The all-users Start menu, where the status page's shortcut goes.
START_MENU = DRIVE_C / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs"
STATUS_SHORTCUT = START_MENU / "quill_nest status.url"

pytestmark = pytest.mark.skipif(not (WINE and SETUP and RECORDER), reason="windows build only")


def wine(*args, timeout=120):
    # The recorder is a native program in place of a builtin one: tell Wine to load it.
    env = dict(os.environ, WINEDLLOVERRIDES="netsh.exe=n")
    r = subprocess.run([WINE, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, env=env, timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8", "replace").replace("\r", "")


def state():
    _, out = wine("sc", "query", "quill_nest")
    m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
    return m.group(1) if m else None


def wait_for(cond, what, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def stop_service():
    wine("net", "stop", "quill_nest")
    wait_for(lambda: state() in ("STOPPED", None), "the service to stop")


def registry():
    rc, out = wine("reg", "query", SERVICE_KEY)
    if rc != 0:
        return None
    values = {}
    for line in out.splitlines():
        m = re.match(r"\s+(\S+)\s+(REG_\w+)\s+(.*)$", line)
        if m:
            values[m.group(1)] = m.group(3).strip()
    return values


def calls():
    return CALLS.read_text(encoding="utf-8").splitlines() if CALLS.exists() else []


def set_setting(text, key, value):
    return re.sub(rf"(?m)^{key} = \S*", f"{key} = {value}", text, count=1)


def free_port():
    import socket
    with socket.socket() as t:
        t.bind(("127.0.0.1", 0))
        return t.getsockname()[1]


def upload(port, phone_id, key, name, data):
    end = time.monotonic() + 30
    while True:
        try:
            p = Phone(port)
            break
        except OSError:
            # Running is reported before the socket is bound.
            if time.monotonic() > end:
                raise
            time.sleep(0.2)
    with p:
        p.login(phone_id, key)
        p.upload_saved(data, name, 1_700_000_000)


def clean_prefix():
    """Whatever an earlier, aborted run left behind."""
    if state() is not None:
        stop_service()
        wine("sc", "delete", "quill_nest")
    for d in (PROGRAM, DATA, RECEIVED):
        shutil.rmtree(d, ignore_errors=True)
    CALLS.unlink(missing_ok=True)


@pytest.fixture
def prefix():
    clean_prefix()
    if not NETSH_SAVED.exists():
        shutil.copy2(NETSH, NETSH_SAVED)
    shutil.copy2(RECORDER, NETSH)
    try:
        yield
    finally:
        shutil.copy2(NETSH_SAVED, NETSH)
        NETSH_SAVED.unlink()
        clean_prefix()


def pairing(text):
    found = dict(re.findall(r"(?m)^\s+(name|id|key):\s+(\S+)$", text))
    assert set(found) == {"name", "id", "key"}, text
    return found


def test_install_serve_upgrade_uninstall(prefix):
    # ---- silent install
    rc, _ = wine(SETUP, "/S")
    assert rc == 0
    assert (PROGRAM / "quill_nest.exe").is_file()
    assert (PROGRAM / "quill_send.exe").is_file()
    assert (PROGRAM / "uninstall.exe").is_file()
    shortcut = STATUS_SHORTCUT.read_text(encoding="utf-8", errors="replace").replace("\r", "")
    assert "[InternetShortcut]\nURL=http://127.0.0.1:8738/\n" in shortcut, shortcut

    reg = registry()
    assert reg is not None
    assert reg["ImagePath"] == (r'"C:\Program Files\quill_nest\quill_nest.exe" service '
                                r'"C:\ProgramData\quill_nest\quill_nest.cfg"')
    assert reg["Start"] == "0x2"  # automatic
    assert reg["Type"] == "0x10"
    assert reg["ObjectName"] == "LocalSystem"
    # Wine refuses the delayed-start level and keeps the failure actions nowhere it shows;
    # what it does keep must be right.
    print("delayed start kept:", reg.get("DelayedAutostart"),
          "failure actions kept:", reg.get("FailureActions"))
    if "DelayedAutostart" in reg:
        assert reg["DelayedAutostart"] == "0x1"

    # The first phone, in the configuration and in the pairing file of a silent install.
    cfg_path = DATA / "quill_nest.cfg"
    cfg = cfg_path.read_text(encoding="utf-8")
    paired = pairing((DATA / "first-phone.txt").read_text(encoding="utf-8"))
    assert paired["name"] == "Phone-1"
    assert f"[phone Phone-1]\nid = {paired['id']}\nkey = {paired['key']}\n" in cfg
    assert re.search(r"(?m)^folder = C:\\users\\Public\\Pictures\\quill_nest ", cfg), cfg

    exe = r'program="C:\Program Files\quill_nest\quill_nest.exe"'
    adds = [c for c in calls() if " add rule " in c]
    assert len(adds) == 2, calls()
    for proto, line in zip(("TCP", "UDP"), adds):
        assert line.startswith('"C:\\windows\\system32\\netsh.exe" advfirewall firewall add rule')
        assert f'name="quill_nest {proto}" dir=in action=allow protocol={proto} localport=8737 ' \
               f"{exe} profile=private,domain enable=yes" in line, line

    # ---- net start serves the installed pairing (on a private port and loopback only)
    wait_for(lambda: state() == "RUNNING", "the installer to start the service")
    stop_service()
    port = free_port()
    cfg = set_setting(set_setting(cfg, "listen_ip", "127.0.0.1"), "port", str(port))
    cfg_path.write_text(cfg, encoding="utf-8", newline="")
    rc, _ = wine("net", "start", "quill_nest")
    assert rc == 0
    upload(port, paired["id"], paired["key"], "first.jpg", b"first photo " * 1000)
    first = RECEIVED / "Phone-1" / "first.jpg"
    assert first.read_bytes() == b"first photo " * 1000

    # ---- upgrade in place: stop, replace, start; configuration and files stay
    before_calls = len(calls())
    rc, _ = wine(SETUP, "/S")
    assert rc == 0
    wait_for(lambda: state() == "RUNNING", "the upgraded service to start")
    assert cfg_path.read_text(encoding="utf-8") == cfg
    assert first.is_file()
    assert len([c for c in calls()[before_calls:] if " add rule " in c]) == 2
    upload(port, paired["id"], paired["key"], "second.jpg", b"second")
    assert (RECEIVED / "Phone-1" / "second.jpg").read_bytes() == b"second"

    # ---- silent uninstall: service, rules and program go; data and received files stay
    before_calls = len(calls())
    rc, _ = wine(str(PROGRAM / "uninstall.exe"), "/S")
    assert rc == 0
    # The uninstaller goes on from a copy of itself.
    wait_for(lambda: not PROGRAM.exists(), "the program folder to go")
    assert registry() is None
    assert state() is None
    assert not STATUS_SHORTCUT.exists()
    deletes = [c for c in calls()[before_calls:] if " delete rule " in c]
    assert [d.split("rule ", 1)[1] for d in deletes] == ['name="quill_nest TCP"',
                                                        'name="quill_nest UDP"']
    assert cfg_path.read_text(encoding="utf-8") == cfg
    assert (DATA / "quill_nest.log").is_file()
    assert first.is_file() and (RECEIVED / "Phone-1" / "second.jpg").is_file()
