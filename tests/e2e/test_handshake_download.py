"""The phone handshake and the app download on the session port."""

import os
import time

import pytest

from phone import NO_KEY, NO_PHONE, Connection, Phone, http_get

CUT_KEY = "k" * 120 + "0123456789"  # 130 bytes: the configuration keeps 127
PHONES = [
    ("alpha", "alpha1", "alphakey"),
    ("solo", "solo1", "solokey"),
    ("nokey", "nokey1", None),
    ("emptykey", "emptykey1", ""),
    ("dupfirst", "dup", "firstkey"),
    ("dupsecond", "dup", "secondkey"),
    ("spaced", "spaced1", "a b=c"),
    ("utf", "utf1", "schlüssel"),
    ("cut", "cut1", CUT_KEY),
]
PEER = "127.0.0.1"


@pytest.fixture(scope="module")
def srv(module_server_factory):
    return module_server_factory(phones=PHONES)


def _finish(phone):
    """Ends our side and waits for the server's teardown, after which its log is written."""
    phone.shutdown_write()
    rest = phone.recv_all()
    phone.close()
    return rest


@pytest.mark.parametrize("phone_id,key,name", [
    ("alpha1", "alphakey", "alpha"),
    ("dup", "secondkey", "dupsecond"),   # the later of two entries with one id
    ("spaced1", "a b=c", "spaced"),      # inner blank and "=" kept in the key
    ("utf1", "schlüssel", "utf"),        # key bytes are the UTF-8 text
    ("cut1", CUT_KEY[:127], "cut"),      # key cut to 127 bytes
])
def test_handshake_succeeds_and_logs_one_connection(srv, phone_id, key, name):
    mark = srv.mark()
    p = Phone(srv.port).login(phone_id, key)   # checks the server's proof
    assert _finish(p) == b""
    assert srv.since(mark) == [f"{name} connected from {PEER}", f"{name}: session ended"]


def test_server_nonce_is_fresh_lowercase_hex(srv):
    nonces = []
    for _ in range(3):
        with Phone(srv.port) as p:
            nonces.append(p.hello("alpha1"))
    assert all(len(n) == 32 and n == n.lower() and int(n, 16) >= 0 for n in nonces)
    assert len(set(nonces)) == 3


def _proof(p, key):
    return p.client_proof(key)


LONG_NONCE = "0123456789abcdef" * 2 + "fedcba98"  # 40 digits; the server keeps 32


@pytest.mark.parametrize("phone_id,nonce,make_proof,reply,log", [
    ("ghost", None, lambda p: _proof(p, "x"), NO_PHONE,
     f"refused {PEER}: phone id ghost is not in quill_nest.cfg"),
    ("nokey1", None, lambda p: _proof(p, ""), NO_PHONE,
     f"refused {PEER}: phone id nokey1 is not in quill_nest.cfg"),
    ("emptykey1", None, lambda p: _proof(p, ""), NO_PHONE,
     f"refused {PEER}: phone id emptykey1 is not in quill_nest.cfg"),
    ("alpha1", None, lambda p: _proof(p, "wrongkey"), NO_KEY,
     f"refused {PEER}: wrong key for alpha (id alpha1)"),
    ("alpha1", None, lambda p: _proof(p, "alphakey").upper(), NO_KEY,
     f"refused {PEER}: wrong key for alpha (id alpha1)"),
    ("alpha1", None, lambda p: _proof(p, "alphakey")[:63], NO_KEY,
     f"refused {PEER}: wrong key for alpha (id alpha1)"),
    ("dup", None, lambda p: _proof(p, "firstkey"), NO_KEY,
     f"refused {PEER}: wrong key for dupsecond (id dup)"),
    ("cut1", None, lambda p: _proof(p, CUT_KEY), NO_KEY,
     f"refused {PEER}: wrong key for cut (id cut1)"),
    # A phone that signed its whole over-long nonce: the server signs only 32 digits.
    ("alpha1", LONG_NONCE, lambda p: _proof(p, "alphakey"), NO_KEY,
     f"refused {PEER}: wrong key for alpha (id alpha1)"),
], ids=["unknown-id", "no-key-line", "empty-key", "wrong-key", "upper-case", "63-chars",
        "earlier-duplicate", "uncut-key", "whole-long-nonce"])
