"""Known answers for the phone's side of the protocol: the same literal values that
tests/unit/wire/protocol_test.cc holds the server's code to, so the two sides are held to
one table worked out apart from both, not to each other.

No quill_nest runs here: a scripted PC on 127.0.0.1 plays the server's lines of the table.
"""

import socket
import threading

import pytest

from phone import (Phone, auth_line, client_proof, command_line, data_digest, file_key,
                   have_reply, hello_line, mac, mac_hex, ok_reply, parse_nonce, parse_send,
                   partial_name, request_signature, saved_reply, server_proof, session_key)

NEEDS_QN_BIN = False

# Made with this, from the rows' inputs:
#
#   import hashlib, hmac
#   H = lambda k, m: hmac.new(k, m, hashlib.sha256)
#   for key, pid, sn, cn, req, mtime, name, data in rows:
#       k, hs = key.encode(), f"{pid}|{sn}|{cn}".encode()
#       sk = H(k, b"session|" + hs).digest()
#       size, nh = str(len(data)), name.encode().hex()
#       client = H(k, b"client|" + hs).hexdigest()
#       server = H(k, b"server|" + hs).hexdigest()
#       request = H(sk, f"file|{req}|{size}|{mtime}|{nh}".encode()).hexdigest()
#       have = H(sk, f"have|{req}".encode()).hexdigest()
#       saved = H(sk, f"saved|{req}".encode()).hexdigest()
#       digest = H(sk, f"data|{req}|{size}|{mtime}|{nh}|".encode() + data).hexdigest()
#       partial = H(b"morvent", f"{size} {mtime} {nh}".encode()).hexdigest()[:32]
#
# with the rows' key, id, nonces, req, mtime, name and data below.
VECTORS = [
    dict(
        what="ascii key, a NUL in the data",
        key="demo-key-not-secret",
        id="demophone",
        server_nonce="0123456789abcdef0123456789abcdef",
        client_nonce="fedcba9876543210fedcba9876543210",
        req="1", size=11, mtime="1714397045", name="IMG_1234.jpg",
        name_hex="494d475f313233342e6a7067",
        data=b"\xff\xd8\xff\xe0\x00\x10JFIF\x00",
        send_offset=4,
        client_proof="a1a4556dbe62a16ef1d8e1490e6f632ba1d3b0831a1a1877a87c233c85a63161",
        server_proof="85e41d31b49e33b8ae6f0b9e3794e47f95efc22fabbbfe2446e9e0c7e8a9671e",
        session_key="00f18475d4dc912d3067067d1e05fe2002d6f4c578730af8b0f7426731efe98b",
        request="186c43266824cf973a363c958927a530f6e937bd4e4eab4899178850100f4fbe",
        have="92e693cdc0fe9d7a5fa9f84cedbd49fb2e173267ab1003e76476b60388994c11",
        saved="9ff6e377d77667debaf990fe30dc77c1b51369033b217e974fad4ac77e92a27a",
        data_digest="66f43066776d712b38cd502788712b16f884a88f69c504295301c1f157e1f943",
        partial_name="776243c0ef4c09730ea3e388fc735f3d",
        hello="HELLO demophone fedcba9876543210fedcba9876543210\n",
        nonce="NONCE 0123456789abcdef0123456789abcdef\n",
        auth="AUTH a1a4556dbe62a16ef1d8e1490e6f632ba1d3b0831a1a1877a87c233c85a63161\n",
        ok="OK 85e41d31b49e33b8ae6f0b9e3794e47f95efc22fabbbfe2446e9e0c7e8a9671e\n",
        send="SEND 4\n",
        file="FILE 1 11 1714397045 494d475f313233342e6a7067 "
             "186c43266824cf973a363c958927a530f6e937bd4e4eab4899178850100f4fbe\n",
        has="HAS 1 11 1714397045 494d475f313233342e6a7067 "
            "186c43266824cf973a363c958927a530f6e937bd4e4eab4899178850100f4fbe\n",
        have_line="HAVE 92e693cdc0fe9d7a5fa9f84cedbd49fb2e173267ab1003e76476b60388994c11\n",
        saved_line="SAVED 9ff6e377d77667debaf990fe30dc77c1b51369033b217e974fad4ac77e92a27a\n",
    ),
    dict(
        what="utf-8 key and name",
        key="Schlüssel-ключ-鍵",
        id="pixel7a",
        server_nonce="9f86d081884c7d659a2feaa0c55ad015",
        client_nonce="a3bf4f1b2b0b822cd15d6c15b0f00a08",
        req="42", size=18, mtime="1700000000", name="Grüße_日本.txt",
        name_hex="4772c3bcc39f655fe697a5e69cac2e747874",
        data="Grüße aus Köln\n".encode("utf-8"),
        send_offset=17,
        client_proof="bac118861d1529e0bba2ab2372f52e616096058fd09ed61e520e609470ee68c0",
        server_proof="395b7563d68edcd7c15e35008a74924b4391a1803cc3eb3173f4a6e2ebcba7d0",
        session_key="6f2d2c2a4f260e4e2aa85ad8e51abeb9f8853bf99530e056e61de759c1fc2147",
        request="377d1dfcef094b001934b2cc42ea28297c11e38bdf01113e0e30630a9f5b136c",
        have="c4778057fb6988b0b2b35d20751574e352acc7c37398a83237483304f5b9af69",
        saved="a8c2834c78e8169268d6475256623b447a23c1664d0b1278ab77d8f5d6b56a05",
        data_digest="41882c400730e44c6489fc6561195c47d0e74089e841c0527fb053829c3b4eca",
        partial_name="6a24dc12b0f2d60b53227fd4c0776b6e",
        hello="HELLO pixel7a a3bf4f1b2b0b822cd15d6c15b0f00a08\n",
        nonce="NONCE 9f86d081884c7d659a2feaa0c55ad015\n",
        auth="AUTH bac118861d1529e0bba2ab2372f52e616096058fd09ed61e520e609470ee68c0\n",
        ok="OK 395b7563d68edcd7c15e35008a74924b4391a1803cc3eb3173f4a6e2ebcba7d0\n",
        send="SEND 17\n",
        file="FILE 42 18 1700000000 4772c3bcc39f655fe697a5e69cac2e747874 "
             "377d1dfcef094b001934b2cc42ea28297c11e38bdf01113e0e30630a9f5b136c\n",
        has="HAS 42 18 1700000000 4772c3bcc39f655fe697a5e69cac2e747874 "
            "377d1dfcef094b001934b2cc42ea28297c11e38bdf01113e0e30630a9f5b136c\n",
        have_line="HAVE c4778057fb6988b0b2b35d20751574e352acc7c37398a83237483304f5b9af69\n",
        saved_line="SAVED a8c2834c78e8169268d6475256623b447a23c1664d0b1278ab77d8f5d6b56a05\n",
    ),
    dict(
        # A key longer than the hash's 64-byte block is hashed before use.
        what="longest key and id, an empty file",
        key=("long-key-" * 15)[:127],
        id="phone0123456789012345678901234567890123456789012345678901234567",
        server_nonce="0" * 32,
        client_nonce="f" * 32,
        req="18446744073709551615", size=0, mtime="0", name="a",
        name_hex="61",
        data=b"",
        send_offset=0,
        client_proof="43568d33a5c3b8badb23476d21ba35fb232a6c4c4fcefb458684ac1171216eb2",
        server_proof="0be9b506ca378a89c001560b00f215980491fc15d84e04bd8fdff1cce8215e84",
        session_key="8a5a47e7e3357be19a3c4b9767d482db81860ac8394f6bc7989564fc7b6bb2ac",
        request="ef837fe5bdd2e839f2b1e35b4dcd7d11163769db9bb97940e5a58fce4c8d2362",
        have="a3102b31c338555eb787dbae742c2b158ed405b0ce2f2ce841c40030d65a07ce",
        saved="dde57fbc74ca01cdb7b5f0a0df5e7c5f89efaf501ae6fd4ad0aab5eb3d80d68c",
        data_digest="ac32654321bfd73ece486fbc3c41b6f5f423c9bd0996d7629f91dcd1577271fe",
        partial_name="e669739f51aa0f6b49042d07b1df218d",
        hello="HELLO phone0123456789012345678901234567890123456789012345678901234567 "
              "ffffffffffffffffffffffffffffffff\n",
        nonce="NONCE 00000000000000000000000000000000\n",
        auth="AUTH 43568d33a5c3b8badb23476d21ba35fb232a6c4c4fcefb458684ac1171216eb2\n",
        ok="OK 0be9b506ca378a89c001560b00f215980491fc15d84e04bd8fdff1cce8215e84\n",
        send="SEND 0\n",
        file="FILE 18446744073709551615 0 0 61 "
             "ef837fe5bdd2e839f2b1e35b4dcd7d11163769db9bb97940e5a58fce4c8d2362\n",
        has="HAS 18446744073709551615 0 0 61 "
            "ef837fe5bdd2e839f2b1e35b4dcd7d11163769db9bb97940e5a58fce4c8d2362\n",
        have_line="HAVE a3102b31c338555eb787dbae742c2b158ed405b0ce2f2ce841c40030d65a07ce\n",
        saved_line="SAVED dde57fbc74ca01cdb7b5f0a0df5e7c5f89efaf501ae6fd4ad0aab5eb3d80d68c\n",
    ),
]

