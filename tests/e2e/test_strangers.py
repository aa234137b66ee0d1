"""Hosts without a key: the stranger's deadline, eviction and penalties, throttled key
guessing, and the limits on log lines about them. A phone that behaves never notices."""

import os
import re
import select
import socket
import threading
import time

import pytest

from conftest import WINDOWS
from phone import Connection, Phone, name_hex

SANITIZER = os.environ.get("QN_SANITIZER", "")
SLOW = WINDOWS or SANITIZER == "tsan"
PHONES = [("alpha", "alpha1", "alphakey")]
# From a phone's first connect to SAVED, retries included.
SAVE_WITHIN = 10.0 if SLOW else (4.0 if SANITIZER == "asan" else 2.0)

# What each line about a peer is, by its wording; summaries name the same kinds.
KINDS = [
    ("unknown", re.compile(r"^refused (\S+): phone id .* is not in quill_nest\.cfg$")),
    ("wrong_key", re.compile(r"^refused (\S+): wrong key for ")),
    ("throttled", re.compile(r"^refused (\S+): more than 10 wrong keys in a minute")),
    ("deadline", re.compile(r"^closed (\S+): (no handshake within 10 s|download made no progress)")),
    ("evicted", re.compile(r"^closed (\S+): no handshake after 3 s, slot given to a new connection$")),
    ("penalty", re.compile(r"^penalty for (\S+): ")),
    ("unknown", re.compile(r"^refused: phone id not in quill_nest\.cfg \(\d+ more from (\S+) since \d\d:\d\d\)$")),
    ("wrong_key", re.compile(r"^refused: wrong key \(\d+ more from (\S+) since \d\d:\d\d\)$")),
    ("throttled", re.compile(r"^closed: too many wrong keys \(\d+ more from (\S+) since \d\d:\d\d\)$")),
    ("deadline", re.compile(r"^closed: no handshake in time \(\d+ more from (\S+) since \d\d:\d\d\)$")),
    ("evicted", re.compile(r"^closed: slot given to a new connection \(\d+ more from (\S+) since \d\d:\d\d\)$")),
    ("penalty", re.compile(r"^penalty: connections closed at accept \(\d+ more from (\S+) since \d\d:\d\d\)$")),
]
STAMPED = re.compile(rb"(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)  (.*?)\r\n", re.S)


def peer_lines(server):
    """(seconds of the day, kind, address) for every log line about a peer."""
    out = []
    for m in STAMPED.finditer(server.log_bytes()):
        text = m.group(7).decode("utf-8", "replace")
        for kind, pattern in KINDS:
            hit = pattern.match(text)
            if hit:
                t = int(m.group(4)) * 3600 + int(m.group(5)) * 60 + int(m.group(6))
                out.append((t, kind, hit.group(1)))
                break
    return out


def assert_at_most_eleven_a_minute(lines):
    """No kind of line about one address more than 11 times in any 60 s."""
    by = {}
    for t, kind, addr in lines:
        by.setdefault((kind, addr), []).append(t)
    for key, times in by.items():
        for i, t in enumerate(times):
            # Stamps have whole seconds: a line at :59 of the same 60 s counts too.
            within = [u for u in times[i:] if u - t <= 59]
            assert len(within) <= 11, (key, times)


def connected(port, source=None, timeout=5.0):
    s = socket.socket()
    s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def trickle(sock, every, stop):
    """Sends one byte every `every` seconds until the server closes the connection (or stop)."""
    sock.settimeout(every)
    while not stop.is_set():
        try:
            sock.send(b"H")
            if sock.recv(64) == b"":
                return
        except socket.timeout:
            continue
        except OSError:
            return


def attacker(port, source, stop):
    """Holds a connection by trickling, and reconnects soon after each close."""
    while not stop.is_set():
        try:
            s = connected(port, source)
        except OSError:
            time.sleep(0.3)
            continue
        with s:
            trickle(s, 2.5, stop)
        time.sleep(0.3)


def test_the_limit_is_unchanged_for_sixteen_at_once_and_a_seventeenth(server_factory):
    s = server_factory(phones=PHONES)
    held = [Phone(s.port) for _ in range(16)]
    try:
        time.sleep(1.0)
        extra = Phone(s.port)
        started = time.monotonic()
        assert extra.closed_by_peer()
        assert time.monotonic() - started < (3.0 if SLOW else 1.0), "closed at once"
        extra.close()
        for p in held:
            p.login("alpha1", "alphakey")
    finally:
        for p in held:
            p.close()


def test_a_stranger_has_ten_seconds_however_it_trickles_and_a_slow_phone_gets_in(server_factory):
    s = server_factory(phones=PHONES)
    mark = s.mark()
    trickler = connected(s.port)
    slow = Phone(s.port)
    started = time.monotonic()
    stop = threading.Event()
    closed_at = []

    def run():
        trickle(trickler, 2.0, stop)
        closed_at.append(time.monotonic() - started)

    t = threading.Thread(target=run)
    t.start()
    try:
        time.sleep(5.0)
        slow.login("alpha1", "alphakey")
        t.join(15)
        assert closed_at, "the trickling connection was not closed"
        assert 9.0 <= closed_at[0] <= 11.0, closed_at
        # Authenticated, the phone keeps the 60-s time-outs: past the deadline it goes on.
        time.sleep(max(0.0, 11.5 - (time.monotonic() - started)))
        req, reply = slow.has(5, 1700000000, name_hex("late.jpg"))
        assert reply == "MISSING"
    finally:
        stop.set()
        t.join()
        trickler.close()
        slow.close()
    assert "closed 127.0.0.1: no handshake within 10 s" in s.since(mark)
    assert not any(m.startswith("refused") for m in s.since(mark))