def test_refusals(srv, phone_id, nonce, make_proof, reply, log):
    mark = srv.mark()
    p = Phone(srv.port)
    assert p.hello(phone_id, nonce) is not None
    assert p.auth(make_proof(p)) == reply
    assert p.closed_by_peer()
    p.close()
    assert srv.since(mark) == [log]


def test_long_nonce_is_cut_to_32_digits(srv):
    p = Phone(srv.port)
    p.hello("alpha1", LONG_NONCE)
    cut = LONG_NONCE[:32]
    reply = p.auth(p.client_proof("alphakey", nonce=cut))
    assert reply == "OK " + p.server_proof("alphakey", nonce=cut)
    _finish(p)


def test_only_the_first_64_proof_characters_count(srv):
    p = Phone(srv.port)
    p.hello("alpha1")
    assert p.auth(p.client_proof("alphakey") + "ff00") == "OK " + p.server_proof("alphakey")
    _finish(p)


@pytest.mark.parametrize("hello", [
    b"HELLO alpha1 00ff\r\n",
    b"HELLO \t alpha1  \t 00ff   trailing words\n",
    b"HELLO\talpha1\t00ff\n",
], ids=["crlf", "blank-runs", "tabs"])
def test_hello_spellings_that_scan(srv, hello):
    p = Phone(srv.port)
    p.send(hello)
    line = p.recv_line()
    assert line.startswith("NONCE ")
    p.phone_id, p.client_nonce, p.server_nonce = "alpha1", "00ff", line[6:]
    assert p.auth(p.client_proof("alphakey")) == "OK " + p.server_proof("alphakey")
    _finish(p)


@pytest.mark.parametrize("lines", [
    [],
    [b"HELLO Alpha1 00ff\n"],
    [b"HELLO alpha1\n"],
    [b"HELLO alpha1 xyz\n"],
    [b"hello alpha1 00ff\n"],
    [b"HELLO alpha1 " + b"a" * 2100 + b"\n"],
    [b"\n"],
    ["HELLO", b"AUTH\n"],
    ["HELLO", b"AUTH   \n"],
], ids=["nothing", "upper-case-id", "no-nonce", "non-hex-nonce", "lower-case-verb",
        "over-long", "empty-line", "auth-without-proof", "auth-blanks-only"])
def test_malformed_handshake_is_closed_silently(srv, lines):
    mark = srv.mark()
    p = Phone(srv.port)
    for line in lines:
        if line == "HELLO":
            assert p.hello("alpha1") is not None
        else:
            p.send(line)
    if not lines:
        p.shutdown_write()
    assert p.closed_by_peer()
    p.close()
    assert srv.since(mark) == []


def test_configuration_is_read_when_auth_arrives(server_factory):
    s = server_factory(phones=[])
    mark = s.mark()
    # Added after start: no reload needed, the session reads the file itself.
    s.write_cfg(phones=[("late", "late1", "latekey")])
    with Phone(s.port) as p:
        p.login("late1", "latekey")
    p = Phone(s.port)
    p.hello("late1")
    s.cfg_path.unlink()
    assert p.auth(p.client_proof("latekey")) == NO_PHONE
    assert p.closed_by_peer()
    p.close()
    s.wait_log(f"refused {PEER}: phone id late1 is not in quill_nest.cfg", after=mark)


