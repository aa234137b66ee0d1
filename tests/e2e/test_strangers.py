"""Hosts without a key: the stranger's deadline, eviction and penalties, throttled key
guessing, the limits on log lines about them, and attacks from one address or many (run by
swarm.py) beside which a phone is timed. A phone that behaves never notices."""

import functools
import os
import re
import socket
import statistics
import threading
import time

import pytest

from conftest import WINDOWS
from phone import Connection, Phone, name_hex
from swarm import Attack as SwarmAttack, loopback_sources

SANITIZER = os.environ.get("QN_SANITIZER", "")
SLOW = WINDOWS or SANITIZER == "tsan"
PHONES = [("alpha", "alpha1", "alphakey")]
# From a phone's first connect to SAVED, retries included.
SAVE_WITHIN = 10.0 if SLOW else (4.0 if SANITIZER == "asan" else 2.0)
# How much slower the timed attacks below may run: a sanitizer build does everything
# slower, and Wine on two busy cores more so.
FACTOR = (5.0 if SANITIZER == "tsan" else 2.0 if SANITIZER == "asan" else 1.0) * (
    3.0 if WINDOWS else 1.0)
# How long each attack below lasts, and how long a phone beside it may take per file (the
# aims are 2 s against one address and 10 s against many; the bounds leave room for a
# slow machine, and the figures measured are far below them).
ATTACK_S = 12.0
ONE_ADDRESS_SAVE_WITHIN = 5.0 * FACTOR
MANY_ADDRESSES_SAVE_WITHIN = 10.0 * FACTOR
ATTACKER = "127.0.0.2"

