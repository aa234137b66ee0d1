"""The status page on 127.0.0.1: what a browser shows while a phone uploads, the JSON behind
it, and what the page's listener refuses to do."""

import json
import os
import random
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from html.parser import HTMLParser
from pathlib import Path

import pytest

import pictures
from browser import Browser
from conftest import TMP_BASE, WINDOWS, free_port
from phone import NO_KEY, NO_PHONE, Connection, Phone, http_get, name_hex

PHONE = ("alpha", "zq7idalpha", "alpha-Key-not-for-eyes")
MTIME = 1714397045
BIG = 200 * 1024 * 1024
ARTIFACTS = Path(os.environ.get("QN_ARTIFACTS") or Path(TMP_BASE) / "qn-artifacts")
SANITIZER = os.environ.get("QN_SANITIZER", "")
# What the browser shows depends on the page's bytes, which the plain and Windows builds
# serve alike; under a sanitizer the browser would only repeat those runs, slower.
CHROMIUM = None if SANITIZER else shutil.which("chromium")
NO_BROWSER = ("the browser's view is checked in the plain build" if SANITIZER else
              "chromium is not installed (tools/install-deps.sh)")
# How much longer the slower builds may take over what the page answers in.
SLOWDOWN = 5.0 if WINDOWS or SANITIZER == "tsan" else (2.0 if SANITIZER == "asan" else 1.0)


@pytest.fixture(scope="module")
def srv(module_server_factory):
    s = module_server_factory(start=False, phones=[PHONE])
    s.status_port = free_port()
    s.extra = f"status_port = {s.status_port}"
    return s.start()


def get(srv, path, host=None):
    host = host or f"127.0.0.1:{srv.status_port}"
    return http_get(srv.status_port, f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())


def status_json(srv):
    head, body = get(srv, "/status.json")
    assert head.startswith("HTTP/1.1 200 OK\r\n"), head
    return json.loads(body)


class Dom(HTMLParser):
    """The rows of the page's tables as lists of cell texts, and its progress bars."""

    def __init__(self, html):
        super().__init__()
        self.tables = {}
        self.bars = []
        self._table = None
        self._row = None
        self._cell = None
        self.feed(html)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "table":
            self._table = self.tables.setdefault(a.get("id"), [])
        elif tag == "tr" and self._table is not None:
            self._row = []
        elif tag == "td" and self._row is not None:
            self._cell = ""
        elif tag == "progress":
            self.bars.append((int(a["value"]), int(a["max"])))

    def handle_endtag(self, tag):
        if tag == "td" and self._row is not None and self._cell is not None:
            self._row.append(self._cell)
            self._cell = None
        elif tag == "tr" and self._row is not None:
            if self._row:
                self._table.append(self._row)
            self._row = None
        elif tag == "table":
            self._table = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data


def browse(srv, screenshot=None):
    """The page as headless Chromium renders it after its script ran."""
    with tempfile.TemporaryDirectory(prefix="qn-chromium-", dir=TMP_BASE) as profile:
        base = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                f"--user-data-dir={profile}", "--virtual-time-budget=1500"]
        url = f"http://127.0.0.1:{srv.status_port}/"
        if screenshot:
            subprocess.run(base + ["--window-size=1200,900", f"--screenshot={screenshot}", url],
                           check=True, capture_output=True, timeout=60)
        out = subprocess.run(base + ["--dump-dom", url], check=True, capture_output=True,
                             timeout=60)
    return Dom(out.stdout.decode("utf-8"))


class PacedUpload(threading.Thread):
    """Uploads BIG bytes in steps the test releases one by one, then the digest line."""

    def __init__(self, srv, name, steps):
        super().__init__(daemon=True)
        self.srv, self.name, self.steps = srv, name, steps
        self.data = random.Random(7).randbytes(BIG)
        self.go = threading.Semaphore(0)
        self.sent = threading.Semaphore(0)
        self.reply = None
        self.secrets = []

    def run(self):
        p = Phone(self.srv.port).login(PHONE[1], PHONE[2])
        nhex = name_hex(self.name)
        req, first = p.offer(BIG, MTIME, nhex)
        assert first == "SEND 0", first
        digest = p.data_digest(req, BIG, MTIME, nhex, self.data)
        self.secrets = [p.server_nonce, p.client_nonce, p.session_key.hex(), digest]
        at = 0
        for step in self.steps:
            self.go.acquire()
            p.send(memoryview(self.data)[at:step])
            at = step
            self.sent.release()
        self.go.acquire()
        p.send(memoryview(self.data)[at:])
        p.send_line(digest)
        self.reply = (p.recv_line(), p.saved_reply(req))
        p.close()
        self.sent.release()


