"""A phone as the server sees it, written from the wire protocol alone.

It shares no code with the server: discovery, the handshake with both proofs, the signed
FILE/HAS commands and their signed replies, the upload exchange and the HTTP download are
all built here from the standard library.
"""

import hashlib
import hmac
import os
import socket

PROBE = b"QUILL_NEST?"
PROBE_REPLY = b"QUILL_NEST!"
PARTIAL_NAME_KEY = b"morvent"

NO_PHONE = "NO this phone is not in quill_nest.cfg on the PC"
NO_KEY = "NO wrong key for this phone in quill_nest.cfg"
ERR_NAME = "ERR bad file name"
ERR_NO_FOLDER = "ERR no folder set in quill_nest.cfg"
ERR_BUSY = "ERR this file is already being received"
ERR_CANNOT_WRITE = "ERR the PC cannot write to the folder"
ERR_NO_SPACE = "ERR not enough space on the PC disk"
ERR_CHECK = "ERR file check failed, tap again"
ERR_NOT_SAVED = "ERR the PC could not save the file"


def _b(text):
    return text if isinstance(text, (bytes, bytearray, memoryview)) else str(text).encode("utf-8")


def mac(key, *parts):
    """Raw HMAC-SHA256 of the concatenated parts under key."""
    h = hmac.new(_b(key), digestmod=hashlib.sha256)
    for p in parts:
        h.update(_b(p))
    return h.digest()


def mac_hex(key, *parts):
    return mac(key, *parts).hex()


def name_hex(name):
    return name.encode("utf-8").hex()


def file_key(size, mtime, nhex):
    return f"{size} {mtime} {nhex}"


def partial_name(size, mtime, nhex):
    """Name of the server's unfinished-upload file for this file key."""
    return mac_hex(PARTIAL_NAME_KEY, file_key(size, mtime, nhex))[:32]


# -- the texts and lines of a session, each without its LF --------------------------------

def handshake_text(word, phone_id, server_nonce, client_nonce):
    return f"{word}|{phone_id}|{server_nonce}|{client_nonce}"


def client_proof(key, phone_id, server_nonce, client_nonce):
    return mac_hex(key, handshake_text("client", phone_id, server_nonce, client_nonce))


def server_proof(key, phone_id, server_nonce, client_nonce):
    return mac_hex(key, handshake_text("server", phone_id, server_nonce, client_nonce))


def session_key(key, phone_id, server_nonce, client_nonce):
    """The raw 32-byte key that signs the commands and replies after the handshake."""
    return mac(key, handshake_text("session", phone_id, server_nonce, client_nonce))


def request_signature(skey, req, size, mtime, nhex):
    return mac_hex(skey, f"file|{req}|{size}|{mtime}|{nhex}")


def data_digest(skey, req, size, mtime, nhex, data):
    return mac_hex(skey, f"data|{req}|{size}|{mtime}|{nhex}|", data)


def hello_line(phone_id, client_nonce):
    return f"HELLO {phone_id} {client_nonce}"


def auth_line(proof):
    return f"AUTH {proof}"


def command_line(verb, req, size, mtime, nhex, sig):
    return f"{verb} {req} {size} {mtime} {nhex} {sig}"


def parse_nonce(line):
    """The server nonce of a NONCE line, None for any other line (or None)."""
    if line is None or not line.startswith("NONCE "):
        return None
    return line[len("NONCE "):]


def ok_reply(proof):
    """The OK line the server answers a good AUTH with."""
    return "OK " + proof


def parse_send(line):
    """The resume offset of a SEND line, None for any other line (or None)."""
    if line is None or not line.startswith("SEND "):
        return None
    return int(line[len("SEND "):])


def have_reply(skey, req):
    return "HAVE " + mac_hex(skey, f"have|{req}")


def saved_reply(skey, req):
    return "SAVED " + mac_hex(skey, f"saved|{req}")