def test_a_browser_that_trickles_its_request_gets_the_response_at_the_deadline(server_factory):
    s = server_factory(phones=PHONES)
    with Connection(s.port) as browser:
        browser.send(b"GET / HTTP/1.0\r\n")
        started = time.monotonic()
        browser.sock.settimeout(2.0)
        reply = b""
        while time.monotonic() - started < 15:
            try:
                browser.send(b"X")  # a header line that never ends
                chunk = browser.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            reply += chunk
        took = time.monotonic() - started
    assert reply == b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"
    assert 9.0 <= took <= 12.0, took


def test_key_guesses_beyond_ten_a_minute_get_no_answer_and_others_get_in(server_factory):
    s = server_factory(phones=PHONES)
    mark = s.mark()
    answered = unanswered = 0
    for _ in range(20):
        with Phone(s.port, source="127.0.0.3") as guess:
            if guess.hello("alpha1") is None:
                unanswered += 1
            else:
                reply = guess.auth("0" * 64)
                if reply is None:
                    unanswered += 1
                else:
                    assert reply == "NO wrong key for this phone in quill_nest.cfg"
                    answered += 1
        # A right proof from another address meanwhile is never held up.
        started = time.monotonic()
        with Phone(s.port) as good:
            good.login("alpha1", "alphakey")
        assert time.monotonic() - started < SAVE_WITHIN
    assert (answered, unanswered) == (10, 10)
    # The connection line follows OK: wait for the last one.
    s.wait_log("alpha connected from 127.0.0.1", after=mark, count=20)
    log = s.since(mark)
    assert log.count("refused 127.0.0.3: wrong key for alpha (id alpha1)") == 10
    throttled = [m for m in log if m.startswith("refused 127.0.0.3: more than 10 wrong keys")]
    assert len(throttled) <= 1, throttled
    assert log.count("alpha connected from 127.0.0.1") == 20
    assert_at_most_eleven_a_minute(peer_lines(s))


def test_a_trickle_attack_from_eight_addresses_never_locks_a_phone_out(server_factory):
    s = server_factory(phones=PHONES)
    stop = threading.Event()
    sources = [f"127.0.0.{2 + i % 8}" for i in range(64)]
    threads = [threading.Thread(target=attacker, args=(s.port, a, stop), daemon=True)
               for a in sources]
    for t in threads:
        t.start()
    began = time.monotonic()
    took = []
    try:
        time.sleep(15)
        for n in range(10):
            data = os.urandom(3000) + bytes([n])
            first = time.monotonic()
            while True:
                try:
                    with Phone(s.port, timeout=SAVE_WITHIN) as p:
                        p.login("alpha1", "alphakey")
                        p.upload_saved(data, f"under_attack_{n}.jpg", 1700000000 + n)
                    break
                except (OSError, AssertionError):
                    # Refused at the door (the slots were all held): an app tries again.
                    assert time.monotonic() - first < SAVE_WITHIN, f"upload {n} not saved in time"
                    time.sleep(0.05)
            took.append(time.monotonic() - first)
            time.sleep(max(0.0, 15 + 4.4 * (n + 1) - (time.monotonic() - began)))
    finally:
        stop.set()
        for t in threads:
            t.join(10)
    assert max(took) < SAVE_WITHIN, took
    for n in range(10):
        assert (s.phone_dir("alpha") / f"under_attack_{n}.jpg").exists()
    lines = [x for x in peer_lines(s) if x[2] != "127.0.0.1"]
    assert lines, "the owner is told about the attackers"
    assert_at_most_eleven_a_minute(lines)
    # A bounded log: at most 8 addresses x 6 kinds x 11 lines, for about a minute.
    assert len(lines) <= 8 * 6 * 11


def test_a_download_must_keep_moving(server_factory):
    s = server_factory(phones=PHONES, start=False, own_binary=True)
    package = os.urandom(1 << 20) * 48  # more than any socket buffers hold
    (s.binary.parent / "sendling.apk").write_bytes(package)
    s.start()
    mark = s.mark()
    # One that reads slowly but steadily goes on past the stranger's 10 s...
    steady = Connection(s.port)
    stalled = Connection(s.port)
    steady.send(b"GET /sendling.apk HTTP/1.0\r\n\r\n")
    stalled.send(b"GET /sendling.apk HTTP/1.0\r\n\r\n")
    got = 0
    started = time.monotonic()
    while time.monotonic() - started < 13:
        chunk = steady.sock.recv(1 << 16)
        assert chunk, "a download that moves is not closed"
        got += len(chunk)
        time.sleep(0.02)
    # ...one that takes nothing is closed once 10 s pass without progress.
    s.wait_log("closed 127.0.0.1: download made no progress for 10 s", after=mark, timeout=15)
    assert len(stalled.recv_all()) < len(package)
    stalled.close()
    while True:
        chunk = steady.sock.recv(1 << 20)
        if not chunk:
            break
        got += len(chunk)
    steady.close()
    assert got > len(package), "the whole package and its header arrived"