def wait_for(what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        value = what()
        if value:
            return value
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.1)


def upload_received(srv):
    uploads = status_json(srv)["uploads"]
    return uploads[0]["received"] if uploads else 0


@pytest.mark.skipif(CHROMIUM is None, reason=NO_BROWSER)
def test_browser_sees_phone_progress_saved_file_and_refusal(srv):
    # A wrong key first: it must show among the refusals, without the id it sent.
    with Phone(srv.port) as bad:
        bad.hello(PHONE[1])
        assert bad.auth(bad.client_proof("not the key")) == NO_KEY

    steps = [40 * 1024 * 1024, 90 * 1024 * 1024]
    up = PacedUpload(srv, "VID_status.mp4", steps)
    up.start()
    looks = []
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    kind = os.environ.get("QN_BUILD_KIND", "linux")
    for i, step in enumerate(steps):
        up.go.release()
        assert up.sent.acquire(timeout=120)
        wait_for(lambda: upload_received(srv) >= step)
        shot = ARTIFACTS / f"status-page-uploading-{kind}.png" if i == 1 else None
        looks.append(browse(srv, screenshot=shot))
    first, second = looks
    for dom in looks:
        assert [r[0] for r in dom.tables["phones"]] == ["alpha"]
        assert dom.tables["uploads"][0][:2] == ["alpha", "VID_status.mp4"]
        assert len(dom.bars) == 1 and dom.bars[0][1] == BIG
    assert steps[0] <= first.bars[0][0] < second.bars[0][0], (first.bars, second.bars)
    # The phone's connection time and address are shown while it uploads.
    assert second.tables["phones"][0][2] == "127.0.0.1"

    up.go.release()
    assert up.sent.acquire(timeout=300)
    up.join(10)
    got, want = up.reply
    assert got == want

    shot = ARTIFACTS / f"status-page-{kind}.png"
    after = browse(srv, screenshot=shot)
    assert shot.stat().st_size > 0
    assert after.bars == []
    recent = after.tables["recent"]
    assert recent[0][1:3] == ["alpha", "VID_status.mp4"], recent
    assert recent[0][3] == "200.0 MiB"
    # The refusal names the phone whose id was found, by its name alone.
    refusals = after.tables["refusals"]
    assert ["alpha", "127.0.0.1", "wrong key"] in [r[1:] for r in refusals], refusals
    phone_row = after.tables["phones"][0]
    assert phone_row[3] == "1" and phone_row[4] == "1", phone_row

    # The JSON says the same, and nothing secret is anywhere on the page or in the data.
    data = status_json(srv)
    assert [p["name"] for p in data["phones"]] == ["alpha"]
    assert data["phones"][0]["received_24h"] == 1
    assert data["phones"][0]["received_total"] == 1
    assert data["phones"][0]["last_connection"]["address"] == "127.0.0.1"
    assert data["recent"][0]["name"] == "VID_status.mp4"
    assert data["recent"][0]["size"] == BIG
    assert data["recent"][0]["duplicate"] is False
    assert {"address": "127.0.0.1", "reason": "wrong key", "phone": "alpha"} in [
        {k: r.get(k) for k in ("address", "reason", "phone")} for r in data["refusals"]]
    assert data["service"]["port"] == srv.port
    assert data["service"]["status_port"] == srv.status_port
    _, page = get(srv, "/")
    for text in (get(srv, "/status.json")[1], page):
        for secret in [PHONE[1], PHONE[2], *up.secrets]:
            assert secret.lower().encode() not in text.lower(), secret
    # Binding the page logged nothing.
    assert not [m for m in srv.messages() if m.startswith("status page")]


def test_upload_progress_in_json(srv):
    """received grows between two looks and resumed_from shows where a resume began."""
    name = "IMG_resume.jpg"
    data = random.Random(3).randbytes(8 * 1024 * 1024)
    nhex = name_hex(name)
    with Phone(srv.port).login(PHONE[1], PHONE[2]) as p:
        req, first = p.offer(len(data), MTIME, nhex)
        assert first == "SEND 0"
        p.send(data[:3 * 1024 * 1024])
    # The cut connection leaves 3 MiB; the next offer resumes there.
    srv.wait_log(lambda m: "IMG_resume.jpg interrupted at" in m)
    with Phone(srv.port).login(PHONE[1], PHONE[2]) as p:
        req, first = p.offer(len(data), MTIME, nhex)
        assert first == f"SEND {3 * 1024 * 1024}"
        p.send(data[3 * 1024 * 1024:5 * 1024 * 1024])
        look1 = wait_for(lambda: [u for u in status_json(srv)["uploads"]
                                  if u["received"] >= 5 * 1024 * 1024])[0]
        assert look1["resumed_from"] == 3 * 1024 * 1024
        assert look1["size"] == len(data)
        assert look1["file"] == name and look1["phone"] == "alpha"
        p.send(data[5 * 1024 * 1024:7 * 1024 * 1024])
        look2 = wait_for(lambda: [u for u in status_json(srv)["uploads"]
                                  if u["received"] >= 7 * 1024 * 1024])[0]
        assert look2["received"] > look1["received"]
        assert look2["rate"] > 0 and look2["eta_s"] is not None
        p.send(data[7 * 1024 * 1024:])
        p.send_line(p.data_digest(req, len(data), MTIME, nhex, data))
        assert p.recv_line() == p.saved_reply(req)
    assert status_json(srv)["uploads"] == []