# What each line about a peer is, by its wording; summaries name the same kinds.
KINDS = [
    ("unknown", re.compile(r"^refused (\S+): phone id .* is not in quill_nest\.cfg$")),
    ("wrong_key", re.compile(r"^refused (\S+): wrong key for ")),
    ("throttled", re.compile(r"^refused (\S+): more than 10 wrong keys in a minute")),
    ("deadline", re.compile(r"^closed (\S+): (no handshake within 10 s|download made no progress)")),
    ("evicted", re.compile(r"^closed (\S+): no handshake after 3 s, slot given to a new connection$")),
    ("evicted", re.compile(r"^closed (\S+): no handshake yet, slot given to a connection from another address$")),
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


# -- attacks from a process of their own ---------------------------------------------------

# The strangers' attacks last ATTACK_S unless a test says otherwise.
Attack = functools.partial(SwarmAttack, seconds=ATTACK_S)



def save_retrying(port, n, limit):
    """One file uploaded by a phone that tries again until SAVED; the seconds it took, from
    its first connect (None when limit passed first)."""
    data = os.urandom(3000) + n.to_bytes(4, "big")
    first = time.monotonic()
    while time.monotonic() - first < limit:
        try:
            with Phone(port, timeout=min(limit, 10.0)) as p:
                p.login("alpha1", "alphakey")
                p.upload_saved(data, f"beside_attack_{n}.jpg", 1700000000 + n)
            return time.monotonic() - first
        except (OSError, AssertionError):
            # Refused at the door, or closed meanwhile: an app tries again.
            time.sleep(0.05)
    return None


def files_beside(attack, port, start_at, limit, gap=0.5):
    """Files saved one after another from start_at seconds into the attack until it is
    nearly over; their times."""
    time.sleep(max(0.0, start_at - attack.elapsed()))
    took = []
    n = 0
    while attack.elapsed() < ATTACK_S - 2.0:
        took.append(save_retrying(port, n, limit))
        n += 1
        time.sleep(gap)
    return took


# Saves one after another in the attack's window: fewer fit in it where everything runs
# slower (a sanitizer), however quickly the server lets each one through.
MIN_SAVES = max(2, int(5 / FACTOR))


def assert_all_saved(took, limit):
    assert len(took) >= MIN_SAVES, took
    assert all(t is not None and t < limit for t in took), [
        None if t is None else round(t, 3) for t in took]


def penalties_for(server, mark, addr):
    return [m for m in server.since(mark) if m.startswith(f"penalty for {addr}: ")]


def handshake_seconds(port):
    """From a phone's first connect to OK, retries included."""
    first = time.monotonic()
    while True:
        try:
            with Phone(port, timeout=10.0) as p:
                p.login("alpha1", "alphakey")
            return time.monotonic() - first
        except (OSError, AssertionError):
            if time.monotonic() - first > 30:
                raise
            time.sleep(0.01)


def rss_bytes(server):
    """The server's resident memory, or None where /proc does not tell it."""
    try:
        with open(f"/proc/{server.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


@pytest.mark.attack
@pytest.mark.parametrize("hold", [2.5, 0.3])
def test_strangers_that_close_their_own_connections_never_lock_a_phone_out(server_factory,
                                                                           hold):
    # 24 connections at a time from one address, each closed by the attacker itself just
    # before 3 s (or long before), so that none is ever evicted or reaches its deadline.
    s = server_factory(phones=PHONES)
    mark = s.mark()
    with Attack(s.port, kind="close_after", hold=hold, agents=24, sources=[ATTACKER]) as attack:
        took = files_beside(attack, s.port, 1.0, ONE_ADDRESS_SAVE_WITHIN)
        counts = attack.counts()
    print(f"hold {hold}: phone {[round(t, 3) for t in took if t]} attack {counts}")
    assert_all_saved(took, ONE_ADDRESS_SAVE_WITHIN)
    assert counts["connects"] > 100, counts
    # The owner is told: the address opened 30 without a handshake within a minute.
    assert penalties_for(s, mark, ATTACKER)[0].startswith(
        f"penalty for {ATTACKER}: 30 connections without a handshake within a minute")
    assert not penalties_for(s, mark, "127.0.0.1")
    assert_at_most_eleven_a_minute(peer_lines(s))


@pytest.mark.attack
def test_slow_app_downloads_from_one_address_never_lock_a_phone_out(server_factory):
    s = server_factory(phones=PHONES, start=False, own_binary=True)
    (s.binary.parent / "sendling.apk").write_bytes(os.urandom(1 << 20) * 20)
    s.start()
    mark = s.mark()
    # 16 downloads from one address that each keep moving at 130 KB/s.
    with Attack(s.port, kind="download", rate=130_000, agents=16, sources=[ATTACKER]) as attack:
        took = files_beside(attack, s.port, 1.0, ONE_ADDRESS_SAVE_WITHIN)
        counts = attack.counts()
    print(f"downloads: phone {[round(t, 3) for t in took if t]} attack {counts}")
    assert_all_saved(took, ONE_ADDRESS_SAVE_WITHIN)
    # Two at a time get the package; the others' requests end without an answer.
    assert 1 <= counts["downloads_at_once_max"] <= 2, counts
    assert counts["unanswered"] > 0, counts
    assert not penalties_for(s, mark, "127.0.0.1")


@pytest.mark.attack
def test_strangers_holding_slots_from_many_addresses_never_lock_a_phone_out(server_factory):
    # Four connections from each of 127.0.0.2-254, each held until it is evicted, then
    # tried again 50 ms later.
    s = server_factory(phones=PHONES)
    mark = s.mark()
    sources = [f"127.0.0.{i}" for i in range(2, 255)]
    with Attack(s.port, kind="hold", agents=4 * len(sources), pause=0.05,
                sources=sources) as attack:
        took = files_beside(attack, s.port, 4.0, MANY_ADDRESSES_SAVE_WITHIN)
        counts = attack.counts()
    print(f"many addresses: phone {[round(t, 3) for t in took if t]} attack {counts}")
    assert_all_saved(took, MANY_ADDRESSES_SAVE_WITHIN)
    assert counts["connects"] > len(sources), counts
    lines = [x for x in peer_lines(s) if x[2] != "127.0.0.1"]
    assert lines, "the owner is told about the attackers"
    assert_at_most_eleven_a_minute(lines)
    assert not penalties_for(s, mark, "127.0.0.1")


@pytest.mark.attack
def test_a_spray_of_wrong_proofs_from_many_addresses_costs_a_phone_little(server_factory):
    s = server_factory(phones=PHONES)
    quiet = [handshake_seconds(s.port) for _ in range(40)]
    at_rest = rss_bytes(s)
    during = []
    peak = at_rest
    spray_s = 10.0
    # Eight guesses at a time, each from the next of 2,000 addresses: some 1,500 a second.
    with Attack(s.port, seconds=spray_s, kind="wrong_proof", agents=8,
                sources=loopback_sources(0, 2000)) as attack:
        time.sleep(2.0)
        while attack.elapsed() < spray_s - 1.0:
            during.append(handshake_seconds(s.port))
            if at_rest is not None:
                peak = max(peak, rss_bytes(s) or 0)
            time.sleep(0.05)
        counts = attack.counts()
    median_quiet = statistics.median(quiet)
    median_during = statistics.median(during)
    print(f"spray: handshake median {median_quiet * 1000:.2f} ms quiet, "
          f"{median_during * 1000:.2f} ms during, max {max(during) * 1000:.1f} ms; "
          f"memory {at_rest} -> {peak}; attack {counts}")
    assert counts["answered"] > 1000, counts
    # Aims: a median within 3 times the quiet one, none over 1 s, at most 64 MB more.
    assert median_during < max(3 * median_quiet, 0.005) * 3 * FACTOR, (median_quiet, median_during)
    assert max(during) < 2.0 * FACTOR, sorted(during)[-5:]
    if at_rest is not None and not SANITIZER:
        assert peak - at_rest < 64 << 20, (at_rest, peak)


def test_a_few_port_checks_and_refused_handshakes_never_penalise_an_address(server_factory):
    s = server_factory(phones=PHONES)
    mark = s.mark()
    source = "127.0.0.5"
    for _ in range(10):
        connected(s.port, source).close()
    for i in range(10):
        with Phone(s.port, source=source) as p:
            assert p.hello("alpha1" if i % 2 else "nobody1") is not None
            assert p.auth("0" * 64).startswith("NO ")
    # Each of those ends on the server's side a moment after ours: wait for the last.
    s.wait_log(lambda m: m.startswith(f"refused {source}:"), after=mark, count=10)
    time.sleep(0.5)
    with Phone(s.port, source=source) as p:
        p.login("alpha1", "alphakey")
    assert not penalties_for(s, mark, source)