def probe(port, payload=PROBE, host="127.0.0.1", timeout=2.0):
    """Sends one datagram and returns (reply, sender) or (None, None) on silence."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(payload, (host, port))
        try:
            data, sender = s.recvfrom(2048)
        except (socket.timeout, ConnectionRefusedError):
            return None, None
        return data, sender


class Connection:
    """A TCP connection with its own read-ahead, so lines and raw bytes mix freely."""

    def __init__(self, port, host="127.0.0.1", timeout=30.0, source=None):
        """source: the local address to connect from (another loopback address, say)."""
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.buf = bytearray()
        self.eof = False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(_b(data))

    def send_line(self, text):
        self.send(_b(text) + b"\n")

    def shutdown_write(self):
        self.sock.shutdown(socket.SHUT_WR)

    def _fill(self):
        if self.eof:
            return False
        try:
            chunk = self.sock.recv(1 << 16)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.eof = True
            return False
        self.buf += chunk
        return True

    def recv_line(self):
        """The next LF-ended line without its LF, or None when the stream ends first."""
        while True:
            i = self.buf.find(b"\n")
            if i >= 0:
                line = bytes(self.buf[:i])
                del self.buf[: i + 1]
                return line.decode("utf-8", "replace")
            if not self._fill():
                return None

    def recv_exact(self, n):
        while len(self.buf) < n:
            if not self._fill():
                break
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def recv_all(self):
        """Everything until the peer closes."""
        while self._fill():
            pass
        data = bytes(self.buf)
        self.buf.clear()
        return data

    def closed_by_peer(self):
        """True when the peer ends the stream without sending anything more."""
        return self.recv_all() == b""


class Phone(Connection):
    """One phone session: handshake, signed commands, uploads."""

    def __init__(self, port, **kw):
        super().__init__(port, **kw)
        self.session_key = None
        self.server_nonce = None
        self.phone_id = None
        self.client_nonce = None
        self._req = 0

    # -- handshake --------------------------------------------------------------------

    def hello(self, phone_id, client_nonce=None):
        """Sends HELLO; returns the server nonce, or None when the server gives none."""
        self.phone_id = phone_id
        self.client_nonce = client_nonce if client_nonce is not None else os.urandom(16).hex()
        self.send_line(hello_line(phone_id, self.client_nonce))
        nonce = parse_nonce(self.recv_line())
        if nonce is None:
            return None
        self.server_nonce = nonce
        return nonce

    def _values(self, nonce=None):
        return self.phone_id, self.server_nonce, self.client_nonce if nonce is None else nonce

    def client_proof(self, key, nonce=None):
        return client_proof(key, *self._values(nonce))

    def server_proof(self, key, nonce=None):
        return server_proof(key, *self._values(nonce))

    def auth(self, proof):
        """Sends AUTH with the given proof and returns the reply line (None at EOF)."""
        self.send_line(auth_line(proof))
        return self.recv_line()

    def login(self, phone_id, key, client_nonce=None):
        """A correct handshake; checks the server's proof and derives the session key."""
        nonce = self.hello(phone_id, client_nonce)
        assert nonce is not None, "no NONCE from the server"
        assert len(nonce) == 32 and all(c in "0123456789abcdef" for c in nonce), nonce
        reply = self.auth(self.client_proof(key))
        assert reply is not None and reply.startswith("OK "), reply
        assert reply == ok_reply(self.server_proof(key)), "server proof does not verify"
        self.derive_session_key(key)
        return self

    def derive_session_key(self, key, nonce=None):
        self.session_key = session_key(key, *self._values(nonce))

    # -- commands ---------------------------------------------------------------------

    def next_req(self):
        self._req += 1
        return str(self._req)

    def sign(self, req, size, mtime, nhex):
        return request_signature(self.session_key, req, size, mtime, nhex)

    def command(self, verb, size, mtime, nhex, req=None, sig=None):
        req = self.next_req() if req is None else req
        sig = self.sign(req, size, mtime, nhex) if sig is None else sig
        return req, command_line(verb, req, size, mtime, nhex, sig)

    def has(self, size, mtime, nhex, req=None):
        """Sends HAS; returns (request number, reply)."""
        req, line = self.command("HAS", size, mtime, nhex, req)
        self.send_line(line)
        return req, self.recv_line()

    def offer(self, size, mtime, nhex, req=None):
        """Sends FILE; returns (request number, first reply: SEND, HAVE or ERR)."""
        req, line = self.command("FILE", size, mtime, nhex, req)
        self.send_line(line)
        return req, self.recv_line()

    def have_reply(self, req):
        return have_reply(self.session_key, req)

    def saved_reply(self, req):
        return saved_reply(self.session_key, req)

    def data_digest(self, req, size, mtime, nhex, data):
        return data_digest(self.session_key, req, size, mtime, nhex, data)

    def upload(self, data, nhex, mtime, req=None, digest=None):
        """The whole FILE exchange for data. Returns (resume offset or None, final reply, req).

        The offset is None when the first reply is not SEND (HAVE or an ERR); that reply is
        then the final one. digest replaces the digest line when given.
        """
        size = len(data)
        req, first = self.offer(size, mtime, nhex, req)
        offset = parse_send(first)
        if offset is None:
            return None, first, req
        assert 0 <= offset <= size, first
        self.send(memoryview(data)[offset:])
        self.send_line(self.data_digest(req, size, mtime, nhex, data) if digest is None else digest)
        return offset, self.recv_line(), req

    def upload_saved(self, data, name, mtime):
        """Uploads data as name and checks that it is saved; returns the resume offset."""
        nhex = name_hex(name)
        req, first = self.offer(len(data), mtime, nhex)
        offset = parse_send(first)
        assert offset is not None, first
        self.send(memoryview(data)[offset:])
        self.send_line(self.data_digest(req, len(data), mtime, nhex, data))
        reply = self.recv_line()
        assert reply == self.saved_reply(req), reply
        return offset


def http_get(port, request=b"GET / HTTP/1.0\r\n\r\n", shutdown=False, host="127.0.0.1"):
    """Sends a raw request; returns (head text, body bytes) of what arrives until EOF."""
    with Connection(port, host) as c:
        c.send(request)
        if shutdown:
            c.shutdown_write()
        raw = c.recv_all()
    head, sep, body = raw.partition(b"\r\n\r\n")
    return (head + sep).decode("latin-1"), body
