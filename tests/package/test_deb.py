"""The Debian package: built with CPack from the release build, inspected, and, as root,
installed, paired, run as its unit runs it, used for an upload, and purged.

The unit's ExecStart runs as the service user without systemd, with NOTIFY_SOCKET naming
a datagram socket of the test's own, since service mode needs one. The install is
machine-wide, so runs from several worktrees take turns through a lock file.
"""

import fcntl
import grp
import os
import pathlib
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "e2e"))
from phone import Phone  # noqa: E402

BUILD = os.environ.get("QN_BUILD_DIR", "")
VERSION = os.environ.get("QN_VERSION", "")
PKG = "quill-nest"
UNIT = "/lib/systemd/system/quill_nest.service"
CFG = "/etc/quill_nest/quill_nest.cfg"
STATE = "/var/lib/quill_nest"
RECEIVED = "/srv/quill_nest"

pytestmark = pytest.mark.skipif(not BUILD, reason="run by the linux-release preset")


def run(*args, check=True, **kw):
    r = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=kw.pop("timeout", 300), **kw)
    if check:
        assert r.returncode == 0, f"{args}: {r.returncode}\n{r.stdout}\n{r.stderr}"
    return r


def dpkg(*args, check=True):
    """dpkg, waiting while another package manager holds its lock."""
    end = time.monotonic() + 300
    while True:
        r = run("dpkg", *args, check=False)
        if r.returncode == 0 or "lock" not in r.stderr or time.monotonic() > end:
            break
        time.sleep(2)
    if check:
        assert r.returncode == 0, f"dpkg {args}: {r.stdout}\n{r.stderr}"
    return r


