"""The Debian package: built with CPack from the release build, inspected and checked by
lintian, and, as root, installed, paired, run as its unit runs it, used for an upload,
reinstalled and upgraded over an administrator's changes, purged and installed again.

The unit's ExecStart runs as the service user without systemd, with NOTIFY_SOCKET naming
a datagram socket of the test's own, since service mode needs one; where no journal runs,
a socket of the test's own stands in for the journal's too. The install is machine-wide,
so runs from several worktrees take turns through a lock file.
"""

import fcntl
import grp
import gzip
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
EXAMPLE = "/usr/share/quill_nest/quill_nest.cfg.example"
DOC = "/usr/share/doc/quill-nest"
MAN_PAGES = ("/usr/share/man/man8/quill_nest.8.gz", "/usr/share/man/man1/quill_send.1.gz")
STATE = "/var/lib/quill_nest"
JOURNAL = "/run/systemd/journal/socket"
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


def man_warnings(page):
    """What man (as lintian runs it) says about a page besides the page itself."""
    r = run("man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page,
            env={**os.environ, "LC_ALL": "C.UTF-8", "MANROFFSEQ": "", "MANWIDTH": "80"})
    return r.stderr.strip()


def test_contents_modes_and_control(deb):
    listing = run("dpkg-deb", "-c", str(deb)).stdout
    entries = {}
    for line in listing.splitlines():
        parts = line.split()
        entries[parts[5].lstrip(".")] = (parts[0], parts[1])
    assert entries["/usr/bin/quill_nest"] == ("-rwxr-xr-x", "root/root")
    assert entries["/usr/bin/quill_send"] == ("-rwxr-xr-x", "root/root")
    assert entries[UNIT] == ("-rw-r--r--", "root/root")
    for doc in (EXAMPLE, *MAN_PAGES, f"{DOC}/README.md", f"{DOC}/changelog.gz",
                f"{DOC}/copyright", "/usr/share/lintian/overrides/quill-nest"):
        assert entries.get(doc) == ("-rw-r--r--", "root/root"), doc
    # The configuration is the postinst's to make, never the package's: no file in /etc.
    assert not [e for e in entries if e.startswith("/etc")], entries.keys()

    info = run("dpkg-deb", "-I", str(deb)).stdout
    assert re.search(r"(?m)^ Package: quill-nest$", info)
    assert re.search(rf"(?m)^ Version: {re.escape(VERSION)}$", info)
    assert re.search(r"(?m)^ Architecture: amd64$", info)
    depends = re.search(r"(?m)^ Depends: (.*)$", info).group(1)
    for need in ("adduser", "libssl3", "libsystemd0", "libc6"):
        assert need in depends, depends
    maintainer = re.search(r"(?m)^ Maintainer: .+ <[^@>]+@([^>]+)>$", info)
    assert maintainer and maintainer.group(1) != "localhost", info
    # A summary, then an extended description of its own.
    described = re.search(r"(?m)^ Description: (.+)\n((?:  .*\n)+)", info)
    assert described, info
    assert described.group(1) not in described.group(2) and len(described.group(2)) > 200
    assert run("dpkg-deb", "-I", str(deb), "conffiles", check=False).stdout.strip() == ""
    for script in ("postinst", "prerm", "postrm"):
        assert script in info

    out = tempfile.mkdtemp(prefix="qn-deb-x-")
    try:
        run("dpkg-deb", "-x", str(deb), out)
        root = pathlib.Path(out)
        # gzip -9n: no file name and no time in the header, so every build has the same bytes.
        for gz in (*MAN_PAGES, f"{DOC}/changelog.gz"):
            head = (root / gz.lstrip("/")).read_bytes()[:10]
            assert head[:2] == b"\x1f\x8b" and not head[3] & 0x08, gz
            assert head[4:8] == b"\0\0\0\0" and head[8] == 2, gz
        for page in MAN_PAGES:
            assert man_warnings(str(root / page.lstrip("/"))) == "", page
        changelog = gzip.decompress((root / DOC.lstrip("/") / "changelog.gz").read_bytes()).decode()
        assert changelog.startswith(f"quill-nest ({VERSION}) "), changelog.splitlines()[0]
        copyright_text = (root / DOC.lstrip("/") / "copyright").read_text()
        assert copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/")
        assert "License: Expat" in copyright_text
        # The example is what the package runs on: the folder its unit may write to.
        example = (root / EXAMPLE.lstrip("/")).read_text()
        assert re.search(r"(?m)^folder = /srv/quill_nest\b", example)
        assert re.search(r"(?m)^listen_ip = 0\.0\.0\.0\b", example)
    finally:
        shutil.rmtree(out, ignore_errors=True)


