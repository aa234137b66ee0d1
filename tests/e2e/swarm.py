"""Many hostile connections at once from loopback addresses, driven by one event loop.

The tests run it as a process of its own through `Attack` (`python3 swarm.py`, the attack as
JSON on its input), so that the phone they measure meanwhile never waits for the attackers'
interpreter. It prints one JSON line of counts when the time is up.

The kinds of agent, one connection each at a time:
- close_after: connects, sends nothing and closes after `hold` seconds (or when the server
  closes first), then connects again;
- hold: connects and sends a byte every 2.5 s until the server closes, then again `pause`
  seconds later (a host that holds a slot until it is evicted);
- download: asks for the app's package and reads it at `rate` bytes a second, again 0.3 s
  after each close;
- wrong_proof: HELLO for a phone id, AUTH with a wrong proof, then the next address of its
  list, at once.
"""

import errno
import heapq
import json
import os
import selectors
import socket
import subprocess
import sys
import time

# Linux: the port is chosen at connect, per destination, so thousands of connections from
# one source address do not run out of ports at bind.
BIND_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)
# A connection the server ends this soon was closed at accept: wait before the next, so a
# turned-away agent knocks hard but does not spin.
CLOSED_AT_ONCE = 0.05


class Swarm:
    def __init__(self, port, seconds):
        self.port = port
        self.until = time.monotonic() + seconds
        self.sel = selectors.DefaultSelector()
        self.timers = []  # (when, seq, agent, generation)
        self.seq = 0
        self.counts = {"connects": 0, "connect_errors": 0, "answered": 0, "unanswered": 0,
                       "downloads_at_once_max": 0}
        self.downloading = 0

    def count(self, key, n=1):
        self.counts[key] = self.counts.get(key, 0) + n

    def at(self, delay, agent):
        self.seq += 1
        heapq.heappush(self.timers, (time.monotonic() + delay, self.seq, agent, agent.generation))

    def run(self, agents):
        for a in agents:
            a.start()
        while True:
            now = time.monotonic()
            if now >= self.until:
                break
            timeout = self.until - now
            if self.timers:
                timeout = min(timeout, max(0.0, self.timers[0][0] - now))
            for key, mask in self.sel.select(timeout):
                key.data.on_event(mask)
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, agent, generation = heapq.heappop(self.timers)
                if generation == agent.generation:
                    agent.on_timer()
        for a in agents:
            a.drop()
        return self.counts


class Agent:
    """One connection at a time; `generation` invalidates timers of an earlier one."""

    def __init__(self, swarm, source):
        self.sw = swarm
        self.source = source
        self.sock = None
        self.generation = 0
        self.connected_at = 0.0
        self.connecting = False
        self.buf = b""

    # -- connection -------------------------------------------------------------------

    def start(self):
        self.connect()

    def connect(self):
        self.drop()
        self.generation += 1
        s = socket.socket()
        s.setblocking(False)
        try:
            s.setsockopt(socket.IPPROTO_IP, BIND_NO_PORT, 1)
        except OSError:
            pass
        try:
            s.bind((self.source, 0))
            rc = s.connect_ex(("127.0.0.1", self.sw.port))
        except OSError:
            s.close()
            self.sw.count("connect_errors")
            self.sw.at(0.2, self)
            return
        if rc not in (0, errno.EINPROGRESS, errno.EWOULDBLOCK):
            s.close()
            self.sw.count("connect_errors")
            self.sw.at(0.2, self)
            return
        self.sock = s
        self.connecting = True
        self.buf = b""
        self.sw.sel.register(s, selectors.EVENT_WRITE, self)

    def drop(self):
        if self.sock is not None:
            try:
                self.sw.sel.unregister(self.sock)
            except (KeyError, ValueError):
                pass
            self.sock.close()
            self.sock = None
            self.ended()

    def again(self, delay, answered=False):
        """Ends this connection and connects again after delay (longer if the server closed
        it at once without an answer)."""
        quick = not answered and time.monotonic() - self.connected_at < CLOSED_AT_ONCE
        self.drop()
        self.generation += 1
        self.sw.at(max(delay, CLOSED_AT_ONCE if quick else 0.0), self)

    def on_event(self, mask):
        if self.connecting:
            self.connecting = False
            err = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                self.sw.count("connect_errors")
                self.again(0.2)
                return
            self.sw.count("connects")
            self.connected_at = time.monotonic()
            self.sw.sel.modify(self.sock, selectors.EVENT_READ, self)
            self.connected()
            return
        try:
            chunk = self.sock.recv(self.read_size())
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            self.closed_by_server()
        else:
            self.received(chunk)

    def on_timer(self):
        if self.sock is None:
            self.connect()
        else:
            self.tick()

    def send(self, data):
        try:
            self.sock.send(data)
            return True
        except OSError:
            return False

    # -- behaviour, overridden ----------------------------------------------------------

    def read_size(self):
        return 4096

    def connected(self):
        pass

    def received(self, chunk):
        pass

    def closed_by_server(self):
        self.again(0.0)

    def tick(self):
        pass

    def ended(self):
        pass


