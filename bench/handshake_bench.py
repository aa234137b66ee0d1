#!/usr/bin/python3
"""Handshakes per second over loopback beside plain connect+close per second, same run.

Each of --procs client processes loops for --seconds: connect, HELLO, NONCE, AUTH, OK
(the server's proof checked), close; and in the baseline phase connect and close only.
In both phases the client then waits for the server's end of the stream, so every
connection has cost the server its accept, worker and teardown (a client that does not
wait overruns the listen backlog and meets the 1 s SYN retry instead). The last
close is a reset (SO_LINGER 0) so that no phase runs out of ports in TIME_WAIT.
"""

import argparse
import multiprocessing as mp
import socket
import struct
import time

from benchlib import BenchServer, Phone, report

LINGER_RESET = struct.pack("ii", 1, 0)


def _end(sock):
    sock.shutdown(socket.SHUT_WR)
    while sock.recv(4096):
        pass
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
    sock.close()


def _connect_close(port, seconds, out):
    n = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        _end(socket.create_connection(("127.0.0.1", port)))
        n += 1
    out.put(n)


def _handshakes(port, seconds, out):
    n = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        p = Phone(port)
        p.login("bench1", "benchkey")
        _end(p.sock)
        n += 1
    out.put(n)


def rate(target, port, procs, seconds):
    q = mp.Queue()
    ps = [mp.Process(target=target, args=(port, seconds, q)) for _ in range(procs)]
    t0 = time.monotonic()
    for p in ps:
        p.start()
    total = sum(q.get() for _ in ps)
    for p in ps:
        p.join()
    return total / (time.monotonic() - t0)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin")
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=3.0)
    a = ap.parse_args()
    with BenchServer(a.bin) as srv:
        rate(_connect_close, srv.port, a.procs, 0.5)  # warm-up
        base = rate(_connect_close, srv.port, a.procs, a.seconds)
        hs = rate(_handshakes, srv.port, a.procs, a.seconds)
    report(f"handshakes ({a.procs} clients)", hs, "/s", "connect+close", base, hs / base)


if __name__ == "__main__":
    main()
