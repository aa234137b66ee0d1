"""The tray icon under Wine on a virtual X display: its looks follow the service, files that
arrive are told in one notification, a network Windows treats as Public is told and its
remedy offered in the menu, it exits when asked, and a second start in the same session adds
no second icon.

One Xvfb and one tray for the whole file. The tray reads the page through a relay that can
add what Wine never reports (a Public network) to the service's own answer. Screenshots of
the menus and of the notifications go to QN_ARTIFACTS/tray/ (XWD read from Xvfb's frame
buffer file, written out as PNG).
"""

import http.server
import json
import os
import shutil
import struct
import subprocess
import threading
import time
import urllib.request
import zlib
from pathlib import Path

import pytest

from conftest import WINDOWS, free_port, host_path

TRAY = os.environ.get("QN_TRAY", "")
PROBE = os.environ.get("QN_TRAY_PROBE", "")
QN_WINE = os.environ.get("QN_WINE", "")
ARTIFACTS = Path(os.environ.get("QN_ARTIFACTS", "/tmp")) / "tray"
XVFB = shutil.which("Xvfb")
PHONE = ("Pixel-7", "zq7idpixel7", "pixel-Key-not-for-eyes")

pytestmark = pytest.mark.skipif(not (WINDOWS and TRAY and PROBE and XVFB),
                                reason="the windows build with Xvfb")


