#!/usr/bin/env python3
"""Fails when an include in src/ runs against the layers described in ARCHITECTURE.md.

Each folder of src/ is one layer. The server's layers stand in one order, bottom to top; a
file may include headers of its own folder and of the folders below it, never of one above.
The sender (quill_send) stands beside the server's upper layers: it builds on the layers
listed in SENDER_BELOW and on nothing of the server's; so does the tray icon (tray/), on the
layers in TRAY_BELOW: config/ among them, so the tray reads the service's configuration as the
service does (config/ itself stands on those same lower layers alone). main/, the programs' entry points, is the top of all three.

Only platform/ may know which operating system it runs on, and the tray's own window code
(tray/win32/, built for Windows alone): no other file includes a system's own header or
tests a system's macro.
"""
import pathlib
import re
import sys

LAYERS = ["platform", "base", "media", "wire", "board", "config", "intake", "session", "status",
          "listener", "host"]
SENDER_BELOW = ["platform", "base", "wire"]
TRAY_BELOW = ["platform", "base", "wire", "config"]
KNOWS_OS = ("platform/", "tray/win32/")
OS_HEADER = re.compile(r'^\s*#\s*include\s*<(windows|win\w+|ws2\w+|shellapi|shlobj|shlwapi|aclapi|'
                       r'sddl|knownfolders|iphlpapi|commctrl|unistd|fcntl|poll|dirent|pthread|netdb|'
                       r'sys/\w+|netinet/\w+|arpa/\w+|systemd/[\w-]+)\.h>')
OS_MACRO = re.compile(r'^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b(_WIN32|_WIN64|__MINGW\w*|__linux__|'
                      r'__unix__|__APPLE__)\b')
TOP = "main"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def below(layer: str) -> list:
    """The layers a file of this folder may include, its own among them."""
    if layer == TOP:
        return LAYERS + ["sender", "tray", TOP]
    if layer == "sender":
        return SENDER_BELOW + ["sender"]
    if layer == "tray":
        return TRAY_BELOW + ["tray"]
    if layer in LAYERS:
        return LAYERS[: LAYERS.index(layer) + 1]
    return []


def allowed(source: str, header: str) -> bool:
    layer, target = source.split("/")[0], header.split("/")[0]
    # What the sender or the tray stands on stands on no more than they may reach.
    for ground in (SENDER_BELOW, TRAY_BELOW):
        if layer in ground and target not in ground:
            return False
    return target in below(layer)


def main() -> int:
    # An optional argument names another source tree to check.
    default = pathlib.Path(__file__).resolve().parent.parent / "src"
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    bad = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        source = path.relative_to(root).as_posix()
        if not below(source.split("/")[0]):
            bad.append(f"src/{source}: in no layer (add its folder to tools/check-layers.py)")
            continue
        knows_os = source.startswith(KNOWS_OS)
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if m and not allowed(source, m.group(1)):
                bad.append(f"src/{source}:{number}: includes {m.group(1)}")
            if not knows_os and (OS_HEADER.match(line) or OS_MACRO.match(line)):
                bad.append(f"src/{source}:{number}: knows the operating system "
                           f"(only {' and '.join(KNOWS_OS)} may)")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
