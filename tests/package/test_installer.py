"""The Windows setup under Wine: silent install, the registered service, the first phone,
an upload through the installed service, an upgrade in place, and a silent uninstall; the
programs' version resources, the Apps & features entry and the Event Log's source.

Runs in the test run's private prefix (WINEPREFIX, with its wineserver already up). It
registers the service "quill_nest", as the service e2e test does: CTest keeps the two
apart with a resource lock. Wine's netsh does nothing, so a recorder stands in for it
and the test checks the commands it was given.
"""

import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "e2e"))
from phone import Phone  # noqa: E402

WINE = os.environ.get("QN_WINE", "")
SETUP = os.environ.get("QN_SETUP", "")
VERSION = os.environ.get("QN_VERSION", "")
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
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\quill_nest"
EVENT_SOURCE_KEY = r"HKLM\System\CurrentControlSet\Services\EventLog\Application\quill_nest"
# The all-users Start menu, where the status page's shortcut goes.
START_MENU = DRIVE_C / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs"
STATUS_SHORTCUT = START_MENU / "quill_nest status.url"
# The setup's own entries beside it.
START_ENTRIES = ["quill_nest tray icon.lnk", "quill_nest received files.lnk",
                 "quill_nest README.lnk", "Uninstall quill_nest.lnk"]
RUN_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run"
# The status port install-service records for the tray icons.
APP_KEY = r"HKLM\Software\quill_nest"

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


def registry(key=SERVICE_KEY):
    rc, out = wine("reg", "query", key)
    if rc != 0:
        return None
    values = {}
    for line in out.splitlines():
        m = re.match(r"\s+(\S+)\s+(REG_\w+)\s+(.*)$", line)
        if m:
            values[m.group(1)] = m.group(3).strip()
    return values


def logon_entry():
    """The tray icon's command at every user's logon, or None."""
    rc, out = wine("reg", "query", RUN_KEY, "/v", "quill_nest_tray")
    m = re.search(r"quill_nest_tray\s+REG_SZ\s+(.*)$", out, re.M) if rc == 0 else None
    return m.group(1).strip() if m else None


def recorded_status_port():
    """The status port recorded for the tray icons (a REG_DWORD), or None."""
    rc, out = wine("reg", "query", APP_KEY, "/v", "StatusPort")
    m = re.search(r"StatusPort\s+REG_DWORD\s+(0x[0-9a-fA-F]+)", out) if rc == 0 else None
    return int(m.group(1), 16) if m else None


def pe_resources(path):
    """The resources of a PE file: {type id: data of its first entry}, read as Windows does:
    the resource directory's RVA from the optional header, through the section table."""
    data = pathlib.Path(path).read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", path
    sections, opt_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from(
        "<H", data, pe + 20)[0]
    opt = pe + 24
    dirs = opt + (112 if struct.unpack_from("<H", data, opt)[0] == 0x20B else 96)
    rsrc = struct.unpack_from("<I", data, dirs + 2 * 8)[0]
    table = [struct.unpack_from("<IIII", data, opt + opt_size + 40 * i + 8)
             for i in range(sections)]

    def at(rva):
        return next(rva - va + raw for vsize, va, rawsize, raw in table
                    if va <= rva < va + max(vsize, rawsize))

    base = at(rsrc)

    def entries(d):
        named, ids = struct.unpack_from("<HH", data, base + d + 12)
        return [struct.unpack_from("<II", data, base + d + 16 + 8 * i) for i in range(named + ids)]

    out = {}
    for kind, sub in entries(0):
        node = sub
        while node & 0x80000000:  # type, name, language: the first of each
            node = entries(node & 0x7FFFFFFF)[0][1]
        rva, size = struct.unpack_from("<II", data, base + node)
        out[kind] = data[at(rva):at(rva) + size]
    return out


def version_text(path, key):
    """One text of the version resource's string table, as Explorer shows it."""
    info = pe_resources(path)[16]  # RT_VERSION
    name = (key + "\0").encode("utf-16-le")
    at = info.find(name)
    assert at >= 0, key
    at += len(name)
    at += -at % 4
    end = at
    while info[end:end + 2] != b"\0\0":
        end += 2
    return info[at:end].decode("utf-16-le")


def public_allowed_record():
    """The record allow-public keeps (a REG_DWORD), or None."""
    rc, out = wine("reg", "query", APP_KEY, "/v", "PublicNetworks")
    m = re.search(r"PublicNetworks\s+REG_DWORD\s+(0x[0-9a-fA-F]+)", out) if rc == 0 else None
    return int(m.group(1), 16) if m else None


