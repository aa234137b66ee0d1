"""Discovery, the listening socket, configuration reloads and the session limit."""

import socket
import time

import pytest

from conftest import LOG_LINE, free_port
from phone import PROBE, PROBE_REPLY, Phone, probe

PHONES = [("alpha", "alpha1", "alphakey"), ("beta", "beta1", "betakey")]
# A header that is never taken: its log line shows each load of the configuration.
MARKER = "[Phone marker]"
MARKER_LINE = f"cfg: ignored section {MARKER} (use letters, digits, _ and - in the name)"


@pytest.fixture(scope="module")
def srv(module_server_factory):
    return module_server_factory(phones=PHONES)


def test_console_start_logs_listening_line(srv):
    first = srv.messages()[0]
    assert first == f"listening on 127.0.0.1:{srv.port}, folder {srv.folder}, 2 phone(s) in cfg"
    # Every line is time-stamped and ends in CR LF, nothing else is in the file.
    raw = srv.log_bytes()
    assert b"".join(m.group(0) for m in LOG_LINE.finditer(raw)) == raw
    assert "quill_nest running, Ctrl+C to stop\n" in srv.stdout_text()


def test_configuration_path_beyond_ascii_reaches_the_server(server_factory):
    # "✓" has no place in any ANSI code page: a path that went through one would name
    # another folder, and neither the configuration nor the log would be found there.
    s = server_factory(start=False, phones=PHONES[:1])
    home = s.root / "Grüße ✓"
    home.mkdir()
    s.cfg_path = home / "quill_nest.cfg"
    s.log_path = home / "quill_nest.log"
    s.start()
    assert s.messages()[0] == \
        f"listening on 127.0.0.1:{s.port}, folder {s.folder}, 1 phone(s) in cfg"
    mark = s.mark()
    with s.login("alpha"):
        pass
    s.wait_log("alpha connected from 127.0.0.1", after=mark)


def test_probe_answered_from_the_configured_port(srv):
    reply, sender = probe(srv.port)
    assert reply == PROBE_REPLY
    assert sender[1] == srv.port


@pytest.mark.parametrize("payload", [
    PROBE + b"\n",
    b"quill_nest?",
    b"",
    b"QUILL_NEST",
    b"QUILL_NEST!",
    b"XQUILL_NEST?",
    PROBE + b"\0",
    PROBE * 6,     # 66 bytes: over the 64-byte buffer, starts with the probe
    PROBE * 5,     # 55 bytes: fits, starts with the probe
], ids=["newline", "lower", "empty", "short", "reply", "prefixed", "nul", "over64", "long"])
def test_only_the_exact_probe_is_answered(srv, payload):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as bad, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as good:
        bad.sendto(payload, ("127.0.0.1", srv.port))
        good.settimeout(10)
        good.sendto(PROBE, ("127.0.0.1", srv.port))
        # Datagrams are served one at a time in order: once the good probe is answered, an
        # answer to the bad one would already be waiting.
        assert good.recvfrom(64)[0] == PROBE_REPLY
        bad.setblocking(False)
        with pytest.raises(BlockingIOError):
            bad.recvfrom(64)


def test_port_above_65535_uses_low_16_bits(server_factory):
    s = server_factory(start=False)
    port = free_port()
    s.port = port + 65536
    s.write_cfg()
    s.launch()
    assert s.wait_log(lambda m: m.startswith("listening on"), timeout=60) == \
        f"listening on 127.0.0.1:{port + 65536}, folder {s.folder}, 0 phone(s) in cfg"
    s.port = port
    assert s.discover() == PROBE_REPLY
    with Phone(port) as p:
        assert p.hello("nobody") is not None


def test_start_without_configuration_then_file_appears(server_factory):
    s = server_factory(start=False)
    s.port = free_port()
    s.launch()
    # Two load attempts pass with nothing to read.
    time.sleep(4.5)
    assert s.log_bytes() == b""
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", s.port), timeout=5).close()
    s.write_cfg()
    t0 = time.monotonic()
    s.wait_log(lambda m: m.startswith(f"listening on 127.0.0.1:{s.port},"))
    print(f"listening {time.monotonic() - t0:.2f} s after the file appeared")
    assert s.discover() == PROBE_REPLY