rows = pytest.mark.parametrize("v", VECTORS, ids=[v["what"] for v in VECTORS])


def values(v):
    return v["id"], v["server_nonce"], v["client_nonce"]


def fields(v):
    return v["req"], v["size"], v["mtime"], v["name_hex"]


@rows
def test_rows_are_what_they_claim(v):
    assert v["size"] == len(v["data"])
    assert v["name_hex"] == v["name"].encode("utf-8").hex()


@rows
def test_handshake_proofs_and_session_key(v):
    assert client_proof(v["key"], *values(v)) == v["client_proof"]
    assert server_proof(v["key"], *values(v)) == v["server_proof"]
    assert session_key(v["key"], *values(v)).hex() == v["session_key"]
    # mac takes the text in pieces, as the data digest feeds the file after its prefix.
    assert mac_hex(v["key"], "client|", v["id"], "|", v["server_nonce"], "|",
                   v["client_nonce"]) == v["client_proof"]


@rows
def test_signatures_under_the_session_key(v):
    skey = mac(v["key"], f"session|{v['id']}|{v['server_nonce']}|{v['client_nonce']}")
    assert request_signature(skey, *fields(v)) == v["request"]
    assert have_reply(skey, v["req"]) == "HAVE " + v["have"]
    assert saved_reply(skey, v["req"]) == "SAVED " + v["saved"]
    assert data_digest(skey, *fields(v), v["data"]) == v["data_digest"]
    assert partial_name(v["size"], v["mtime"], v["name_hex"]) == v["partial_name"]
    assert file_key(v["size"], v["mtime"], v["name_hex"]) == (
        f"{v['size']} {v['mtime']} {v['name_hex']}")