class CloseAfter(Agent):
    def __init__(self, swarm, source, hold):
        super().__init__(swarm, source)
        self.hold = hold

    def connected(self):
        self.sw.at(self.hold, self)

    def tick(self):
        self.again(0.0)


class Hold(Agent):
    def __init__(self, swarm, source, pause):
        super().__init__(swarm, source)
        self.pause = pause

    def connected(self):
        self.sw.at(2.5, self)

    def tick(self):
        if not self.send(b"H"):
            self.again(self.pause)
            return
        self.sw.at(2.5, self)

    def closed_by_server(self):
        self.again(self.pause)


class Download(Agent):
    """Reads the package at `rate` bytes a second, in tenths of a second."""

    def __init__(self, swarm, source, rate):
        super().__init__(swarm, source)
        self.rate = rate
        self.got = 0
        self.allowed = 0
        self.paused = False

    def connected(self):
        self.got = 0
        self.allowed = self.rate // 10
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        except OSError:
            pass
        self.send(b"GET /sendling.apk HTTP/1.0\r\n\r\n")
        self.sw.at(0.1, self)

    def read_size(self):
        return max(1, min(65536, self.allowed))

    def received(self, chunk):
        if self.got == 0:
            self.sw.count("answered")
            self.sw.downloading += 1
            self.sw.counts["downloads_at_once_max"] = max(
                self.sw.counts["downloads_at_once_max"], self.sw.downloading)
        self.got += len(chunk)
        self.allowed -= len(chunk)
        if self.allowed <= 0:
            # Read no more until the next tenth: the server's sends wait meanwhile.
            self.sw.sel.unregister(self.sock)
            self.paused = True

    def tick(self):
        self.allowed = self.rate // 10
        if self.paused:
            self.paused = False
            self.sw.sel.register(self.sock, selectors.EVENT_READ, self)
        self.sw.at(0.1, self)

    def closed_by_server(self):
        if self.got == 0:
            self.sw.count("unanswered")
        self.again(0.3)

    def ended(self):
        if self.got > 0:
            self.sw.downloading -= 1
            self.got = 0
        self.paused = False


class WrongProof(Agent):
    """Cycles through its own list of addresses, one wrong guess each."""

    def __init__(self, swarm, sources, phone_id):
        super().__init__(swarm, sources[0])
        self.sources = sources
        self.next = 0
        self.phone_id = phone_id

    def connect(self):
        self.source = self.sources[self.next % len(self.sources)]
        self.next += 1
        super().connect()

    def connected(self):
        self.send(f"HELLO {self.phone_id} {os.urandom(16).hex()}\n".encode())

    def received(self, chunk):
        self.buf += chunk
        while b"\n" in self.buf:
            line, _, self.buf = self.buf.partition(b"\n")
            if line.startswith(b"NONCE "):
                self.send(b"AUTH " + b"0" * 64 + b"\n")
            else:
                self.sw.count("answered")
                self.again(0.0, answered=True)
                return

    def closed_by_server(self):
        self.sw.count("unanswered")
        self.again(0.0)


def loopback_sources(first, count):
    """count addresses 127.0.x.y from the first'th on, skipping .0, .255 and 127.0.0.1."""
    out = []
    n = first
    while len(out) < count:
        x, y = divmod(n, 254)
        addr = f"127.{x // 256}.{x % 256}.{y + 1}"
        n += 1
        if addr != "127.0.0.1":
            out.append(addr)
    return out


def main(plan):
    sw = Swarm(plan["port"], plan["seconds"])
    kind = plan["kind"]
    sources = plan["sources"]
    agents = []
    if kind == "wrong_proof":
        n = plan["agents"]
        for i in range(n):
            agents.append(WrongProof(sw, sources[i::n], plan.get("phone_id", "alpha1")))
    else:
        for i in range(plan["agents"]):
            src = sources[i % len(sources)]
            if kind == "close_after":
                agents.append(CloseAfter(sw, src, plan["hold"]))
            elif kind == "hold":
                agents.append(Hold(sw, src, plan.get("pause", 0.3)))
            elif kind == "download":
                agents.append(Download(sw, src, plan["rate"]))
            else:
                raise SystemExit(f"unknown kind {kind}")
    counts = sw.run(agents)
    print(json.dumps(counts), flush=True)


class Attack:
    """This file against the server for `seconds`, in a process of its own; a context that
    ends the process if it is still running."""

    def __init__(self, port, seconds, **plan):
        plan = dict(plan, port=port, seconds=seconds)
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        # Thousands of addresses are too long for a command line.
        self.proc.stdin.write(json.dumps(plan))
        self.proc.stdin.close()
        self.started = time.monotonic()

    def elapsed(self):
        return time.monotonic() - self.started

    def counts(self):
        """Waits for the end of the attack; what it counted."""
        out = self.proc.stdout.read()
        self.proc.wait(timeout=120)
        assert self.proc.returncode == 0, out
        return json.loads(out.strip().splitlines()[-1])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


if __name__ == "__main__":
    main(json.loads(sys.stdin.read()))