def test_session_loads_leave_the_configurations_findings_to_the_listener(server_factory):
    # Every AUTH reads the file again; a section it ignores must not cost a log line each
    # time, or a host without a key writes the log as fast as it can connect.
    ignored = "cfg: ignored section [general] (use letters, digits, _ and - in the name)"
    s = server_factory(phones=PHONES[:1], extra="[general]")
    s.wait_log(ignored)
    mark = s.mark()
    start = time.monotonic()
    # One attempt from each of 50 addresses, so that no penalty for refused handshakes
    # cuts the run short; each answer shows that the session loaded the file.
    for i in range(50):
        with Phone(s.port, source=f"127.0.0.{2 + i}") as p:
            assert p.hello("ghost") is not None
            assert p.auth(p.client_proof("guess")) == NO_PHONE
    elapsed = time.monotonic() - start
    found = [m for m in s.since(mark) if m.startswith("cfg:")]
    # Only the listener's reloads, one every three seconds, may have spoken meanwhile.
    assert found == [ignored] * len(found)
    assert len(found) <= 2 + elapsed / 3, (len(found), elapsed)
    # And they still do.
    s.wait_log(ignored, after=mark, count=len(found) + 1)


# ---------------------------------------------------------------------- app download

HEAD_200 = ("HTTP/1.0 200 OK\r\nContent-Type: application/vnd.android.package-archive\r\n"
            "Content-Disposition: attachment; filename=\"sendling.apk\"\r\n"
            "Content-Length: {}\r\nConnection: close\r\n\r\n")
RESPONSE_404 = b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"
APK = os.urandom(300 * 1024 + 7)


@pytest.fixture(scope="module")
def web(module_server_factory):
    return module_server_factory(phones=PHONES, own_binary=True)


@pytest.fixture
def apk(web):
    path = web.binary.parent / "sendling.apk"

    def put(content):
        if content is None:
            path.unlink(missing_ok=True)
        else:
            path.write_bytes(content)
    yield put
    path.unlink(missing_ok=True)


@pytest.mark.parametrize("request_bytes,shutdown", [
    (b"GET / HTTP/1.0\r\n\r\n", False),
    (b"GET /sendling.apk HTTP/1.1\r\nHost: pc\r\nUser-Agent: phone\r\n\r\n", False),
    (b"GET /some/where?x=1 HTTP/1.1\n\n", False),
    (b"GET /" + b"x" * 3000 + b" HTTP/1.0\r\n\r\n", False),
    (b"G", True),
    (b"Gibberish without an end", True),
], ids=["root", "headers", "any-path-lf", "over-long-request-line", "bare-g", "not-http"])
def test_download_sends_the_package(web, apk, request_bytes, shutdown):
    apk(APK)
    mark = web.mark()
    head, body = http_get(web.port, request_bytes, shutdown=shutdown)
    assert head == HEAD_200.format(len(APK))
    assert body == APK
    assert web.since(mark) == []


def test_empty_package(web, apk):
    apk(b"")
    head, body = http_get(web.port)
    assert (head, body) == (HEAD_200.format(0), b"")


def test_missing_package_gives_404(web, apk):
    apk(None)
    mark = web.mark()
    with Connection(web.port) as c:
        c.send(b"GET /sendling.apk HTTP/1.1\r\nHost: pc\r\n\r\n")
        assert c.recv_all() == RESPONSE_404
    assert web.since(mark) == []
    with web.login("alpha"):
        pass  # the server goes on serving phones


def test_download_and_phone_session_at_once(web, apk):
    big = os.urandom(4 * 1024 * 1024 + 3)
    apk(big)
    p = Phone(web.port)
    assert p.hello("alpha1") is not None
    with Connection(web.port) as c:
        c.send(b"GET / HTTP/1.0\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += c.recv_exact(1)
        # The download now waits on a full socket; the phone finishes its handshake.
        assert p.auth(p.client_proof("alphakey")) == "OK " + p.server_proof("alphakey")
        assert c.recv_all() == big
    assert head.decode() == HEAD_200.format(len(big))
    _finish(p)