@rows
def test_lines(v):
    # The phone's functions give a line without its LF, as recv_line does.
    assert hello_line(v["id"], v["client_nonce"]) + "\n" == v["hello"]
    assert auth_line(v["client_proof"]) + "\n" == v["auth"]
    for verb, want in (("FILE", v["file"]), ("HAS", v["has"])):
        assert command_line(verb, *fields(v), v["request"]) + "\n" == want
    assert parse_nonce(v["nonce"][:-1]) == v["server_nonce"]
    assert ok_reply(v["server_proof"]) + "\n" == v["ok"]
    assert parse_send(v["send"][:-1]) == v["send_offset"]
    for wrong in (v["ok"][:-1], v["have_line"][:-1], None):
        assert parse_nonce(wrong) is None
        assert parse_send(wrong) is None


class ScriptedPc:
    """Listens on 127.0.0.1 for one connection; for each step reads exactly the bytes it
    expects and answers with the step's reply. The first difference ends the script."""

    def __init__(self, steps):
        self.steps = steps
        self.got = []  # what arrived for each step, in order
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.listener.settimeout(10)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(10)
            for want, reply in self.steps:
                got = bytearray()
                try:
                    while len(got) < len(want):
                        chunk = conn.recv(len(want) - len(got))
                        if not chunk:
                            break
                        got += chunk
                except OSError:
                    pass
                self.got.append(bytes(got))
                if got != want:
                    return
                conn.sendall(reply)

    def finish(self):
        self.thread.join(15)
        self.listener.close()


@rows
def test_a_phone_session_sends_and_accepts_exactly_the_table(v):
    """Phone's own handshake, HAS and upload against a PC that speaks only the table."""
    enc = lambda key: v[key].encode("utf-8")
    steps = [
        (enc("hello"), enc("nonce")),
        (enc("auth"), enc("ok")),
        (enc("has"), enc("have_line")),
        (enc("file"), enc("send")),
        (v["data"][v["send_offset"]:] + (v["data_digest"] + "\n").encode(), enc("saved_line")),
    ]
    pc = ScriptedPc(steps)
    try:
        with Phone(pc.port, timeout=10) as p:
            p.login(v["id"], v["key"], client_nonce=v["client_nonce"])
            assert p.session_key.hex() == v["session_key"]
            _, reply = p.has(v["size"], v["mtime"], v["name_hex"], req=v["req"])
            assert reply == v["have_line"][:-1]
            offset, final, _ = p.upload(v["data"], v["name_hex"], v["mtime"], req=v["req"])
            assert offset == v["send_offset"]
            assert final == v["saved_line"][:-1]
    finally:
        pc.finish()
    assert pc.got == [want for want, _ in steps]
