"""Callgrind: instructions per request of a server under it, counted over an exact number of
requests, and the profile of a dump (where they go, function by function)."""

import re
import subprocess
import time
from pathlib import Path

from . import Failure


class Profile:
    """One callgrind dump: self and inclusive instruction counts per function (inlined parts
    folded into their function), the object each is in, who calls it, the functions that were
    still on a stack when the counts were taken (their calls have a count of 0: main, the
    threads' entries, the event loops' run), and the total. `lines` are the dump's."""

    def __init__(self, lines):
        self.self_cost, self.inclusive, self.objects, self.active = {}, {}, {}, set()
        self.callers = {}
        names = {}

        def resolve(kind, value):
            match = re.match(r"\((\d+)\)(?: (.*))?$", value)
            if not match:
                return value
            key = (kind, match.group(1))
            if match.group(2) is not None:
                names[key] = match.group(2)
            return names[key]

        function = obj = callee = None
        call_pending = False
        for line in lines:
            line = line.rstrip("\n")
            if not line or line[0] == "#":
                continue
            if line[0].isdigit() or line[0] in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                self.inclusive[function] = self.inclusive.get(function, 0) + cost
                if call_pending:
                    by = self.callers.setdefault(callee, {})
                    by[function] = by.get(function, 0) + cost
                    call_pending = False
                else:
                    self.self_cost[function] = self.self_cost.get(function, 0) + cost
                continue
            key, _, value = line.partition("=")
            if key == "ob":
                obj = resolve("ob", value)
            elif key == "fn":
                function = resolve("fn", value)
                self.objects.setdefault(function, obj)
            elif key in ("cob", "cfi", "cfl", "fl", "fi", "fe"):
                resolve("ob" if key == "cob" else "fl", value)
            elif key == "cfn":
                callee = resolve("fn", value)
            elif key == "calls":
                call_pending = True
                if value.split()[0] == "0":
                    self.active.add(function)
        self.total = sum(self.self_cost.values())

    def label(self, function):
        """The short name; a function the library has no symbol for is named by its main caller."""
        name = short_name(function)
        if name.startswith("0x") and self.callers.get(function):
            caller = max(self.callers[function].items(), key=lambda item: item[1])[0]
            name += f" (called from {short_name(caller)})"
        return name


SHORTER = [
    ("std::__cxx11::", "std::"),
    ("std::basic_string_view<char, std::char_traits<char> >", "std::string_view"),
    ("std::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string"),
]


def short_name(name):
    """A function's name without its parameter list, for the table."""
    for long, short in SHORTER:
        name = name.replace(long, short)
    depth, i = 0, 0
    while i < len(name):
        c = name[i]
        if c in "<{":
            depth += 1
        elif c in ">}":
            depth -= 1
        elif c == "(" and depth == 0:
            if name.startswith("(anonymous namespace)", i):
                i += len("(anonymous namespace)")
                continue
            if name[:i].endswith("operator") and name.startswith("()", i):
                i += 2
                continue
            if i > 0:
                name = name[:i]
                break
        i += 1
    return name if len(name) <= 110 else name[:107] + "..."


def profile(path, requests, top):
    with open(path) as f:
        p = Profile(f)
    by_object = {}
    for function, cost in p.self_cost.items():
        name = Path(p.objects.get(function) or "???").name
        by_object[name] = by_object.get(name, 0) + cost

    def entries(costs):
        ranked = sorted(costs.items(), key=lambda item: -item[1])[:top]
        return [
            {
                "function": p.label(f),
                "object": Path(p.objects.get(f) or "???").name,
                "per_request": round(c / requests),
                "percent": round(100 * c / p.total, 1),
            }
            for f, c in ranked
        ]

    # The frames that stayed on the stack carry everything: the inclusive list starts below them.
    inclusive = {f: c for f, c in p.inclusive.items() if f not in p.active}
    return {
        "instructions": p.total,
        "per_request": round(p.total / requests),
        "self": entries(p.self_cost),
        "inclusive": entries(inclusive),
        "objects": [
            {"object": o, "percent": round(100 * c / p.total, 1)}
            for o, c in sorted(by_object.items(), key=lambda item: -item[1])[:8]
        ],
    }


def measure_instructions(server, tools, out_dir, name, request, warmup, requests, top, connections=16):
    """Ir per request of `server` (running under callgrind) over exactly `requests` requests on
    `connections` connections, counted from zero after `warmup` requests on the same connections."""
    before = set(out_dir.glob("*.out*"))
    process, lines = tools.load_client_process(
        "fixed",
        server.port,
        request,
        connections=connections,
        requests=requests,
        warmup=warmup,
        pause=True,
        timeout=600,
    )
    try:
        lines.next(300)
        subprocess.run(["callgrind_control", "--zero", str(server.pid)], check=True, capture_output=True, timeout=60)
        process.stdin.write(b"go\n")
        process.stdin.flush()
        done = lines.next(600)
        subprocess.run(
            ["callgrind_control", f"--dump={name}", str(server.pid)], check=True, capture_output=True, timeout=60
        )
        process.stdin.write(b"close\n")
        process.stdin.flush()
        process.wait(60)
    finally:
        tools.started.stop(process)
    if done["errors"]:
        raise Failure(f"callgrind {name}: {done['errors']} replies with an unexpected status")
    end = time.monotonic() + 30
    while not (new := sorted(set(out_dir.glob("*.out*")) - before, key=lambda p: p.stat().st_mtime)):
        if time.monotonic() > end:
            raise Failure(f"callgrind wrote no dump for {name}")
        time.sleep(0.1)
    time.sleep(0.5)  # the dump is written while the file is already there
    dump = out_dir / f"{name}.callgrind"
    new[-1].rename(dump)
    result = profile(dump, requests, top)
    result["requests"] = requests
    result["connections"] = connections
    result["file"] = str(dump)
    annotated = subprocess.run(
        ["callgrind_annotate", "--inclusive=yes", "--threshold=99", str(dump)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    (out_dir / f"{name}.annotate.txt").write_text(annotated.stdout)
    return result

