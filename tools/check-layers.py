#!/usr/bin/env python3
"""Fails when an include in src/ runs against the layers described in ARCHITECTURE.md.

A file may include headers of its own folder and of any folder below it. The
exceptions: intake may include the session's leaf headers (line transport, keyed
digests), which themselves include only the platform; intake and session may include
the status board (status/board.h), where they publish what the status page shows, and
which itself includes only the platform; the programs' entry points
(platform/*/entry.cc, platform/*/send_entry.cc), which are built into their executables
alone, call up into host/entry.h and sender/send_main.h. The sender (quill_send) sits
beside the server: it builds on platform, base, config and the session's leaves, and
nothing of the server's listener, handshake or command loop.
"""
import pathlib
import re
import sys

LAYERS = ["platform", "base", "config", "intake", "session", "status", "listener", "host"]
SESSION_LEAVES = {"session/line_transport.h", "session/digest.h"}
STATUS_LEAVES = {"status/board.h"}
ENTRY_POINTS = {
    "platform/posix/entry.cc": "host/entry.h",
    "platform/win32/entry.cc": "host/entry.h",
    "platform/posix/send_entry.cc": "sender/send_main.h",
    "platform/win32/send_entry.cc": "sender/send_main.h",
}
SENDER_BELOW = {"platform", "base", "config"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def allowed(source: str, header: str) -> bool:
    src_layer = source.split("/")[0]
    hdr_layer = header.split("/")[0]
    if ENTRY_POINTS.get(source) == header:
        return True
    if src_layer == "sender":
        return hdr_layer in SENDER_BELOW or hdr_layer == "sender" or header in SESSION_LEAVES
    if hdr_layer not in LAYERS:
        return False
    if LAYERS.index(hdr_layer) <= LAYERS.index(src_layer):
        # A leaf may not reach back up into the rest of its own subsystem.
        if source in SESSION_LEAVES or source.replace(".cc", ".h") in SESSION_LEAVES:
            return hdr_layer == "platform" or header in SESSION_LEAVES
        if source in STATUS_LEAVES or source.replace(".cc", ".h") in STATUS_LEAVES:
            return hdr_layer == "platform" or header in STATUS_LEAVES
        return True
    if src_layer == "intake" and header in SESSION_LEAVES:
        return True
    if src_layer in ("intake", "session") and header in STATUS_LEAVES:
        return True
    return False


def main() -> int:
    # An optional argument names another source tree to check.
    default = pathlib.Path(__file__).resolve().parent.parent / "src"
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    bad = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        source = path.relative_to(root).as_posix()
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if m and not allowed(source, m.group(1)):
                bad.append(f"src/{source}:{number}: includes {m.group(1)}")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
