"""One run of the benchmark: what its parts share (the build, the output, the processes it
started, the requests of the small directory) and the order they run in."""

import datetime
import json
import os
import platform
import re
import subprocess
import time
from pathlib import Path
from typing import NamedTuple

from . import ROOT, Failure, table
from .directories import CHUNKED_TERM, SMALL_DIRECTORY, TEN_MATCHES_TERM, directory_entry, write_directory
from .options import wanted_parts
from .processes import Started
from .scenarios import bursts, directory, idle, instructions, large, login1m, rates, walks
from .servers import Dornavelt, Nginx
from .tools import Tools, exchange


class Generated(NamedTuple):
    path: Path
    one_percent: str  # a term that matches 1 % of the users
    token: str  # the first user's
    last_name: str
    last_password: str


# The parts in the order they run, with the key of the results of each.
SCENARIOS = (
    ("rates", "rates", rates.run),
    ("login1m", "large_login", login1m.run),
    ("idle", "idle", idle.run),
    ("bursts", "bursts", bursts.run),
    ("instructions", "instructions", instructions.run),
    ("directory", "directory", directory.run),
    ("walks", "walks", walks.run),
    ("large", "large", large.run),
)


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build).resolve()
        self.out = Path(args.out).resolve()
        self.work = self.out / "work"
        self.work.mkdir(parents=True, exist_ok=True)
        self.binary = self.build / "cmd" / "dornavelt" / "dornavelt"
        if not self.binary.exists():
            raise Failure(f"{self.binary} is missing")
        # An earlier commit's bench build, measured beside this one by the walks and large parts.
        self.base = Path(args.base).resolve() if args.base else None
        if self.base and not (self.base / "cmd" / "dornavelt" / "dornavelt").exists():
            raise Failure(f"{self.base} holds no dornavelt")
        self.without_uring = self.build / "tools" / "without_uring"
        if args.epoll:
            Dornavelt.confine = (str(self.without_uring),)
        self.started = Started()
        self.tools = Tools(self.build, self.work, self.started)
        self.results = {}
        self.directories = {}
        users = json.loads(SMALL_DIRECTORY.read_text())
        self.user = users[0]
        self.ten_matches = sum(1 for u in users if re.search(TEN_MATCHES_TERM, u["username"]))
        self.chunked_matches = sum(1 for u in users if re.search(CHUNKED_TERM, u["username"]))

    def log(self, text):
        print(f"[{time.monotonic() - self.t0:6.1f}s] {text}", flush=True)

    def fresh_servers(self, part, nginx=True):
        """The service on the small directory and, unless told not to, nginx: a part that starts
        its own does not count what another left in memory."""
        service = Dornavelt(self.started, self.binary, SMALL_DIRECTORY, self.work / f"dornavelt-{part}.log")
        return service, Nginx(self.started, self.work / part) if nginx else None

    def beside_nginx(self, part, measure):
        """`measure(server, n)` on fresh servers, the service's (n = 1) and then nginx's (n = 2),
        for the part's results of each."""
        service, nginx = self.fresh_servers(part)
        result = {"dornavelt": measure(service, 1), "nginx": measure(nginx, 2)}
        service.stop()
        nginx.stop()
        return result

    # Requests on the small directory ---------------------------------------------------------

    def login_body(self, padding=0):
        return (
            '{"username":'
            + json.dumps(self.user["username"])
            + ","
            + " " * padding
            + '"password":'
            + json.dumps(self.user["password"])
            + "}"
        )

    def references_body(self, term):
        return json.dumps({"entity": "users", "term": term}, separators=(",", ":"))

    def references_headers(self, token):
        return [("Content-Type", "application/json"), ("Authorization", f"Bearer {token}")]

    def check(self, port, raw, matches=None, chunked=None, body=None, what=""):
        status, headers, reply = exchange(port, raw)
        if status != 200:
            raise Failure(f"{what}: status {status}: {reply[:200]!r}")
        if body is not None and reply != body:
            raise Failure(f"{what}: reply {reply[:200]!r}")
        if matches is not None and len(json.loads(reply)) != matches:
            raise Failure(f"{what}: {len(json.loads(reply))} matches, not {matches}")
        if chunked is not None and (headers.get("Transfer-Encoding") == "chunked") != chunked:
            raise Failure(f"{what}: Transfer-Encoding {headers.get('Transfer-Encoding')}")
        return len(reply)

    # Generated directories -------------------------------------------------------------------

    def generated(self, users, kind="ascii"):
        """A generated directory of `users` entries of that kind (directories.KINDS), written once
        a run: its path, a 1 % term, the first user's token, the last user's name and password."""
        if (users, kind) not in self.directories:
            path = self.work / (f"users-{users}.json" if kind == "ascii" else f"users-{kind}-{users}.json")
            start = time.monotonic()
            one_percent, token = write_directory(path, users, kind)
            self.directories[users, kind] = Generated(path, one_percent, token, *directory_entry(users - 1, kind))
            self.log(
                f"wrote {users:,} users, {kind} ({path.stat().st_size / 1e6:.0f} MB) in {time.monotonic() - start:.0f} s"
            )
        return self.directories[users, kind]

    def builds(self):
        """The builds a part measures side by side: this one ("after") and, with --base, the
        earlier one ("before")."""
        return [("after", self.build)] + ([("before", self.base)] if self.base else [])

    # The run -----------------------------------------------------------------------------------

    def machine(self):
        def first_line(argv):
            try:
                done = subprocess.run(argv, capture_output=True, text=True, timeout=10)
                return (done.stdout + done.stderr).strip().splitlines()[0]
            except (OSError, IndexError, subprocess.SubprocessError):
                return None

        cpu = re.search(r"^model name\s*:\s*(.*)$", Path("/proc/cpuinfo").read_text(), re.M)
        memory = re.search(r"^MemTotal:\s+(\d+) kB", Path("/proc/meminfo").read_text(), re.M)
        commit = first_line(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"])
        dirty = first_line(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"])
        return {
            "cpu": cpu.group(1) if cpu else platform.processor(),
            "cores": os.cpu_count(),
            "memory_gib": round(int(memory.group(1)) / (1 << 20), 1) if memory else None,
            "kernel": platform.release(),
            "debian": Path("/etc/debian_version").read_text().strip() if Path("/etc/debian_version").exists() else None,
            "nginx": first_line(["nginx", "-v"]),
            "wrk": (first_line(["wrk", "-v"]) or "").split(" [")[0],
            "valgrind": first_line(["valgrind", "--version"]),
            "commit": (commit or "?") + (" (modified)" if dirty else ""),
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "load_average_start": os.getloadavg(),
        }

    def run(self):
        self.t0 = time.monotonic()
        a = self.args
        wanted = wanted_parts(a.only)
        self.results["machine"] = self.machine()
        self.results["settings"] = {k: v for k, v in vars(a).items()}
        try:
            for part, key, measure in SCENARIOS:
                if part in wanted:
                    self.results[key] = measure(self)
        finally:
            self.started.stop_all()
        self.results["machine"]["load_average_end"] = os.getloadavg()
        self.results["seconds"] = round(time.monotonic() - self.t0, 1)
        table.write(self.results, self.out, a.top_shown)
