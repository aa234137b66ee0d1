"""Signed FILE and HAS commands, the received list's lookups and name checks."""

import os

import pytest

from phone import ERR_NAME, file_key, mac_hex, name_hex

PHONES = [("cmd", "cmd1", "cmdkey"), ("lst", "lst1", "lstkey"), ("fresh", "fresh1", "freshkey")]
IMG = name_hex("IMG_1234.jpg")


@pytest.fixture(scope="module")
def srv(module_server_factory):
    return module_server_factory(phones=PHONES)


def _session_with_list(srv, content, name="lst"):
    srv.state.mkdir(exist_ok=True)
    srv.list_path(name).write_bytes(content)
    return srv.login(name)


def test_phone_without_list_gets_missing_everywhere(srv):
    with srv.login("fresh") as p:
        for size, mtime, nhex in [("0", "0", "61"), ("2457812", "1714397045", IMG),
                                  ("1", "2", name_hex("über.jpg"))]:
            assert p.has(size, mtime, nhex)[1] == "MISSING"
    assert not srv.list_path("fresh").exists()


KEYS = [("11", "1000", name_hex("a.jpg")), ("2457812", "1714397045", IMG),
        ("0", "5", name_hex("z"))]


@pytest.mark.parametrize("verb", ["HAS", "FILE"])
@pytest.mark.parametrize("index", [0, 1, 2], ids=["first", "middle", "last"])
def test_listed_file_gets_signed_have(srv, verb, index):
    content = "".join(file_key(*k) + "\n" for k in KEYS).encode()
    with _session_with_list(srv, content) as p:
        req, line = p.command(verb, *KEYS[index])
        p.send_line(line)
        assert p.recv_line() == p.have_reply(req)
        # The loop goes on: nothing was uploaded and the next command is answered.
        assert p.has("12", "1000", name_hex("a.jpg"))[1] == "MISSING"
    assert srv.list_path("lst").read_bytes() == content


@pytest.mark.parametrize("content,offer,reply", [
    (b"7 100 61\n", ("7", "100", "61"), "HAVE"),
    (b"7 100 61\n", ("17", "100", "61"), "MISSING"),
    (b"7 100 61\n", ("7", "100", "6162"), "MISSING"),
    (b"17 100 61\n", ("7", "100", "61"), "MISSING"),
    (b"7 100 6162\n", ("7", "100", "61"), "MISSING"),
    (b"7 100 61\n", ("0007", "100", "61"), "MISSING"),
    (b"0007 100 61\n", ("0007", "100", "61"), "HAVE"),
    (b"7 100 61\r\n", ("7", "100", "61"), "MISSING"),
    (b"1 1 62\n\x007 100 61\n", ("7", "100", "61"), "MISSING"),
    (b"1 1 62\n\x007 100 61\n", ("1", "1", "62"), "HAVE"),
    (b"1 1 62\n7 100 61", ("7", "100", "61"), "MISSING"),
    (b"7 100 61\n7 100 61\n", ("7", "100", "61"), "HAVE"),
    (b"junk\n\n 7 100 61\n7 100 61\n", ("7", "100", "61"), "HAVE"),
], ids=["equal", "longer-size", "longer-name", "line-has-more-in-front", "line-has-more-after",
        "leading-zeros-offered", "leading-zeros-both", "crlf-line", "behind-nul",
        "before-nul", "unterminated-last", "duplicate", "after-junk"])
def test_received_list_matches_whole_lines_only(srv, content, offer, reply):
    with _session_with_list(srv, content) as p:
        req, got = p.has(*offer)
        assert got == (p.have_reply(req) if reply == "HAVE" else "MISSING")


def test_twenty_digit_request_number(srv):
    with _session_with_list(srv, b"7 100 61\n") as p:
        req = "98765432109876543210"
        assert p.has("7", "100", "61", req=req)[1] == p.have_reply(req)


def test_signature_longer_than_64_is_cut(srv):
    with _session_with_list(srv, b"7 100 61\n") as p:
        req, line = p.command("HAS", "7", "100", "61")
        p.send_line(line + "0a")
        assert p.recv_line() == p.have_reply(req)


def _wrong(p, how):
    req = p.next_req()
    good = p.sign(req, "7", "100", "61")
    sig = {
        "other-key": mac_hex(os.urandom(32), f"file|{req}|7|100|61"),
        "upper-case": good.upper(),
        "63-chars": good[:63],
        "other-request": p.sign(str(int(req) + 1), "7", "100", "61"),
        "zero-padded-size": p.sign(req, "0007", "100", "61"),
    }[how]
    return f"HAS {req} 7 100 61 {sig}"


@pytest.mark.parametrize("how", ["other-key", "upper-case", "63-chars", "other-request",
                                 "zero-padded-size"])
def test_bad_signature_is_logged_and_closes(srv, how):
    mark = srv.mark()
    with _session_with_list(srv, b"7 100 61\n") as p:
        p.send_line(_wrong(p, how))
        assert p.closed_by_peer()
    # The session's end is logged before the server closes.
    assert srv.since(mark) == ["lst connected from 127.0.0.1",
                               "lst: bad signature, connection closed",
                               "lst: session ended"]


