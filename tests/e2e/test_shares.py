"""No one crowds the others out of the 16 sessions: a paired phone holding them all, app
downloads from many addresses, a burst of connects above the listen queue; and an honest
slow download is never cut however full its socket buffer. A phone beside each is timed.
The long ones are marked `attack` and run as a test of their own."""

import os
import random
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import WINDOWS
from phone import Phone, name_hex
from swarm import Attack

SANITIZER = os.environ.get("QN_SANITIZER", "")
FACTOR = (5.0 if SANITIZER == "tsan" else 2.0 if SANITIZER == "asan" else 1.0) * (
    3.0 if WINDOWS else 1.0)
# The aims: in within 2 s, connected within 1 s; slower builds get room in proportion.
SAVE_WITHIN = 2.0 * FACTOR
CONNECT_WITHIN = 1.0 * FACTOR
PHONES = [("alpha", "alpha1", "alphakey"), ("beta", "beta1", "betakey")]
HOG = "127.0.0.2"  # where alpha's sessions come from; beta comes from 127.0.0.1
BURST_PER_SECOND_PACED = 500  # connects a second from each of the four processes
HERE = Path(__file__).parent


def save_retrying(port, n, limit, phone=("beta1", "betakey"), source=None):
    """One file uploaded by a phone that tries again until SAVED; the seconds from its
    first connect (None when limit passed first)."""
    data = os.urandom(3000) + n.to_bytes(4, "big")
    first = time.monotonic()
    while time.monotonic() - first < limit:
        try:
            with Phone(port, timeout=min(limit, 10.0), source=source) as p:
                p.login(*phone)
                p.upload_saved(data, f"beside_{n}.jpg", 1700000000 + n)
            return time.monotonic() - first
        except (OSError, AssertionError):
            # Refused at the door, or closed meanwhile: an app tries again.
            time.sleep(0.05)
    return None


def hold_sessions(port, count, source=HOG):
    """count sessions of alpha, authenticated and then left alone."""
    held = []
    for _ in range(count):
        p = Phone(port, timeout=30.0, source=source)
        p.login("alpha1", "alphakey")
        held.append(p)
    return held


def still_open(held):
    """How many of the held sessions the server has not closed."""
    n = 0
    for p in held:
        p.sock.setblocking(False)
        try:
            n += p.sock.recv(1, socket.MSG_PEEK) != b""
        except BlockingIOError:
            n += 1
        except OSError:
            pass
        p.sock.setblocking(True)
    return n


def test_a_phone_gets_in_while_another_holds_sixteen_silent_sessions(server_factory):
    s = server_factory(phones=PHONES)
    mark = s.mark()
    held = hold_sessions(s.port, 16)
    try:
        # Stale connections of a flaky phone: silent, never closed.
        time.sleep(2.5)
        took = [save_retrying(s.port, n, SAVE_WITHIN) for n in range(3)]
        print(f"beside 16 silent sessions: {[t and round(t, 3) for t in took]}")
        assert all(t is not None and t < SAVE_WITHIN for t in took), took
        # A session given way whenever beta found the 16 taken (not when its last one had
        # just ended); the rest kept.
        time.sleep(0.5)
        assert 16 - 3 <= still_open(held) < 16
        # Giving way is no fault of the phone's: nothing is logged about its address.
        assert not [m for m in s.since(mark) if HOG in m and "connected" not in m]
    finally:
        for p in held:
            p.close()


def test_an_upload_never_gives_way(server_factory):
    # alpha holds 16 sessions, each in the middle of an upload that trickles; beta is
    # refused meanwhile, and every upload still ends SAVED.
    s = server_factory(phones=PHONES)
    held = hold_sessions(s.port, 16)
    try:
        files = []
        for i, p in enumerate(held):
            data = os.urandom(2000)
            nhex = name_hex(f"slow_{i}.jpg")
            req, line = p.command("FILE", len(data), 1700000000 + i, nhex)
            p.send_line(line)
            line = p.recv_line()
            assert line == "SEND 0", line
            p.send(data[:1000])
            files.append((p, req, data, nhex, 1700000000 + i))
        time.sleep(3.0)
        with Phone(s.port, timeout=5.0) as beta:
            assert beta.closed_by_peer(), "no session gave way to beta"
        for p, req, data, nhex, mtime in files:
            p.send(data[1000:])
            p.send_line(p.data_digest(req, len(data), mtime, nhex, data))
            assert p.recv_line() == p.saved_reply(req)
    finally:
        for p in held:
            p.close()


def keep_alive(p, stop, every=5.0):
    """A signed HAS every `every` seconds, the first at a random moment within them, until
    stop or until the server closes the session."""
    next_at = time.monotonic() + random.uniform(0, every)
    n = 0
    while not stop.wait(max(0.0, next_at - time.monotonic())):
        n += 1
        try:
            _, line = p.command("HAS", 5, 1700000000, name_hex(f"keepalive_{n}.jpg"))
            p.send_line(line)
            if p.recv_line() != "MISSING":
                return
        except (OSError, AssertionError):
            return
        next_at += every