def test_only_loopback_and_only_get(srv):
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.2", srv.status_port), timeout=5).close()
    head, _ = get(srv, "/status.json", host=f"rebound.example:{srv.status_port}")
    assert head.startswith("HTTP/1.1 403 ")
    head, _ = http_get(srv.status_port, b"POST /status.json HTTP/1.1\r\n\r\n")
    assert head.startswith("HTTP/1.1 405 ")
    head, _ = get(srv, "/sendling.apk")
    assert head.startswith("HTTP/1.1 404 ")


def test_hostile_requests_are_dropped_without_hurting_an_upload(srv):
    name = "VID_busy.mp4"
    data = random.Random(5).randbytes(32 * 1024 * 1024)
    nhex = name_hex(name)
    with Phone(srv.port).login(PHONE[1], PHONE[2]) as p:
        req, first = p.offer(len(data), MTIME, nhex)
        assert first == "SEND 0"
        p.send(data[:1024 * 1024])

        # A request of 1 MiB is cut off: no reply, the connection ends.
        with Connection(srv.status_port, timeout=20) as big:
            try:
                big.send(b"GET / HTTP/1.1\r\nX-Pad: " + b"a" * (1024 * 1024))
            except OSError:
                pass  # the server closed while we were still sending
            assert big.recv_all() == b""
        # A request that trickles is cut off at its deadline.
        t0 = time.monotonic()
        with Connection(srv.status_port, timeout=20) as slow:
            slow.send(b"GET / HTTP/1.1\r\n")
            closed = False
            while time.monotonic() - t0 < 15:
                try:
                    slow.send(b"X")
                except OSError:
                    closed = True
                    break
                slow.sock.settimeout(0.3)
                try:
                    if slow.sock.recv(1) == b"":
                        closed = True
                        break
                except socket.timeout:
                    pass
                except OSError:
                    closed = True
                    break
            assert closed, "a trickling request was never dropped"
        assert time.monotonic() - t0 < 12

        # The upload went on all along, and the page still answers.
        p.send(data[1024 * 1024:])
        p.send_line(p.data_digest(req, len(data), MTIME, nhex, data))
        assert p.recv_line() == p.saved_reply(req)
    assert status_json(srv)["recent"][0]["name"] == name


class Hog(threading.Thread):
    """A local client that holds the status page as long as it can: trickling a byte now
    and then, saying nothing, or giving up early, and back the moment it is closed."""

    def __init__(self, port, kind, stop, delay):
        super().__init__(daemon=True)
        self.port, self.kind, self.stop, self.delay = port, kind, stop, delay
        self.connections = 0

    def run(self):
        time.sleep(self.delay)  # apart, so their deadlines do not all fall at once
        while not self.stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            except OSError:
                time.sleep(0.05)
                continue
            self.connections += 1
            with s:
                try:
                    self.hold(s)
                except OSError:
                    pass  # closed by the server

    def hold(self, s):
        if self.kind != "silent":
            s.sendall(b"GET / HTTP/1.1\r\nX-Slow: ")
        s.settimeout(0.3)
        give_up = time.monotonic() + 1.5
        while not self.stop.is_set():
            try:
                if s.recv(1) == b"":
                    return
            except socket.timeout:
                pass
            if self.kind == "gives_up" and time.monotonic() > give_up:
                return
            if self.kind == "trickles":
                s.send(b"a")