def version_resource(path):
    """The fixed file and product versions (four numbers each) and ProductName's text."""
    info = pe_resources(path)[16]  # RT_VERSION
    fixed = info.find(struct.pack("<I", 0xFEEF04BD))
    fms, fls, pms, pls = struct.unpack_from("<IIII", info, fixed + 8)
    quad = lambda ms, ls: f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    key = "ProductName\0".encode("utf-16-le")
    value = info.find(key) + len(key)
    value += -value % 4
    name = info[value:info.find(b"\0\0", value) + 1].decode("utf-16-le")
    return quad(fms, fls), quad(pms, pls), name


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
    assert (PROGRAM / "quill_nest_tray.exe").is_file()
    assert (PROGRAM / "uninstall.exe").is_file()
    assert logon_entry() == r'"C:\Program Files\quill_nest\quill_nest_tray.exe"'
    shortcut = STATUS_SHORTCUT.read_text(encoding="utf-8", errors="replace").replace("\r", "")
    assert "[InternetShortcut]\nURL=http://127.0.0.1:8738/\n" in shortcut, shortcut
    assert recorded_status_port() == 8738

    # Each program and the setup carry the project's version, and the programs the icon; the
    # server also the Event Log's messages (every id only its text).
    assert VERSION
    for exe in (PROGRAM / "quill_nest.exe", PROGRAM / "quill_send.exe",
                PROGRAM / "quill_nest_tray.exe", pathlib.Path(SETUP)):
        assert version_resource(exe) == (f"{VERSION}.0", f"{VERSION}.0", "quill_nest"), exe
        assert 14 in pe_resources(exe), f"{exe} has no icon"  # RT_GROUP_ICON
    messages = pe_resources(PROGRAM / "quill_nest.exe")[11]  # RT_MESSAGETABLE
    assert struct.unpack_from("<III", messages, 4) == (1, 4, 16), "one block, ids 1 to 4"
    # Each entry: its length, 1 for UTF-16, then "%1" and the line end windmc keeps.
    assert messages[16:] == (struct.pack("<HH", 12, 1) + "%1\n\0".encode("utf-16-le")) * 4

    # Apps & features: version, publisher, icon, size, and a quiet uninstall.
    entry = registry(UNINSTALL_KEY)
    assert entry["DisplayVersion"] == VERSION
    assert entry["Publisher"] == "quill_nest project"
    # The uninstaller is the setup written out again: its words name both.
    assert version_text(SETUP, "FileDescription") == "quill_nest installer and uninstaller"
    assert version_text(PROGRAM / "uninstall.exe", "FileDescription") != "quill_nest setup"
    for name in START_ENTRIES:
        assert (START_MENU / name).is_file(), name
    assert (PROGRAM / "README.txt").read_bytes().startswith(b"# quill_nest")
    assert entry["DisplayIcon"] == r"C:\Program Files\quill_nest\quill_nest.exe,0"
    assert entry["QuietUninstallString"] == r'"C:\Program Files\quill_nest\uninstall.exe" /S'
    installed_kb = sum(f.stat().st_size for f in PROGRAM.iterdir()) // 1024
    assert abs(int(entry["EstimatedSize"], 16) - installed_kb) <= 16, (entry, installed_kb)

    # The Event Log's source, whose messages are in the installed program. Wine's
    # ReportEventW keeps nothing (it only traces the text on its eventlog debug channel, and
    # the service's output goes nowhere a test can read), so what the service reports is
    # checked by the unit tests; here, that Windows would find the words.
    source = registry(EVENT_SOURCE_KEY)
    assert source["EventMessageFile"] == r"C:\Program Files\quill_nest\quill_nest.exe"
    assert source["TypesSupported"] == "0x7"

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
    first_phone = (DATA / "first-phone.txt").read_text(encoding="utf-8").replace("\r", "")
    paired = pairing(first_phone)
    assert paired["name"] == "Phone-1"
    # What the last page shows: the tray dialog's words, this PC's addresses, no notes.
    assert first_phone.startswith("Enter these in the phone's app:\n"), first_phone
    assert re.search(r"(?m)^(This PC's address(es)?:|This PC has no network address now)",
                     first_phone), first_phone
    assert "note:" not in first_phone, first_phone
    assert re.fullmatch(r"[2-9a-km-np-z]{4}(-[2-9a-km-np-z]{4}){6}", paired["key"]), paired
    assert re.fullmatch(r"[2-9a-km-np-z]{10}", paired["id"]), paired

    # The commands run without a path take the configuration the service was registered
    # with; the run modes write nothing into Program Files and name what works there.
    assert registry(APP_KEY)["ConfigPath"] == r"C:\ProgramData\quill_nest\quill_nest.cfg"
    installed = str(PROGRAM / "quill_nest.exe")
    rc, listed = wine(installed, "list-phones")
    assert rc == 0 and "Phone-1" in listed and paired["id"] in listed, listed
    rc, _ = wine(installed, "console")
    assert rc == 1
    rc, hint = wine(installed, timeout=60)
    assert rc == 1
    assert hint.strip() == ("This is a Windows service. To test it in a window: quill_nest.exe "
                            r"console C:\ProgramData\quill_nest\quill_nest.cfg"), hint
    assert not (PROGRAM / "state").exists() and not (PROGRAM / "quill_nest.log").exists()
    assert f"[phone Phone-1]\nid = {paired['id']}\nkey = {paired['key']}\n" in cfg
    assert re.search(r"(?m)^folder = C:\\users\\Public\\Pictures\\quill_nest ", cfg), cfg

    exe = r'program="C:\Program Files\quill_nest\quill_nest.exe"'
    adds = [c for c in calls() if " add rule " in c]
    # Public networks are left to the user: no rule for them unless the box is ticked.
    assert len(adds) == 2, calls()
    assert public_allowed_record() is None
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

    # ---- upgrade in place: stop, replace, start; configuration and files stay. The status
    # page's shortcut follows a status_port set meanwhile.
    status_port = free_port()
    cfg = cfg.replace("[phone ", f"status_port = {status_port}\n[phone ", 1)
    cfg_path.write_text(cfg, encoding="utf-8", newline="")
    # This time with the public networks' box ticked.
    before_calls = len(calls())
    rc, _ = wine(SETUP, "/S", "/ALLOWPUBLIC")
    assert rc == 0
    wait_for(lambda: state() == "RUNNING", "the upgraded service to start")
    assert cfg_path.read_text(encoding="utf-8") == cfg
    assert first.is_file()
    adds = [c for c in calls()[before_calls:] if " add rule " in c]
    assert len(adds) == 4, calls()[before_calls:]
    for proto, line in zip(("TCP", "UDP"), adds[2:]):
        # The configuration's port as the service has it now, from the local subnet only.
        assert f'name="quill_nest public {proto}" dir=in action=allow protocol={proto} ' \
               f"localport={port} {exe} profile=public remoteip=localsubnet enable=yes" in line, line
    assert public_allowed_record() == 1
    shortcut = STATUS_SHORTCUT.read_text(encoding="utf-8", errors="replace").replace("\r", "")
    assert shortcut == f"[InternetShortcut]\nURL=http://127.0.0.1:{status_port}/\n", shortcut
    assert recorded_status_port() == status_port
    upload(port, paired["id"], paired["key"], "second.jpg", b"second")
    assert (RECEIVED / "Phone-1" / "second.jpg").read_bytes() == b"second"

    # ---- silent uninstall: service, rules and program go; data and received files stay
    before_calls = len(calls())
    rc, _ = wine(str(PROGRAM / "uninstall.exe"), "/S")
    assert rc == 0
    # The uninstaller goes on from a copy of itself.
    wait_for(lambda: not PROGRAM.exists(), "the program folder to go")
    assert registry() is None
    assert registry(UNINSTALL_KEY) is None
    assert registry(EVENT_SOURCE_KEY) is None
    assert state() is None
    assert not STATUS_SHORTCUT.exists()
    assert logon_entry() is None
    assert registry(APP_KEY) is None
    # Every rule the setup added goes, the public networks' ones too.
    deletes = [c for c in calls()[before_calls:] if " delete rule " in c]
    assert [d.split("rule ", 1)[1] for d in deletes] == ['name="quill_nest TCP"',
                                                        'name="quill_nest UDP"',
                                                        'name="quill_nest public TCP"',
                                                        'name="quill_nest public UDP"']
    for name in START_ENTRIES:
        assert not (START_MENU / name).exists(), name
    assert cfg_path.read_text(encoding="utf-8") == cfg
    assert (DATA / "quill_nest.log").is_file()
    assert first.is_file() and (RECEIVED / "Phone-1" / "second.jpg").is_file()