def test_lintian_finds_no_error_or_warning(deb):
    assert shutil.which("lintian"), "lintian is missing: tools/install-deps.sh installs it"
    r = run("lintian", "--tag-display-limit", "0", "--display-info", "--fail-on", "error,warning",
            str(deb), check=False)
    tags = [line for line in r.stdout.splitlines() if re.match(r"[A-Z]: ", line)]
    print("lintian:", *tags, sep="\n  ")
    assert r.returncode == 0, r.stdout + r.stderr
    assert not [t for t in tags if t[0] in "EW"], tags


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


def upgraded(deb, out):
    """The same package as a later version whose shipped example changed: what an upgrade
    that changes the default configuration brings."""
    tree = os.path.join(out, "tree")
    run("dpkg-deb", "-R", str(deb), tree)
    control = pathlib.Path(tree, "DEBIAN/control")
    control.write_text(re.sub(r"(?m)^Version: .*$", f"Version: {VERSION}+1", control.read_text()))
    with open(os.path.join(tree, EXAMPLE.lstrip("/")), "a") as f:
        f.write(";a default that changed in the next version\n")
    path = os.path.join(out, f"{PKG}_{VERSION}+1_amd64.deb")
    run("dpkg-deb", "--root-owner-group", "-b", tree, path)
    return path


def install_without_prompt(path):
    r = dpkg("-i", path)
    # A conffile conflict asks; the configuration must never be one.
    for asked in ("Configuration file", "What would you like to do", "conffile"):
        assert asked not in r.stdout + r.stderr, r.stdout + r.stderr
    return r


class StandInJournal:
    """A datagram socket where the journal's would be, when no journal runs here: what the
    service sends to the journal arrives in it. Removed again with what it had to make."""

    def __init__(self):
        self.sock = None
        self.made = []
        if os.path.exists(JOURNAL):
            return
        for d in ("/run/systemd", "/run/systemd/journal"):
            if not os.path.isdir(d):
                os.mkdir(d, 0o755)
                self.made.append(d)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(JOURNAL)
        self.made.append(JOURNAL)
        os.chmod(JOURNAL, 0o666)

    def messages(self):
        """Every MESSAGE= received so far, in order."""
        out = []
        self.sock.setblocking(False)
        while True:
            try:
                data = self.sock.recv(65536).decode()
            except BlockingIOError:
                return out
            out += re.findall(r"(?m)^MESSAGE=(.*)$", data)

    def close(self):
        if self.sock:
            self.sock.close()
        for path in reversed(self.made):
            if os.path.isdir(path):
                os.rmdir(path)
            else:
                os.unlink(path)