def test_port_change_rebinds_and_moves_discovery(server_factory):
    s = server_factory(phones=PHONES)
    old = s.port
    new = free_port()
    mark = s.mark()
    s.write_cfg(port=new)
    t0 = time.monotonic()
    s.wait_log(f"listening on 127.0.0.1:{new}, folder {s.folder}, 2 phone(s) in cfg", after=mark)
    print(f"rebound {time.monotonic() - t0:.2f} s after the change")
    assert s.discover(new) == PROBE_REPLY
    assert s.discover(old) is None
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", old), timeout=5).close()
    s.port = new
    with s.login("alpha"):
        pass


def test_folder_and_phone_changes_cause_no_rebind(server_factory):
    s = server_factory(phones=PHONES)
    mark = s.mark()
    s.write_cfg(folder=s.folder + "_other", phones=PHONES[:1], extra=MARKER)
    # Two reloads have read the changed file once its marker was logged twice.
    s.wait_log(MARKER_LINE, after=mark, count=2)
    assert [m for m in s.since(mark) if m != MARKER_LINE] == []
    assert s.discover() == PROBE_REPLY


def test_deleted_then_restored_configuration_changes_nothing(server_factory):
    s = server_factory(phones=PHONES)
    mark = s.mark()
    text = s.cfg_text(extra=MARKER)
    s.cfg_path.unlink()
    time.sleep(4.5)  # at least one reload finds no file
    assert s.discover() == PROBE_REPLY
    with Phone(s.port) as p:
        assert p.hello("beta1") is not None
    s.write_cfg(text)
    s.wait_log(MARKER_LINE, after=mark, count=2)
    assert [m for m in s.since(mark) if m != MARKER_LINE] == []
    with s.login("beta"):
        pass


def _hold_port(port):
    sock = socket.socket()
    sock.bind(("127.0.0.1", port))
    sock.listen(1)
    return sock


@pytest.mark.parametrize("cause", ["host name", "port taken"])
def test_cannot_listen_is_logged_once_until_corrected(server_factory, cause):
    s = server_factory(phones=PHONES)
    mark = s.mark()
    holder = None
    if cause == "host name":
        s.write_cfg(listen_ip="localhost", extra=MARKER)
        failed = f"cannot listen on localhost:{s.port}, will keep trying"
    else:
        # The rebind follows a port change, onto a port another program holds.
        new = free_port()
        holder = _hold_port(new)
        s.write_cfg(port=new, extra=MARKER)
        failed = f"cannot listen on 127.0.0.1:{new}, will keep trying"
    try:
        s.wait_log(failed, after=mark)
        # Each retry reloads the file: three more markers mean at least two silent retries.
        at = s.messages().index(failed, mark)
        s.wait_log(MARKER_LINE, after=at, count=3, timeout=40)
        assert s.since(mark).count(failed) == 1
        assert not any(m.startswith("listening on") for m in s.since(mark))
    finally:
        if holder is not None:
            holder.close()
    if cause == "host name":
        s.write_cfg()
        port = s.port
    else:
        port = new
    s.wait_log(lambda m: m.startswith(f"listening on 127.0.0.1:{port},"), after=mark)
    assert s.since(mark).count(failed) == 1
    s.port = port
    with s.login("alpha"):
        pass


def _admitted(phone):
    """True when a worker serves the connection (it answers HELLO with NONCE)."""
    try:
        return phone.hello("nobody") is not None
    except (ConnectionResetError, BrokenPipeError):
        return False


def test_seventeenth_connection_is_closed_until_a_slot_frees(server_factory):
    s = server_factory(phones=PHONES)
    held = [Phone(s.port) for _ in range(16)]
    try:
        for p in held:
            assert _admitted(p)
        extra = Phone(s.port)
        assert not _admitted(extra)
        extra.close()
        held.pop().close()
        # The freed slot counts once its worker has torn down, which it does as soon as it
        # sees the end of the stream: the knocking is over well within 3 s.
        deadline = time.monotonic() + 3
        while True:
            p = Phone(s.port)
            if _admitted(p):
                held.append(p)
                break
            p.close()
            assert time.monotonic() < deadline, "no slot freed"
            time.sleep(0.05)
        late = Phone(s.port)
        assert not _admitted(late)
        late.close()
        # The sixteen still in their handshake go on.
        for p in held:
            assert p.auth("0" * 64) == "NO this phone is not in quill_nest.cfg on the PC"
    finally:
        for p in held:
            p.close()