@pytest.mark.attack
def test_a_phone_gets_in_while_another_keeps_sixteen_sessions_alive(server_factory):
    s = server_factory(phones=PHONES)
    held = hold_sessions(s.port, 16)
    stop = threading.Event()
    threads = [threading.Thread(target=keep_alive, args=(p, stop)) for p in held]
    for t in threads:
        t.start()
    try:
        time.sleep(2.5)
        took = []
        started = time.monotonic()
        n = 0
        while time.monotonic() - started < 10.0:
            took.append(save_retrying(s.port, n, SAVE_WITHIN))
            n += 1
            time.sleep(0.5)
        print(f"beside 16 live sessions: {[t and round(t, 3) for t in took]}")
        assert all(t is not None and t < SAVE_WITHIN for t in took), took
    finally:
        stop.set()
        for p in held:
            p.close()
        for t in threads:
            t.join()


def test_downloads_from_eight_addresses_never_keep_a_phone_out(server_factory):
    s = server_factory(phones=PHONES, start=False, own_binary=True)
    (s.binary.parent / "sendling.apk").write_bytes(os.urandom(1 << 20) * 20)
    s.start()
    # The phone has authenticated from its address before.
    assert save_retrying(s.port, 100, 10.0) is not None
    seconds = 14.0
    sources = [f"127.0.0.{i}" for i in range(2, 10)]
    with Attack(s.port, seconds, kind="download", rate=256_000, agents=16,
                sources=sources) as attack:
        time.sleep(3.0)  # every slot taken by downloads
        took = []
        n = 0
        while attack.elapsed() < seconds - 2.0:
            took.append(save_retrying(s.port, n, SAVE_WITHIN))
            n += 1
            time.sleep(0.5)
        counts = attack.counts()
    print(f"beside downloads from 8 addresses: {[t and round(t, 3) for t in took]} "
          f"attack {counts}")
    assert counts["downloads_at_once_max"] >= 12, counts
    assert len(took) >= 3 and all(t is not None and t < SAVE_WITHIN for t in took), took


@pytest.mark.attack
def test_a_slow_honest_download_completes(server_factory):
    # 32 KB/s, as on weak Wi-Fi: long past the 10 s in which nothing may move, with the
    # socket buffers full from the first second on.
    s = server_factory(phones=PHONES, start=False, own_binary=True)
    package = os.urandom(1 << 20)
    (s.binary.parent / "sendling.apk").write_bytes(package)
    s.start()
    mark = s.mark()
    rate = 32_000
    sock = socket.create_connection(("127.0.0.1", s.port), timeout=30)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    sock.sendall(b"GET /sendling.apk HTTP/1.0\r\n\r\n")
    got = bytearray()
    started = time.monotonic()
    while True:
        allowed = rate // 10
        while allowed > 0:
            chunk = sock.recv(min(allowed, 65536))
            if not chunk:
                break
            got += chunk
            allowed -= len(chunk)
        if allowed > 0:
            break
        time.sleep(0.1)
    took = time.monotonic() - started
    sock.close()
    print(f"slow download: {len(got)} bytes in {took:.1f} s")
    assert got.endswith(package), f"{len(got)} bytes of {len(package)} and its header"
    assert took > 20.0, "it did read slowly"
    assert not [m for m in s.since(mark) if "download made no progress" in m]


@pytest.mark.attack
def test_a_phone_connects_and_saves_under_a_burst_of_connects(server_factory):
    s = server_factory(phones=PHONES)
    seconds = 12.0
    # Under Wine every accept is a round trip to its server, a few thousand a second at
    # most: the burst there is what it can take, still far beyond a queue of 8 served one
    # connection per wake-up.
    # A burst at full speed needs cores of its own: four bursting processes, the server and
    # the phone on fewer than eight would measure the scheduler, so there it is paced too.
    paced = WINDOWS or len(os.sched_getaffinity(0)) < 8
    per_second = BURST_PER_SECOND_PACED if paced else 0
    save_within = SAVE_WITHIN + 3.0  # room for a SYN's retry; see the asserts
    bursts = [subprocess.Popen([sys.executable, str(HERE / "burst.py"), str(s.port),
                                f"127.0.0.{i}", str(seconds), str(per_second)],
                               stdout=subprocess.PIPE, text=True)
              for i in range(2, 6)]
    try:
        time.sleep(2.0)
        connects, took = [], []
        n = 0
        started = time.monotonic()
        while time.monotonic() - started < seconds - 4.0:
            t0 = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", s.port), timeout=10):
                    connects.append(time.monotonic() - t0)
            except OSError:
                connects.append(None)
            took.append(save_retrying(s.port, n, save_within))
            n += 1
            time.sleep(0.2)
        attempts = [int(b.communicate(timeout=60)[0] or 0) for b in bursts]
    finally:
        for b in bursts:
            if b.poll() is None:
                b.kill()
                b.wait()
    print(f"under a burst of {sum(attempts)} connects: connect "
          f"{[c and round(c, 3) for c in connects]} save {[t and round(t, 3) for t in took]}")
    assert sum(attempts) > (4 * per_second * seconds / 2 if per_second else 100_000), attempts
    # On a quiet machine every connect takes a millisecond and every save 0.05 s (printed
    # above). Where other work leaves the server little of the CPU, now and then a connect
    # waits out the system's retry of its SYN (1 or 2 s), so the bounds here leave room for
    # that: the queue of 8 served one connection per wake-up made most connects wait
    # seconds and left saves undone for 30 s.
    assert all(c is not None for c in connects), connects
    assert sorted(connects)[len(connects) // 2] < CONNECT_WITHIN / 10, connects
    assert sum(c >= CONNECT_WITHIN for c in connects) <= len(connects) // 3, connects
    assert len(took) >= 3 and all(t is not None and t < save_within for t in took), took