def test_trickling_clients_do_not_keep_the_page_away(srv):
    stop = threading.Event()
    kinds = ["trickles", "silent", "trickles", "gives_up"] * 2
    hogs = [Hog(srv.status_port, k, stop, 0.12 * i) for i, k in enumerate(kinds)]
    for h in hogs:
        h.start()
    took = []
    try:
        wait_for(lambda: all(h.connections for h in hogs))
        end = time.monotonic() + 10
        while time.monotonic() < end:
            t0 = time.monotonic()
            head, body = get(srv, "/status.json")
            took.append(time.monotonic() - t0)
            assert head.startswith("HTTP/1.1 200 OK\r\n"), (len(took), head)
            assert json.loads(body)["service"]["status_port"] == srv.status_port
            time.sleep(0.5)
        # The phones' listener never noticed.
        with srv.login("alpha"):
            pass
    finally:
        stop.set()
        for h in hogs:
            h.join(10)
    # Answered every time without waiting out a slow client's 2-s deadline.
    assert max(took) < 2.0 * SLOWDOWN, took
    assert sum(h.connections for h in hogs) > 2 * len(hogs), "they were closed and came back"


def test_status_port_zero_opens_nothing(server_factory):
    s = server_factory(start=False, phones=[PHONE])
    s.extra = "status_port = 0"
    s.start()
    # Not even the default neighbour of the phone port.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", s.port + 1), timeout=5).close()
    with s.login("alpha"):
        pass
    assert not [m for m in s.messages() if m.startswith("status page")]


def _with_page(server_factory):
    s = server_factory(start=False, phones=[PHONE])
    s.status_port = free_port()
    s.extra = f"status_port = {s.status_port}"
    return s.start()


def test_hints_name_what_arrived_and_never_probes_when_phones_connect_by_address(
        server_factory):
    # A phone given the address connects without a probe: nothing to warn about.
    by_address = _with_page(server_factory)
    with by_address.login("alpha"):
        pass
    service = status_json(by_address)["service"]
    assert "reach_hint" not in service and "reach_hints" not in service, service
    # The loopback listen_ip of these tests is what check-config reports of it.
    findings = status_json(by_address)["config_findings"]
    assert any("phones on the network cannot connect" in f for f in findings), findings

    # Probes answered (from this PC: the listener takes it), nobody connecting: TCP.
    probed = _with_page(server_factory)
    assert probed.discover() == b"QUILL_NEST!"
    hints = wait_for(lambda: status_json(probed)["service"].get("reach_hints"))
    assert [h["cause"] for h in hints] == ["tcp_blocked"], hints
    assert f"a firewall may block TCP port {probed.port}." in hints[0]["text"]
    assert status_json(probed)["service"]["reach_hint"] == hints[0]["text"]


def test_port_in_use_is_logged_once_and_taken_when_free(server_factory):
    taker = socket.socket()
    taker.bind(("127.0.0.1", 0))
    taker.listen(1)
    port = taker.getsockname()[1]
    s = server_factory(start=False, phones=[PHONE])
    s.extra = f"status_port = {port}"
    s.start()
    line = f"status page not available: 127.0.0.1:{port} is in use"
    s.wait_log(line)
    # Phones are served as if nothing happened.
    with s.login("alpha"):
        pass
    time.sleep(7)  # two reloads retry silently
    assert s.messages().count(line) == 1
    taker.close()
    s.status_port = port
    wait_for(lambda: _answers(port))
    assert s.messages().count(line) == 1
    assert not [m for m in s.messages() if m.startswith("listening on")][1:]


def _answers(port):
    try:
        head, _ = http_get(port, b"GET /status.json HTTP/1.1\r\n\r\n")
    except OSError:
        return False
    return head.startswith("HTTP/1.1 200 ")


# ---- the pictures of what arrived, the chart, the layout, a restart ----

THUMB = pictures.jpeg(40, 30)
# Too large to be shown whole: only its embedded thumbnail can stand for it in the strip.
CAMERA = pictures.exif_jpeg(pictures.jpeg(64, 48), THUMB, pad_to=5 * 1024 * 1024)
LEAF = pictures.png(20, 10)
CLIP = pictures.film(64 * 1024)
FAKE = b"<!DOCTYPE html><html><script>document.title = 'ran'</script></html>"
# A browser shows no HEIC: its embedded thumbnail stands for it, and a click opens that.
PHONE_HEIC = pictures.heic(THUMB)
PICTURES = [("IMG_camera.jpg", CAMERA), ("IMG_leaf.png", LEAF), ("VID_clip.mp4", CLIP),
            ("IMG_fake.jpg", FAKE), ("IMG_phone.heic", PHONE_HEIC)]


@pytest.fixture(scope="module")
def browser():
    if CHROMIUM is None:
        pytest.skip(NO_BROWSER)
    b = Browser(TMP_BASE)
    yield b
    b.close()


@pytest.fixture(scope="module")
def arrived(srv):
    """The pictures uploaded once for the tests that look at them; their entries."""
    upload(srv, PICTURES)
    recent = status_json(srv)["recent"]
    return {name: next(e for e in recent if e["name"] == name) for name, _ in PICTURES}