def xwd_to_png(xwd: bytes, out: Path):
    """A 24/32-bit TrueColor XWD (what Xvfb keeps) as an RGB PNG."""
    header = struct.unpack(">25I", xwd[:100])
    size, width, height = header[0], header[4], header[5]
    bits_per_pixel, line_bytes = header[11], header[12]
    ncolors = header[19]
    assert bits_per_pixel == 32, bits_per_pixel
    pixels = xwd[size + ncolors * 12:]
    rows = bytearray()
    for y in range(height):
        line = pixels[y * line_bytes:y * line_bytes + width * 4]
        rows.append(0)
        # Little-endian BGRX to RGB.
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
        rows += rgb

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    out.write_bytes(b"\x89PNG\r\n\x1a\n" +
                    chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                    chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


class Display:
    def __init__(self, root: Path):
        self.fbdir = root / "fb"
        self.fbdir.mkdir()
        for n in range(90, 140):
            if not Path(f"/tmp/.X11-unix/X{n}").exists() and not Path(f"/tmp/.X{n}-lock").exists():
                break
        self.name = f":{n}"
        self.proc = subprocess.Popen(
            [XVFB, self.name, "-screen", "0", "640x480x24", "-fbdir", str(self.fbdir),
             "-nolisten", "tcp"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        end = time.monotonic() + 20
        while not Path(f"/tmp/.X11-unix/X{n}").exists():
            assert self.proc.poll() is None and time.monotonic() < end, "Xvfb did not start"
            time.sleep(0.05)

    def shot(self, name):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / f"{name}.png"
        xwd_to_png((self.fbdir / "Xvfb_screen0").read_bytes(), path)
        return path

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class PageRelay:
    """The service's /status.json on a port of its own, with the hints a test adds put into
    its service object."""

    def __init__(self, page_port):
        self.added = []
        relay = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with urllib.request.urlopen(f"http://127.0.0.1:{page_port}{self.path}",
                                            timeout=10) as r:
                    body = r.read()
                if self.path == "/status.json" and relay.added:
                    doc = json.loads(body)
                    doc["service"]["reach_hints"] = (relay.added +
                                                     doc["service"].get("reach_hints", []))
                    body = json.dumps(doc).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def wine_env(display):
    return dict(os.environ, DISPLAY=display.name)


def wine_cmd(*args):
    # cmake/wine-run.sh clears DISPLAY for the headless tests; this one wants it.
    return ["/usr/lib/wine/wine64", *args]


@pytest.fixture(scope="module")
def desk(tmp_path_factory, module_server_factory):
    root = tmp_path_factory.mktemp("tray")
    display = Display(root)
    srv = module_server_factory(start=False, phones=[PHONE])
    srv.status_port = free_port()
    srv.extra = f"status_port = {srv.status_port}"
    srv.start()
    relay = PageRelay(srv.status_port)
    # The tray reads only the status port of its configuration: the relay's.
    tray_cfg = root / "tray.cfg"
    tray_cfg.write_text(f"status_port = {relay.port}\n")
    env = wine_env(display)
    # A virtual desktop named "shell" has Wine's taskbar, whose notification area the icon
    # goes to. (The session's default desktop was made without a display by the first Wine
    # process of the test run.)
    tray = subprocess.Popen(wine_cmd("explorer", "/desktop=shell,640x480", TRAY, "--config",
                                     host_path(tray_cfg)), env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        yield display, srv, tray, env, relay
    finally:
        # The icon is asked to go first (a test that failed half-way left it), then the
        # desktop's shell is ended.
        try:
            probe(env, "run", TRAY, "--quit")
        except subprocess.TimeoutExpired:
            pass
        if tray.poll() is None:
            tray.kill()
            tray.wait(20)
        relay.close()
        display.close()


def probe(env, *what):
    r = subprocess.run(wine_cmd(PROBE, *what), env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
    return r.returncode, r.stdout.decode().strip()


def wait_for(cond, what, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


APP_KEY = r"HKLM\Software\quill_nest"
PUBLIC_HOME = ('Windows treats the network "Home" as Public, so it blocks phones. Make it '
               'Private in Settings, or allow quill_nest on public networks')


def test_icon_notice_single_instance_and_exit(desk):
    display, srv, _, env, relay = desk
    wait_for(lambda: probe(env, "count") == (0, "1"), "the tray's window")
    time.sleep(2)  # a poll or two: the icon now shows the listening service

    # The menu, as a right click on the icon opens it.
    assert probe(env, "menu")[0] == 0
    time.sleep(1)
    print("menu:", display.shot("menu"))
    assert probe(env, "unmenu")[0] == 0

    # A few files from the phone: one notification for the batch once the phone is quiet.
    with srv.login(PHONE[0]) as p:
        for i in range(3):
            p.upload_saved(b"photo %d " % i * 1000, f"IMG_{i}.jpg", 1_700_000_000)
    time.sleep(6)
    print("notification:", display.shot("notification"))

    # Windows calls the network Public: a notice says so in the page's words, and the menu
    # adds them with the remedy.
    relay.added = [{"cause": "public_network", "text": PUBLIC_HOME}]
    time.sleep(4)
    print("public network notice:", display.shot("public-notice"))
    assert probe(env, "menu")[0] == 0
    time.sleep(1)
    print("public network menu:", display.shot("public-menu"))
    # Its fifth item (the keys pass over separators, not over the greyed words): the program's
    # own verb, run as an administrator, records the rules it added (Wine's netsh adds none).
    wine_reg = ["/usr/lib/wine/wine64", "reg"]
    subprocess.run(wine_reg + ["delete", APP_KEY, "/v", "PublicNetworks", "/f"], env=env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert probe(env, "pick", "5")[0] == 0
    try:
        wait_for(lambda: b"0x1" in subprocess.run(
            wine_reg + ["query", APP_KEY, "/v", "PublicNetworks"], env=env,
            stdin=subprocess.DEVNULL, capture_output=True).stdout, "allow-public's record")
    finally:
        subprocess.run(wine_reg + ["delete", APP_KEY, "/v", "PublicNetworks", "/f"], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    relay.added = []

    # A second start in the same session leaves the one icon and ends at once.
    assert probe(env, "run", TRAY)[0] == 0
    assert probe(env, "count") == (0, "1")

    # The tooltip, with the pointer resting on the icon at the taskbar's right end (once the
    # notification has gone: a click on it closes it).
    probe(env, "point", "629", "469")
    time.sleep(1.5)
    print("tooltip:", display.shot("tooltip"))

    # Asked to go, it goes.
    assert probe(env, "run", TRAY, "--quit")[0] == 0
    assert probe(env, "count") == (0, "0")
