#!/usr/bin/env python3
"""Fails when an include in src/ runs against the layers described in ARCHITECTURE.md.

Each folder of src/ is one layer. The server's layers stand in one order, bottom to top; a
file may include headers of its own folder and of the folders below it, never of one above.
The sender (quill_send) stands beside the server's upper layers: it builds on the layers
listed in SENDER_BELOW and on nothing of the server's. main/, the programs' entry points, is
the top of both.
"""
import pathlib
import re
import sys

LAYERS = ["platform", "base", "wire", "board", "config", "intake", "session", "status",
          "listener", "host"]
SENDER_BELOW = ["platform", "base", "wire"]
TOP = "main"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def below(layer: str) -> list:
    """The layers a file of this folder may include, its own among them."""
    if layer == TOP:
        return LAYERS + ["sender", TOP]
    if layer == "sender":
        return SENDER_BELOW + ["sender"]
    if layer in LAYERS:
        return LAYERS[: LAYERS.index(layer) + 1]
    return []


def allowed(source: str, header: str) -> bool:
    return header.split("/")[0] in below(source.split("/")[0])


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
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if m and not allowed(source, m.group(1)):
                bad.append(f"src/{source}:{number}: includes {m.group(1)}")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