def test_signature_is_checked_before_the_name(srv):
    mark = srv.mark()
    with srv.login("cmd") as p:
        p.send_line(f"HAS 1 5 5 c3 {'0' * 64}")
        assert p.closed_by_peer()
    assert srv.since(mark) == ["cmd connected from 127.0.0.1",
                               "cmd: bad signature, connection closed",
                               "cmd: session ended"]


@pytest.mark.parametrize("make_line", [
    lambda p: p.command("has", "5", "5", "61")[1],
    lambda p: p.command("FILE", "5", "5", "61")[1].replace("FILE ", "FILE\t", 1),
    lambda p: p.command("HAS", "5", "5", "61")[1].replace("HAS ", "HAS\t", 1),
    lambda p: p.command("HAS", "5", "5", "61")[1].rsplit(" ", 1)[0],
    lambda p: "HAS",
    lambda p: "HAS " + p.command("HAS", "5", "5", "61")[1][4:].replace(" 5 ", " x ", 1),
    lambda p: p.command("HASX", "5", "5", "61")[1],
    lambda p: "NOOP",
    lambda p: "",
    lambda p: p.command("HAS", "5", "5", "61" * 1100)[1],
], ids=["lower-case-has", "file-tab", "has-tab", "no-signature", "bare-verb",
        "non-digit-size", "longer-verb", "unknown-verb", "empty-line", "over-long"])
def test_malformed_command_closes_silently(srv, make_line):
    mark = srv.mark()
    with srv.login("cmd") as p:
        p.send_line(make_line(p))
        assert p.closed_by_peer()
    assert srv.since(mark) == ["cmd connected from 127.0.0.1", "cmd: session ended"]


BAD_NAMES = ["616", "00", "6100", "c3", "ff", "c0af", "eda080", "f4908080", "61c3",
             "e282", "61" * 768]


@pytest.mark.parametrize("verb", ["HAS", "FILE"])
@pytest.mark.parametrize("nhex", BAD_NAMES, ids=[n[:10] for n in BAD_NAMES])
def test_bad_name_is_refused_and_session_goes_on(srv, verb, nhex):
    mark = srv.mark()
    with srv.login("cmd") as p:
        req, line = p.command(verb, "3", "4", nhex)
        p.send_line(line)
        assert p.recv_line() == ERR_NAME
        assert p.has("3", "4", "61")[1] == "MISSING"
    # Our side closed: the session's end follows.
    srv.wait_log("cmd: session ended", after=mark)
    assert srv.since(mark) == ["cmd connected from 127.0.0.1", "cmd: session ended"]
    assert not srv.phone_dir("cmd").exists()
    assert not srv.list_path("cmd").exists()


def test_bad_name_wins_over_a_listed_key(srv):
    with _session_with_list(srv, b"5 5 c3\n5 5 ff\n") as p:
        assert p.has("5", "5", "c3")[1] == ERR_NAME
        assert p.has("5", "5", "ff")[1] == ERR_NAME


@pytest.mark.parametrize("nhex", ["c3bc", name_hex("😀.png"), "61" * 767, "7f"],
                         ids=["u-umlaut", "emoji", "767-bytes", "del"])
def test_good_names_are_looked_up(srv, nhex):
    with _session_with_list(srv, f"1 2 {nhex}\n".encode()) as p:
        req, got = p.has("1", "2", nhex)
        assert got == p.have_reply(req)
        assert p.has("1", "3", nhex)[1] == "MISSING"


def test_pipelined_commands_are_answered_in_order(srv):
    listed = [("10", str(i), name_hex(f"f{i}.jpg")) for i in range(500)]
    content = "".join(file_key(*k) + "\n" for k in listed).encode()
    with _session_with_list(srv, content) as p:
        # Two in one segment first, then a long burst mixing every kind of answer.
        r1, l1 = p.command("HAS", *listed[0])
        r2, l2 = p.command("HAS", "11", "0", name_hex("f0.jpg"))
        p.send((l1 + "\n" + l2 + "\n").encode())
        assert [p.recv_line(), p.recv_line()] == [p.have_reply(r1), "MISSING"]
        expected, burst = [], []
        for i in range(2000):
            kind = i % 4
            if kind == 0:
                req, line = p.command("HAS", *listed[i % 500])
                expected.append(p.have_reply(req))
            elif kind == 1:
                req, line = p.command("FILE", *listed[(i * 7) % 500])
                expected.append(p.have_reply(req))
            elif kind == 2:
                req, line = p.command("HAS", "10", str(10_000 + i), name_hex("x"))
                expected.append("MISSING")
            else:
                req, line = p.command("HAS", "10", str(i), "c3")
                expected.append(ERR_NAME)
            burst.append(line)
        p.send(("\n".join(burst) + "\n").encode())
        assert [p.recv_line() for _ in expected] == expected