def upload(srv, files):
    with Phone(srv.port).login(PHONE[1], PHONE[2]) as p:
        for name, data in files:
            assert p.upload_saved(data, name, MTIME) == 0, name


def header(head, name):
    for line in head.split("\r\n")[1:]:
        k, _, v = line.partition(":")
        if k.lower() == name.lower():
            return v.strip()
    return None


def test_pictures_are_served_from_the_files_by_their_signature(srv, arrived):
    cam, leaf, clip, fake, heic = (arrived[n] for n, _ in PICTURES)
    assert (cam["kind"], leaf["kind"], clip["kind"], fake["kind"], heic["kind"]) == (
        "image", "image", "video", "other", "heif")
    assert clip["thumb"] is None and clip["image"] is None
    assert fake["thumb"] is None and fake["image"] is None, "HTML named .jpg is never served"
    assert heic["image"] is None, "a HEIC itself is never served"
    for path, body, kind in [(cam["thumb"], THUMB, "image/jpeg"), (cam["image"], CAMERA,
                                                                   "image/jpeg"),
                             (leaf["thumb"], LEAF, "image/png"),
                             (heic["thumb"], THUMB, "image/jpeg")]:
        head, got = get(srv, path)
        assert head.startswith("HTTP/1.1 200 OK\r\n"), (path, head)
        assert header(head, "Content-Type") == kind, head
        assert header(head, "X-Content-Type-Options") == "nosniff"
        assert got == body, path
    # HEAD says the same without the body.
    port = srv.status_port
    head, got = http_get(port, f"HEAD {leaf['thumb']} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n"
                         .encode())
    assert head.startswith("HTTP/1.1 200 OK\r\n") and got == b""
    assert header(head, "Content-Length") == str(len(LEAF))
    head, got = http_get(port, f"HEAD / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    assert head.startswith("HTTP/1.1 200 OK\r\n") and got == b""
    assert int(header(head, "Content-Length")) > 1000


def test_only_a_listed_entry_by_its_number_is_served(srv, arrived):
    numbers = [int(e["thumb"].rsplit("/", 1)[1]) for e in arrived.values() if e["thumb"]]
    clip_number = int(arrived["IMG_camera.jpg"]["thumb"].rsplit("/", 1)[1]) + 2
    heic_number = int(arrived["IMG_phone.heic"]["thumb"].rsplit("/", 1)[1])
    for path in [f"/thumb/{max(numbers) + 1000}", f"/image/{clip_number}",
                 f"/image/{heic_number}",
                 "/thumb/../status.json", "/thumb/..%2f..%2fstate%2falpha.txt", "/image/..",
                 "/thumb/IMG_leaf.png", "/image/IMG_camera.jpg", "/thumb/", "/thumb/1/2",
                 "/thumb/-1"]:
        head, _ = get(srv, path)
        assert head.startswith("HTTP/1.1 404 "), (path, head)
    head, _ = get(srv, arrived["IMG_leaf.png"]["thumb"], host=f"rebound.example:{srv.status_port}")
    assert head.startswith("HTTP/1.1 403 ")


@pytest.mark.skipif(CHROMIUM is None, reason=NO_BROWSER)
def test_strip_shows_each_picture_and_a_tile_for_the_rest(srv, arrived, browser):
    browser.open(f"http://127.0.0.1:{srv.status_port}/")
    shown = browser.evaluate(
        "Promise.all(Array.from(document.querySelectorAll('#strip img')).map(function (i) {"
        " return i.decode().then(function () { return [i.alt, i.naturalWidth, i.naturalHeight,"
        " i.parentNode.getAttribute('href')]; }, function () { return [i.alt, 0, 0, ''] }); }))")
    # Each picture is named with the phone it came from.
    assert all(alt.endswith(" from alpha") for alt, _, _, _ in shown), shown
    by_name = {alt[:-len(" from alpha")]: (w, h, href) for alt, w, h, href in shown}
    assert by_name["IMG_camera.jpg"][:2] == (40, 30), shown
    assert by_name["IMG_camera.jpg"][2] == arrived["IMG_camera.jpg"]["image"]
    assert by_name["IMG_leaf.png"][:2] == (20, 10), shown
    assert by_name["IMG_phone.heic"] == (40, 30, arrived["IMG_phone.heic"]["thumb"]), shown
    tiles = browser.evaluate(
        "Array.from(document.querySelectorAll('#strip .tile')).map(function (t) {"
        " return [t.parentNode.lastChild.textContent, t.getAttribute('data-kind')]; })")
    assert ["VID_clip.mp4", "video"] in tiles and ["IMG_fake.jpg", "other"] in tiles, tiles
    assert browser.evaluate("document.title") == "quill_nest status"
    # The bytes just received are on the chart.
    assert browser.evaluate("document.querySelectorAll('#chart rect').length") >= 1
    chart = status_json(srv)["chart"]
    assert chart["bucket_s"] == 10 and len(chart["bytes"]) == 90
    assert sum(chart["bytes"]) >= sum(len(d) for _, d in PICTURES)


@pytest.mark.skipif(CHROMIUM is None, reason=NO_BROWSER)
def test_page_fits_a_phone_screen_in_light_and_dark(srv, arrived, browser):
    # More saves than the list shows at first, so the refusals stay within reach.
    upload(srv, [(f"IMG_small_{i}.png", pictures.png(4 + i, 4)) for i in range(8)])
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    kind = os.environ.get("QN_BUILD_KIND", "linux")
    colours = {}
    for dark in (False, True):
        scheme = "dark" if dark else "light"
        browser.open(f"http://127.0.0.1:{srv.status_port}/", width=360, height=800, dark=dark)
        assert browser.evaluate(
            "document.documentElement.scrollWidth <= window.innerWidth"), scheme
        assert browser.evaluate(
            "Array.from(document.querySelectorAll('#recent tbody tr'))"
            ".filter(function (r) { return r.getClientRects().length > 0; }).length") <= 10
        colours[scheme] = browser.evaluate(
            "getComputedStyle(document.documentElement).backgroundColor")
        browser.screenshot(ARTIFACTS / f"status-page-360-{scheme}-{kind}.png")
        browser.open(f"http://127.0.0.1:{srv.status_port}/", width=1280, height=900, dark=dark)
        # Side by side: the refusals start beside the phones, not below the recent list.
        assert browser.evaluate(
            "document.getElementById('refusals').getBoundingClientRect().top <"
            " document.getElementById('recent').getBoundingClientRect().top"), scheme
        browser.screenshot(ARTIFACTS / f"status-page-wide-{scheme}-{kind}.png")
    assert colours["light"] != colours["dark"], colours
    assert (ARTIFACTS / f"status-page-360-dark-{kind}.png").stat().st_size > 0


def test_a_restart_keeps_the_recent_saves_and_the_day(server_factory):
    s = server_factory(start=False, phones=[PHONE])
    s.status_port = free_port()
    s.extra = f"status_port = {s.status_port}"
    s.start()
    upload(s, [("IMG_before.png", LEAF), ("VID_before.mp4", CLIP)])
    s.stop()
    s.start()
    wait_for(lambda: _answers(s.status_port))
    data = status_json(s)
    assert [e["name"] for e in data["recent"]] == ["VID_before.mp4", "IMG_before.png"]
    leaf = data["recent"][1]
    head, body = get(s, leaf["thumb"])
    assert head.startswith("HTTP/1.1 200 OK\r\n") and body == LEAF
    phone = data["phones"][0]
    # What the log says of the day stands for the run before: its last connection too.
    assert phone["last_connection"] is not None and \
        phone["last_connection"]["address"] == "127.0.0.1", phone
    assert phone["received_24h"] == 2 and phone["bytes_24h"] == len(LEAF) + len(CLIP)
    assert phone["received_total"] == 2 and phone["bytes_total"] == len(LEAF) + len(CLIP)
    assert sum(data["chart"]["bytes"]) == len(LEAF) + len(CLIP)
    # A file replaced since it was saved is not the one listed.
    stored = next(s.received.rglob("IMG_before.png"))
    stored.write_bytes(LEAF)
    os.utime(stored, (MTIME + 60, MTIME + 60))
    head, _ = get(s, leaf["thumb"])
    assert head.startswith("HTTP/1.1 404 "), head
    assert status_json(s)["recent"][1]["kind"] == "gone"


# ---- a household's page: three phones, long names, month folders, an upload running ----

HOUSEHOLD = [("Ben-iPhone-15-Pro-Max", "zq7idben", "ben-Key-not-for-eyes"),
             ("Anna-Pixel-8a", "zq7idanna", "anna-Key-not-for-eyes"),
             ("kitchen-tablet", "zq7idtab", "tab-Key-not-for-eyes")]
HELD_SIZE = 48 * 1024 * 1024
# axe-core as the npm registry ships it, installed by tools/install-deps.sh (tests/e2e/package.json
# pins the release).
AXE_JS = Path(__file__).parent / "node_modules" / "axe-core" / "axe.min.js"
# Every WCAG 2 rule of levels A and AA that axe-core knows.
AXE_RUN = ("axe.run(document, {runOnly: {type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a',"
           " 'wcag21aa', 'wcag22aa']}}).then(function (r) { return r.violations.map(function (v)"
           " { return [v.id, v.impact, v.help, v.nodes.map(function (n) {"
           " return n.target.join(' '); })]; }); })")
# What sticks out of the window or out of its own box, so a person cannot see or reach it;
# and time stamps broken over lines.
CUT_OFF = r"""(function () {
  var out = [], root = document.documentElement, vw = root.clientWidth;
  function named(el) {
    return el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") +
      (typeof el.className === "string" && el.className ? "." + el.className : "") + " " +
      JSON.stringify((el.textContent || "").slice(0, 30));
  }
  if (root.scrollWidth > vw) out.push("the page scrolls sideways: " + root.scrollWidth);
  var unseen = new Set();
  document.querySelectorAll("body *").forEach(function (el) {
    if (el.ownerSVGElement) return;
    var r = el.getBoundingClientRect();
    /* Not shown, or shown to screen readers alone, and all inside it. */
    if (unseen.has(el.parentElement) || r.width < 2 || r.height < 2) {
      unseen.add(el);
      return;
    }
    if (r.left < -0.5 || r.right > vw + 0.5) out.push(named(el) + " reaches past the window");
    if (el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1)
      out.push(named(el) + " holds more than it shows: " + el.scrollWidth + " > " + el.clientWidth);
  });
  document.querySelectorAll("td.when").forEach(function (el) {
    var range = document.createRange();
    range.selectNodeContents(el);
    var tops = {};
    Array.prototype.forEach.call(range.getClientRects(), function (q) { tops[Math.round(q.top)] = 1; });
    if (Object.keys(tops).length > 1) out.push(named(el) + " breaks over lines");
  });
  return out;
})()"""


class HeldUpload:
    """An upload that stays in progress while the test looks: a piece now and then keeps
    the session well inside its time-out; at the end the phone goes away, as phones do."""

    def __init__(self, srv, phone, name, size=HELD_SIZE):
        _, pid, key = next(h for h in srv.phones if h[0] == phone)
        self.data = random.Random(11).randbytes(size)
        self.p = Phone(srv.port).login(pid, key)
        self.srv, self.at = srv, 0
        _, first = self.p.offer(size, MTIME, name_hex(name))
        assert first == "SEND 0", first

    def step(self, n=2 * 1024 * 1024):
        self.p.send(memoryview(self.data)[self.at:self.at + n])
        self.at += n
        wait_for(lambda: upload_received(self.srv) >= self.at)

    def close(self):
        self.p.close()
        wait_for(lambda: status_json(self.srv)["uploads"] == [])


@pytest.fixture(scope="module")
def household(module_server_factory):
    s = module_server_factory(start=False, phones=HOUSEHOLD, split_month="yes")
    s.status_port = free_port()
    s.extra = f"status_port = {s.status_port}"
    s.start()
    for i, (name, pid, key) in enumerate(HOUSEHOLD):
        with Phone(s.port).login(pid, key) as p:
            for j in range(3):
                picture = pictures.png(8 + i, 6 + j)
                assert p.upload_saved(picture, f"IMG_20240429_14030{j}_{name}.png", MTIME) == 0
    # A known phone with a wrong key, and a stranger.
    with Phone(s.port) as bad:
        bad.hello(HOUSEHOLD[0][1])
        assert bad.auth(bad.client_proof("not the key")) == NO_KEY
    with Phone(s.port) as stranger:
        stranger.hello("zq7idnobody")
        assert stranger.auth(stranger.client_proof("not the key")) == NO_PHONE
    return s


def test_household_refusals_and_folders_in_json(household):
    data = status_json(household)
    refused = {r["reason"]: r for r in data["refusals"]}
    assert refused["wrong key"]["phone"] == HOUSEHOLD[0][0], refused
    assert "phone" not in refused["unknown phone"], refused
    # The log keeps its own lines, with the id where it always had it.
    assert f"refused 127.0.0.1: wrong key for {HOUSEHOLD[0][0]} (id {HOUSEHOLD[0][1]})" in \
        household.messages()
    assert len(data["recent"]) == 9
    for e in data["recent"]:
        home = household.phone_dir(e["phone"])
        stored = next(home.rglob(e["name"]))
        assert stored.parent != home, "month folders were asked for"
        assert e["folder"] == stored.parent.relative_to(home).as_posix(), e
    text = get(household, "/status.json")[1] + get(household, "/")[1]
    for _, pid, key in HOUSEHOLD:
        assert pid.encode() not in text and key.encode() not in text


@pytest.mark.skipif(CHROMIUM is None, reason=NO_BROWSER)
def test_household_page_fits_every_width_and_passes_axe(household, browser):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    kind = os.environ.get("QN_BUILD_KIND", "linux")
    url = f"http://127.0.0.1:{household.status_port}/"
    held = HeldUpload(household, HOUSEHOLD[0][0],
                      "VID_20240429_140000_the_whole_birthday_party_in_one_go.mp4")
    try:
        for width in (360, 414, 600, 800, 1000, 1280, 1920):
            for dark in (False, True):
                scheme = "dark" if dark else "light"
                held.step()
                browser.open(url, width=width, height=900, dark=dark)
                look = f"{width} px, {scheme}"
                assert browser.evaluate("document.querySelectorAll('#uploads progress')"
                                        ".length") == 1, look
                assert browser.evaluate("document.title") == "receiving 1 file \u2014 quill_nest"
                assert browser.evaluate(CUT_OFF) == [], look
                if width not in (360, 1280):
                    continue
                browser.screenshot(ARTIFACTS / f"status-page-household-{width}-{scheme}-{kind}.png")
                if not AXE_JS.is_file():
                    pytest.fail(f"{AXE_JS} is missing: tools/install-deps.sh installs axe-core")
                browser.evaluate(AXE_JS.read_text(encoding="utf-8") + "\n;true")
                # Nothing serious or critical, and nothing lesser either.
                found = browser.evaluate(AXE_RUN)
                assert found == [], (look, found)
                # The chart reads at a phone's width too: a time axis, a scale with its unit,
                # and the totals as its text.
                chart = browser.evaluate(
                    "[document.getElementById('chart').getBoundingClientRect().height,"
                    " document.getElementById('axis').textContent,"
                    " document.getElementById('scale-top').textContent,"
                    " document.getElementById('chart-note').textContent,"
                    " (function () { var r = Array.from(document.querySelectorAll('#axis span'))"
                    ".map(function (e) { return e.getBoundingClientRect(); });"
                    " return r.slice(1).every(function (b, i) { return b.left > r[i].right; });"
                    " })()]")
                assert chart[0] >= 100, (look, chart)
                assert "15 min ago" in chart[1] and "now" in chart[1], (look, chart)
                assert chart[2].split(" ")[1] in ("bytes", "KiB", "MiB", "GiB"), (look, chart)
                assert "in 15 minutes" in chart[3], (look, chart)
                assert chart[4], (look, "the time axis's labels run into each other")
        # The refusal of the known phone names it; where each file went is shown.
        rows = browser.evaluate(
            "Array.from(document.querySelectorAll('#refusals tbody tr')).map(function (r) {"
            " return Array.from(r.cells).map(function (c) { return c.textContent; }); })")
        assert [HOUSEHOLD[0][0], "127.0.0.1", "wrong key"] in [r[1:] for r in rows], rows
        assert ["", "127.0.0.1", "unknown phone"] in [r[1:] for r in rows], rows
        stored = browser.evaluate(
            "Array.from(document.querySelectorAll('#recent tbody tr')).map(function (r) {"
            " return r.cells[2].textContent; })")
        assert all(re.fullmatch(r"\d{4}_\d{2}/IMG_\S+\.png", t) for t in stored), stored
        alts = browser.evaluate("Array.from(document.querySelectorAll('#strip img'))"
                                ".map(function (i) { return i.alt; })")
        assert len(alts) == 9 and all(" from " in a for a in alts), alts
    finally:
        held.close()


@pytest.mark.skipif(CHROMIUM is None, reason=NO_BROWSER)
def test_title_says_what_is_happening(srv, browser):
    browser.open(f"http://127.0.0.1:{srv.status_port}/")
    assert browser.evaluate("document.title") == "quill_nest status", "what arrived before"
    title = lambda: browser.evaluate("document.title")  # noqa: E731
    upload(srv, [(f"IMG_title_{i}.png", pictures.png(3, 3 + i)) for i in range(3)])
    wait_for(lambda: title() == "3 photos arrived \u2014 quill_nest")
    held = HeldUpload(srv, "alpha", "VID_title.mp4", 8 * 1024 * 1024)
    try:
        held.step()
        wait_for(lambda: title() == "receiving 1 file \u2014 quill_nest")
    finally:
        held.close()
    wait_for(lambda: title() == "3 photos arrived \u2014 quill_nest")
    upload(srv, [("VID_title_clip.mp4", CLIP)])
    wait_for(lambda: title() == "4 files arrived \u2014 quill_nest")
    # Quiet for a while with the page in sight: back to the plain title.
    browser.evaluate("IDLE_MS = 500")
    wait_for(lambda: title() == "quill_nest status")
