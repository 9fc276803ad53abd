#!/usr/bin/env python3
"""Refuses an include that runs from a lower room of the service to a higher one.

Every source includes the project's headers by their path from the root
("internal/json/reader.hpp"), and every directory may reach all of them, so only this check
keeps the direction: the linker never sees the header-only files. Each room below names the
rooms it may include; a room not named may not be included at all. Tests, fuzz targets, the
benchmark and the tools may include any room, and no room may include them.

    tools/check_layers.py [ROOT]     exit status 1 and one line per include refused
"""

import pathlib
import re
import sys

# The bottom rooms: what every room may use.
_BASE = ("internal/errors", "internal/process", "internal/scan", "internal/utf8", "internal/ascii")

# From the top down. A room may include itself and the rooms listed for it.
ROOMS = {
    "cmd/dornavelt": ("internal/handlers", "internal/http/transport", "internal/http/protocol",
                      "internal/http/routing", "internal/http/api", "internal/models", "internal/json",
                      "internal/cesar") + _BASE,
    # Handlers know requests and replies, not connections or sockets.
    "internal/handlers": ("internal/http/api", "internal/models", "internal/json", "internal/cesar") + _BASE,
    "internal/http/transport": ("internal/http/protocol", "internal/http/routing", "internal/http/api") + _BASE,
    "internal/http/protocol": ("internal/http/routing", "internal/http/api") + _BASE,
    "internal/http/routing": ("internal/http/api",) + _BASE,
    "internal/http/api": _BASE,
    # The directory knows nothing of HTTP.
    "internal/models": ("internal/cesar", "internal/json") + _BASE,
    "internal/json": ("internal/errors", "internal/scan", "internal/utf8", "internal/ascii"),
    "internal/cesar": ("internal/utf8", "internal/ascii"),
    "internal/process": ("internal/errors", "internal/ascii"),
    "internal/errors": (),
    "internal/scan": (),
    "internal/utf8": ("internal/ascii",),
    "internal/ascii": (),
}

# Free to include any room; no room includes them.
OUTSIDE = ("tests", "fuzz", "bench", "tools")

_SOURCE = re.compile(r"\.(?:cpp|hpp|h|cc)$")
_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def room_of(path):
    """The room a file of the tree (a path from the root) belongs to, the deepest that holds it."""
    best = None
    for room in ROOMS:
        if path == room or path.startswith(room + "/"):
            if best is None or len(room) > len(best):
                best = room
    if best is None and path.split("/", 1)[0] in OUTSIDE:
        return path.split("/", 1)[0]
    return best


def refusals(root):
    """(file, line, included) for every include that runs the wrong way, and for sources in no
    known room, so that a new directory has to be placed before it builds on anything."""
    root = pathlib.Path(root)
    found = []
    for source in sorted(root.rglob("*")):
        relative = source.relative_to(root).as_posix()
        if not _SOURCE.search(relative) or relative.split("/", 1)[0] not in ("internal", "cmd"):
            continue
        here = room_of(relative)
        text = source.read_text(encoding="utf-8", errors="replace")
        if here is None:
            found.append((relative, 1, "(a source outside every room: name its room in tools/check_layers.py)"))
            continue
        for match in _INCLUDE.finditer(text):
            included = match.group(1)
            target = room_of(included)
            if target is None and "/" not in included:
                continue  # a file beside it, by its bare name
            line = text.count("\n", 0, match.start()) + 1
            if target == here:
                continue
            if target is None or target in OUTSIDE or target not in ROOMS[here]:
                found.append((relative, line, included))
    return found


def main(argv):
    root = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    found = refusals(root)
    for relative, line, included in found:
        print(f"{relative}:{line}: includes {included}, which its room may not use", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
