"""A burst of connects from one loopback address, as fast as one process can make them.

test_shares.py starts four of these (`python3 burst.py PORT SOURCE SECONDS [PER_SECOND]`),
so that the listen queue of the server would be full most of the time while a phone beside
them is timed. PER_SECOND caps the attempts a second (none: as fast as it can).
Each connection is started without waiting (many in flight at once) and dropped with a
reset soon after, established or not; at the end it prints the number of attempts.
"""

import errno
import socket
import struct
import sys
import time

BIND_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)
IN_FLIGHT = 64
RESET = struct.pack("ii", 1, 0)  # SO_LINGER on, 0 s: close sends a reset, no TIME_WAIT


def main(port, source, seconds, per_second):
    start = time.monotonic()
    until = start + seconds
    flight = []
    attempts = 0
    while time.monotonic() < until:
        if per_second and attempts >= per_second * (time.monotonic() - start):
            time.sleep(0.001)
            continue
        s = socket.socket()
        s.setblocking(False)
        try:
            s.setsockopt(socket.IPPROTO_IP, BIND_NO_PORT, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
            s.bind((source, 0))
            rc = s.connect_ex(("127.0.0.1", port))
        except OSError:
            rc = -1
        attempts += 1
        if rc not in (0, errno.EINPROGRESS, errno.EWOULDBLOCK):
            s.close()
            continue
        flight.append(s)
        if len(flight) > IN_FLIGHT:
            flight.pop(0).close()
    for s in flight:
        s.close()
    print(attempts, flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2], float(sys.argv[3]),
         float(sys.argv[4]) if len(sys.argv) > 4 else 0.0)