@pytest.mark.skipif(os.geteuid() != 0, reason="installing the package needs root")
def test_install_pair_serve_upgrade_purge(deb, machine_lock):
    if dpkg("-s", PKG, check=False).returncode == 0:
        dpkg("--purge", PKG)
    had_received = os.path.exists(RECEIVED)
    phone = "deb-test-" + os.urandom(3).hex()
    work = tempfile.mkdtemp(prefix="qn-deb-run-")
    proc = None
    journal = None
    try:
        first = install_without_prompt(str(deb))
        said = first.stdout + first.stderr
        # The first install says what comes next, and where no systemd runs, that the service
        # did not start and how to run it.
        assert "pair a phone with: sudo quill_nest add-phone NAME" in said, said
        if not os.path.isdir("/run/systemd/system"):
            assert "systemd is not running here, so the service was not started" in said, said
            assert "quill_nest console /var/lib/quill_nest/quill_nest.cfg" in said, said

        # ---- the user, paths and modes; the configuration made from the example
        user = pwd.getpwnam("quill_nest")
        assert user.pw_uid < 1000 and user.pw_dir == STATE
        assert user.pw_shell in ("/usr/sbin/nologin", "/bin/false")
        assert grp.getgrgid(user.pw_gid).gr_name == "quill_nest"
        assert mode_owner(CFG) == (0o640, "root", "quill_nest")
        assert pathlib.Path(CFG).read_bytes() == pathlib.Path(EXAMPLE).read_bytes()
        assert mode_owner("/etc/quill_nest") == (0o750, "root", "quill_nest")
        assert mode_owner(STATE) == (0o750, "quill_nest", "quill_nest")
        assert os.readlink(f"{STATE}/quill_nest.cfg") == CFG
        assert mode_owner("/usr/bin/quill_nest")[0] == 0o755
        if not had_received:
            assert mode_owner(RECEIVED) == (0o2750, "quill_nest", "quill_nest")
        assert "/etc/quill_nest/quill_nest.cfg" not in run("dpkg-query", "-W", "-f=${Conffiles}",
                                                          PKG).stdout
        # The manual pages where man finds them, and lintian's overrides where it looks.
        for page in ("quill_nest", "quill_send"):
            assert run("man", "-w", page).stdout.strip() in MAN_PAGES
        for page in MAN_PAGES:
            assert man_warnings(page) == "", page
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

        # ---- the verbs without a path take the installed configuration; the run modes
        # write nothing into /usr/bin and name the command that works instead
        listed = run("/usr/bin/quill_nest", "list-phones", cwd="/")
        assert phone in listed.stdout and found["id"] in listed.stdout, listed.stdout
        run("/usr/bin/quill_nest", "check-config", cwd="/", check=False)
        paired = run("/usr/bin/quill_nest", "add-phone", phone + "-c", cwd="/")
        assert f"Updated {STATE}/quill_nest.cfg with the phone {phone}-c" in paired.stdout
        assert f"[phone {phone}-c]" in pathlib.Path(CFG).read_text()
        extra = run("/usr/bin/quill_nest", "add-phone", phone + "-d", CFG, "extra", check=False)
        assert extra.returncode == 2 and "usage: quill_nest add-phone NAME" in extra.stderr
        console = run("/usr/bin/quill_nest", "console", cwd="/", check=False, timeout=30)
        assert console.returncode == 1, console
        assert "would go into /usr/bin, a folder of the system's programs" in console.stderr
        # Run as root: the command given runs as the service's account, whose folders they are.
        assert os.geteuid() == 0
        assert console.stderr.rstrip().endswith(
            "as in: sudo -u quill_nest quill_nest console /var/lib/quill_nest/quill_nest.cfg"), \
            console.stderr
        hint = run("/usr/bin/quill_nest", cwd="/", check=False, timeout=30)
        assert hint.returncode == 1
        assert hint.stdout.strip() == ("This is a systemd service. To test it in a terminal: "
                                       "sudo -u quill_nest quill_nest console "
                                       "/var/lib/quill_nest/quill_nest.cfg")
        for verb in ("install-service", "stop-service", "uninstall-service"):
            r = run("/usr/bin/quill_nest", verb, cwd="/", check=False)
            assert r.returncode == 1 and "systemd unit quill_nest" in r.stderr, r
            assert "errno" not in r.stderr, r
        assert not os.path.exists("/usr/bin/state") and not os.path.exists("/usr/bin/quill_nest.log")

        # ---- the unit's command as the service user, with a notify socket of our own
        os.chmod(work, 0o755)
        notify_path = os.path.join(work, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        os.chmod(notify_path, 0o777)
        journal = StandInJournal()
        env = {"PATH": "/usr/bin:/bin", "NOTIFY_SOCKET": notify_path}
        umask = int(re.search(r"(?m)^UMask=(\d+)$", pathlib.Path(UNIT).read_text()).group(1), 8)
        proc = subprocess.Popen(["setpriv", "--reuid=quill_nest", "--regid=quill_nest",
                                 "--init-groups", "--no-new-privs", "--", *exec_start()],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, cwd="/", umask=umask)
        notifications(notify, "READY=1")
        # The status line systemctl shows follows what the service does.
        listening = f"STATUS=listening on 127.0.0.1:{port}"
        notifications(notify, f"{listening}, 0 phones connected, 0 uploads")
        p = Phone(port)
        data = os.urandom(300_000)
        with p:
            p.login(found["id"], found["key"])
            notifications(notify, f"{listening}, 1 phone connected, 0 uploads")
            p.upload_saved(data, "beach.jpg", 1_700_000_000)
        notifications(notify, f"{listening}, 0 phones connected, 0 uploads")
        stored = f"{RECEIVED}/{phone}/beach.jpg"
        assert pathlib.Path(stored).read_bytes() == data
        assert mode_owner(stored)[1] == "quill_nest"
        # Only the service's group reads the family's photos.
        assert mode_owner(stored)[0] == 0o640
        if not had_received:
            assert mode_owner(f"{RECEIVED}/{phone}") == (0o2750, "quill_nest", "quill_nest")
        log = pathlib.Path(f"{STATE}/quill_nest.log").read_text()
        assert f"listening on 127.0.0.1:{port}" in log
        assert os.path.isfile(f"{STATE}/state/{phone}.txt"), os.listdir(f"{STATE}/state")

        proc.send_signal(signal.SIGTERM)
        notifications(notify, "STOPPING=1")
        assert proc.wait(30) == 0
        proc = None
        # The journal got every line of the log, the same messages without the time stamps.
        if journal.sock:
            logged = [line[21:] for line in
                      pathlib.Path(f"{STATE}/quill_nest.log").read_text().splitlines()]
            assert journal.messages() == logged
        else:
            print("a journal runs here: the journal's lines were not read back")
        journal.close()
        journal = None

        # ---- an administrator's changes, then the same package again and a later version:
        # the configuration's bytes, owner and mode stay, and nothing asks
        os.chmod(CFG, 0o600)
        os.chmod("/etc/quill_nest", 0o710)
        before = pathlib.Path(CFG).read_bytes()
        install_without_prompt(str(deb))
        assert pathlib.Path(CFG).read_bytes() == before
        assert mode_owner(CFG) == (0o600, "root", "quill_nest")
        assert mode_owner("/etc/quill_nest") == (0o710, "root", "quill_nest")
        later = upgraded(deb, work)
        install_without_prompt(later)
        assert re.search(rf"(?m)^Version: {re.escape(VERSION)}\+1$", dpkg("-s", PKG).stdout)
        assert "a default that changed" in pathlib.Path(EXAMPLE).read_text()
        assert pathlib.Path(CFG).read_bytes() == before
        assert mode_owner(CFG) == (0o600, "root", "quill_nest")
        assert mode_owner("/etc/quill_nest") == (0o710, "root", "quill_nest")
        assert os.readlink(f"{STATE}/quill_nest.cfg") == CFG

        # ---- purge: configuration and state go; the user and the received files stay
        dpkg("--purge", PKG)
        for gone in ("/usr/bin/quill_nest", "/usr/bin/quill_send", UNIT, "/etc/quill_nest", STATE,
                     *MAN_PAGES):
            assert not os.path.lexists(gone), gone
        assert pwd.getpwnam("quill_nest").pw_uid == user.pw_uid
        assert grp.getgrnam("quill_nest").gr_gid == user.pw_gid
        assert pathlib.Path(stored).read_bytes() == data
        assert mode_owner(stored)[1:] == ("quill_nest", "quill_nest")

        # ---- installed again, it takes the user it left and makes a fresh configuration
        install_without_prompt(str(deb))
        assert pwd.getpwnam("quill_nest").pw_uid == user.pw_uid
        assert pathlib.Path(CFG).read_bytes() == pathlib.Path(EXAMPLE).read_bytes()
        assert mode_owner(CFG) == (0o640, "root", "quill_nest")
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
        if journal is not None:
            journal.close()
        if dpkg("-s", PKG, check=False).returncode == 0:
            dpkg("--purge", PKG, check=False)
        shutil.rmtree(f"{RECEIVED}/{phone}", ignore_errors=True)
        if not had_received:
            shutil.rmtree(RECEIVED, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