@pytest.fixture(scope="module")
def deb():
    out = tempfile.mkdtemp(prefix="qn-deb-")
    run("cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out)
    path = pathlib.Path(out) / f"{PKG}_{VERSION}_amd64.deb"
    assert path.is_file(), os.listdir(out)
    yield path
    shutil.rmtree(out, ignore_errors=True)


def test_contents_modes_and_control(deb):
    listing = run("dpkg-deb", "-c", str(deb)).stdout
    entries = {}
    for line in listing.splitlines():
        parts = line.split()
        entries[parts[5].lstrip(".")] = (parts[0], parts[1])
    assert entries["/usr/bin/quill_nest"] == ("-rwxr-xr-x", "root/root")
    assert entries["/usr/bin/quill_send"] == ("-rwxr-xr-x", "root/root")
    assert entries[UNIT] == ("-rw-r--r--", "root/root")
    assert entries[CFG] == ("-rw-r-----", "root/root")  # the group is the service's, at install
    assert "/usr/share/doc/quill-nest/README.md" in entries

    info = run("dpkg-deb", "-I", str(deb)).stdout
    assert re.search(r"(?m)^ Package: quill-nest$", info)
    assert re.search(rf"(?m)^ Version: {re.escape(VERSION)}$", info)
    assert re.search(r"(?m)^ Architecture: amd64$", info)
    depends = re.search(r"(?m)^ Depends: (.*)$", info).group(1)
    for need in ("adduser", "libssl3", "libsystemd0", "libc6"):
        assert need in depends, depends
    assert run("dpkg-deb", "-I", str(deb), "conffiles").stdout.split() == [CFG]
    for script in ("postinst", "prerm", "postrm"):
        assert script in info


def test_unit_verifies_and_is_hardened():
    unit = (pathlib.Path(__file__).resolve().parents[2] / "packaging/linux/quill_nest.service")
    text = unit.read_text()
    for line in ("Type=notify", "User=quill_nest", "NoNewPrivileges=yes", "ProtectSystem=strict",
                 "ReadWritePaths=/var/lib/quill_nest -/srv/quill_nest", "ProtectHome=yes",
                 "PrivateTmp=yes", "RestrictAddressFamilies=AF_INET AF_UNIX",
                 "CapabilityBoundingSet=\n", "SystemCallFilter=@system-service"):
        assert line in text, line
    r = run("systemd-analyze", "security", "--offline=true", str(unit), check=False)
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
    assert m, r.stdout + r.stderr
    print("systemd-analyze security exposure:", m.group(1))
    assert float(m.group(1)) < 2.0


def exec_start():
    text = pathlib.Path(UNIT).read_text()
    return re.search(r"(?m)^ExecStart=(.*)$", text).group(1).split()


def mode_owner(path):
    st = os.lstat(path)
    return (stat.S_IMODE(st.st_mode), pwd.getpwuid(st.st_uid).pw_name,
            grp.getgrgid(st.st_gid).gr_name)


def free_port():
    with socket.socket() as t:
        t.bind(("127.0.0.1", 0))
        return t.getsockname()[1]


def notifications(sock, want, timeout=30.0):
    end = time.monotonic() + timeout
    seen = []
    while time.monotonic() < end:
        sock.settimeout(max(0.1, end - time.monotonic()))
        try:
            msg = sock.recv(4096).decode()
        except socket.timeout:
            break
        seen.append(msg)
        if want in msg.split("\n"):
            return seen
    raise AssertionError(f"no {want} in {seen}")


@pytest.fixture(scope="module")
def machine_lock():
    with open("/tmp/quill-nest-deb-test.lock", "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


@pytest.mark.skipif(os.geteuid() != 0, reason="installing the package needs root")
def test_install_pair_serve_purge(deb, machine_lock):
    if dpkg("-s", PKG, check=False).returncode == 0:
        dpkg("--purge", PKG)
    had_received = os.path.exists(RECEIVED)
    phone = "deb-test-" + os.urandom(3).hex()
    work = tempfile.mkdtemp(prefix="qn-deb-run-")
    proc = None
    try:
        dpkg("-i", str(deb))

        # ---- the user, paths and modes
        user = pwd.getpwnam("quill_nest")
        assert user.pw_uid < 1000 and user.pw_dir == STATE
        assert user.pw_shell in ("/usr/sbin/nologin", "/bin/false")
        assert grp.getgrgid(user.pw_gid).gr_name == "quill_nest"
        assert mode_owner(CFG) == (0o640, "root", "quill_nest")
        assert mode_owner("/etc/quill_nest") == (0o750, "root", "quill_nest")
        assert mode_owner(STATE) == (0o750, "quill_nest", "quill_nest")
        assert os.readlink(f"{STATE}/quill_nest.cfg") == CFG
        assert mode_owner("/usr/bin/quill_nest")[0] == 0o755
        if not had_received:
            assert mode_owner(RECEIVED) == (0o755, "quill_nest", "quill_nest")
        r = run("systemd-analyze", "verify", UNIT, check=False)
        assert r.returncode == 0, r.stdout + r.stderr

        # ---- a private port on loopback, then a phone; add-phone keeps owner and mode
        port = free_port()
        text = pathlib.Path(CFG).read_text()
        text = text.replace("listen_ip = 0.0.0.0", "listen_ip = 127.0.0.1")
        text = re.sub(r"(?m)^port = 8737", f"port = {port}", text)
        with open(CFG, "r+") as f:  # in place: the mode and owner stay as installed
            f.write(text)
            f.truncate()
        r = run("/usr/bin/quill_nest", "add-phone", phone, CFG)
        found = dict(re.findall(r"(?m)^\s+(id|key):\s+(\S+)$", r.stdout))
        assert mode_owner(CFG) == (0o640, "root", "quill_nest")
        assert pathlib.Path(CFG).read_text().startswith(text)
        # Through the service's own path too: the file in /etc changes, the link stays.
        run("/usr/bin/quill_nest", "add-phone", phone + "-b", f"{STATE}/quill_nest.cfg")
        assert os.readlink(f"{STATE}/quill_nest.cfg") == CFG
        assert f"[phone {phone}-b]" in pathlib.Path(CFG).read_text()
        assert mode_owner(CFG) == (0o640, "root", "quill_nest")

        # ---- the unit's command as the service user, with a notify socket of our own
        os.chmod(work, 0o755)
        notify_path = os.path.join(work, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        os.chmod(notify_path, 0o777)
        env = {"PATH": "/usr/bin:/bin", "NOTIFY_SOCKET": notify_path}
        proc = subprocess.Popen(["setpriv", "--reuid=quill_nest", "--regid=quill_nest",
                                 "--init-groups", "--no-new-privs", "--", *exec_start()],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, cwd="/")
        notifications(notify, "READY=1")
        end = time.monotonic() + 30
        while True:
            try:
                p = Phone(port)
                break
            except OSError:
                assert time.monotonic() < end, "the service never listened"
                time.sleep(0.1)
        data = os.urandom(300_000)
        with p:
            p.login(found["id"], found["key"])
            p.upload_saved(data, "beach.jpg", 1_700_000_000)
        stored = f"{RECEIVED}/{phone}/beach.jpg"
        assert pathlib.Path(stored).read_bytes() == data
        assert mode_owner(stored)[1] == "quill_nest"
        log = pathlib.Path(f"{STATE}/quill_nest.log").read_text()
        assert f"listening on 127.0.0.1:{port}" in log
        assert os.path.isfile(f"{STATE}/state/{phone}.txt"), os.listdir(f"{STATE}/state")

        proc.send_signal(signal.SIGTERM)
        notifications(notify, "STOPPING=1")
        assert proc.wait(30) == 0
        proc = None

        # ---- purge: user, configuration and state go; received files stay
        dpkg("--purge", PKG)
        for gone in ("/usr/bin/quill_nest", "/usr/bin/quill_send", UNIT, "/etc/quill_nest", STATE):
            assert not os.path.lexists(gone), gone
        with pytest.raises(KeyError):
            pwd.getpwnam("quill_nest")
        with pytest.raises(KeyError):
            grp.getgrnam("quill_nest")
        assert pathlib.Path(stored).read_bytes() == data
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
        if dpkg("-s", PKG, check=False).returncode == 0:
            dpkg("--purge", PKG, check=False)
        shutil.rmtree(f"{RECEIVED}/{phone}", ignore_errors=True)
        if not had_received:
            shutil.rmtree(RECEIVED, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
