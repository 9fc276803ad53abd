#!/usr/bin/env python3
"""The service's benchmark (`make bench`): request rates beside nginx, instructions per request
under callgrind, idle connections, connection bursts, a 1 MiB login body and a directory of
200,000 users. Prints a table and writes it, with every raw figure, as JSON into --out.

Everything it starts it stops again, by PID; every load is bounded in count and time. See the
README's "Benchmarks" section for what each figure means.
"""

import argparse
import ctypes
import datetime
import http.client
import json
import os
import platform
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# The small directory the rate scenarios use, and the terms that select from it.
SMALL_DIRECTORY = ROOT / "examples" / "users.json"
TEN_MATCHES_TERM = "^[b-d]"
CHUNKED_TERM = "."  # every entry: a reply beyond the service's reply buffer, so chunked
PIPELINE_DEPTH = 16
NGINX_DESCRIPTORS = 65536  # nginx's limit per worker, set in its configuration


# The parts of the run, and those that run when --only names none.
PARTS = ("rates", "instructions", "login1m", "idle", "bursts", "directory", "walks", "large")
DEFAULT_PARTS = tuple(p for p in PARTS if p != "large")


class Failure(Exception):
    """A scenario could not be measured as it should; the run stops with this message."""


# ---------------------------------------------------------------------------------------------
# Processes


class Started:
    """Every long-running process of the run, so that each is stopped, by its PID, at the end."""

    def __init__(self):
        self.processes = []

    def popen(self, argv, **options):
        process = subprocess.Popen(argv, preexec_fn=die_with_parent, **options)
        self.processes.append(process)
        return process

    def stop(self, process, grace=10):
        if process.poll() is None:
            children = {pid: start_time(pid) for pid in child_pids(process.pid)}
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(grace)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            # Workers that outlived their master (nginx's, had it been killed), each only if the
            # PID still belongs to the process that was started then.
            for child, started in children.items():
                if started is not None and start_time(child) == started:
                    try:
                        os.kill(child, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        if process in self.processes:
            self.processes.remove(process)

    def stop_all(self):
        for process in reversed(list(self.processes)):
            self.stop(process)


def die_with_parent():
    """In a child before exec: it gets SIGTERM should the run itself be killed outright."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def child_pids(pid):
    children = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return children


def start_time(pid):
    """When a process started (in clock ticks since boot), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    return int(text[text.rfind(")") + 2 :].split()[19])


def proc_stat(pid):
    """minflt, majflt and CPU seconds of one process or thread, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    fields = text[text.rfind(")") + 2 :].split()  # fields[0] is the third field, the state
    return int(fields[7]), int(fields[9]), (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def tree_stat(pids):
    minflt = majflt = cpu = 0
    for pid in pids:
        a, b, c = proc_stat(pid)
        minflt, majflt, cpu = minflt + a, majflt + b, cpu + c
    return minflt, majflt, cpu


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            total += int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))
    return total


def descriptor_count(pids):
    return sum(len(os.listdir(f"/proc/{pid}/fd")) for pid in pids)


def open_file_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        return int(re.search(r"^Max open files\s+(\d+)", f.read(), re.M).group(1))


def threads(pid):
    """Per thread: (minflt, CPU seconds); the main thread first."""
    tids = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
    tids.sort(key=lambda t: t != pid)
    stats = {}
    for tid in tids:
        minflt, _, cpu = proc_stat(f"{pid}/task/{tid}")
        stats[tid] = (minflt, cpu)
    return stats


def connections_allowed(wanted, server_limit):
    """As many of `wanted` connections as the server's descriptor limit and the client's hard
    limit (which may be fixed, without the privilege to raise it) leave room for."""
    own = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return min(wanted, server_limit - 32, wanted if own == resource.RLIM_INFINITY else own - 16)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, timeout):
    """Seconds until `port` accepts a connection; fails if the process ends first."""
    start = time.perf_counter()
    while True:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return time.perf_counter() - start
        if process.poll() is not None:
            raise Failure(f"{process.args[0]} ended with status {process.returncode} before listening")
        if time.perf_counter() - start > timeout:
            raise Failure(f"nothing listens on port {port} after {timeout} s")
        time.sleep(0.001)


class Lines:
    """Lines of a child's standard output, each awaited with a time-out."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.buffer = b""

    def next(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise Failure("a load client said nothing in time")
            chunk = os.read(self.fd, 65536)
            if not chunk:
                raise Failure("a load client ended early")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)


# ---------------------------------------------------------------------------------------------
# The servers


class Dornavelt:
    def __init__(self, started, binary, users_file, log, wrapper=(), timeout=10):
        self.started = started
        self.port = free_port()
        env = dict(os.environ, PORT=str(self.port), USERS_FILE=str(users_file))
        self.log = open(log, "wb")
        self.process = started.popen([*wrapper, str(binary)], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.startup_seconds = wait_for_port(self.port, self.process, timeout)
        self.startup_faults = proc_stat(self.process.pid)[:2]

    @property
    def pid(self):
        return self.process.pid

    def pids(self):
        return [self.pid]

    def stop(self):
        self.started.stop(self.process)
        self.log.close()


class Nginx:
    """nginx answering the banner with `return 200`: two workers (one per core, as the service
    has two event loops), or one process for callgrind. Keep-alive connections are never closed
    by count or by time during a run, as the service does not close them either."""

    def __init__(self, started, work, single_process=False, wrapper=(), timeout=10):
        self.started = started
        self.port = free_port()
        prefix = work / ("nginx-callgrind" if single_process else "nginx")
        (prefix / "logs").mkdir(parents=True, exist_ok=True)
        workers = "master_process off;\nworker_processes 1;" if single_process else "worker_processes 2;"
        temp = "\n".join(
            f"  {kind}_temp_path {prefix}/{kind};" for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")
        )
        (prefix / "nginx.conf").write_text(
            f"""{workers}
worker_rlimit_nofile {NGINX_DESCRIPTORS};
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 32768; }}
http {{
  access_log off;
  keepalive_timeout 600s;
  keepalive_requests 1000000000;
{temp}
  server {{
    listen 127.0.0.1:{self.port} backlog=4096;
    location / {{ default_type text/plain; return 200 "dornavelt\\n"; }}
  }}
}}
"""
        )
        self.log = open(prefix / "stdout.log", "wb")
        self.process = started.popen(
            [*wrapper, "nginx", "-p", str(prefix), "-c", str(prefix / "nginx.conf")],
            stdout=self.log,
            stderr=subprocess.STDOUT,
        )
        wait_for_port(self.port, self.process, timeout)
        if not single_process:
            end = time.monotonic() + timeout
            while len(self.pids()) < 3 and time.monotonic() < end:
                time.sleep(0.01)

    @property
    def pid(self):
        return self.process.pid

    def pids(self):
        return [self.pid] + child_pids(self.pid)

    def stop(self):
        self.started.stop(self.process)
        self.log.close()


# ---------------------------------------------------------------------------------------------
# Requests and the tools that send them


def raw_request(port, method, path, body=b"", headers=()):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in headers)
    if method == "POST":
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def padded_get(port, size):
    """GET / whose head is `size` bytes, padded with header lines of under 1 KiB each."""
    start = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    lines, left, n = [], size - len(start) - 2, 0
    while left > 0:
        name = f"X-Pad-{n}: "
        length = min(1000, left)
        if left - length and left - length < len(name) + 3:
            length = left - (len(name) + 3)  # leave room for a last line
        lines.append(name + "a" * max(1, length - len(name) - 2) + "\r\n")
        left -= len(lines[-1])
        n += 1
    text = (start + "".join(lines) + "\r\n").encode()
    if len(text) != size:
        raise Failure(f"padded request of {len(text)} bytes, not {size}")
    return text


def exchange(port, raw):
    """One request on a new connection: status, headers, body."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(raw)
        reply = http.client.HTTPResponse(s)
        reply.begin()
        return reply.status, reply.headers, reply.read()


class Tools:
    def __init__(self, build, work, started):
        self.client = build / "bench" / "load_client"
        self.work = work
        self.started = started
        self.files = 0
        if not self.client.exists():
            raise Failure(f"{self.client} is missing: build with -DDORNAVELT_BENCH=ON")

    def file(self, content, suffix=".http"):
        self.files += 1
        path = self.work / f"request-{self.files}{suffix}"
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        return path

    def argv(self, mode, port, request, timeout, options):
        argv = [str(self.client), mode, "--port", str(port), "--request", str(request), "--timeout", str(timeout)]
        for name, value in options.items():
            argv += [f"--{name}"] + ([] if value is True else [str(value)])
        return argv

    def load_client(self, mode, port, request, timeout=300, **options):
        argv = self.argv(mode, port, request, timeout, options)
        done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout + 10)
        if done.returncode != 0:
            raise Failure(f"load_client {mode}: {done.stderr.strip() or 'replies with an unexpected status'}")
        return [json.loads(line) for line in done.stdout.strip().splitlines()]

    def load_client_process(self, mode, port, request, timeout=300, **options):
        argv = self.argv(mode, port, request, timeout, options)
        process = self.started.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        return process, Lines(process.stdout)

    def lua_post(self, path, body, headers):
        lines = ['wrk.method = "POST"', f'wrk.path = "{path}"', f"wrk.body = [==[{body}]==]"]
        lines += [f'wrk.headers["{name}"] = "{value}"' for name, value in headers]
        return self.file("\n".join(lines) + "\n", ".lua")

    def lua_pipeline(self, depth):
        return self.file(
            f"""local batch
init = function(args)
  local requests = {{}}
  for i = 1, {depth} do requests[i] = wrk.format("GET", "/") end
  batch = table.concat(requests)
end
request = function() return batch end
""",
            ".lua",
        )


def parse_duration_ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[unit]


# libc's entries that are a system call and little else: a sample there is the kernel
# returning from it.
SYSTEM_CALLS = {
    *("send", "sendto", "sendmsg", "write", "writev"),
    *("recv", "recvfrom", "recvmsg", "recvmmsg", "read", "readv"),
    *("epoll_wait", "epoll_ctl", "accept4", "close"),
}


def is_system_call(symbol):
    """Whether a libc symbol (`__GI___writev`, `__libc_recv`, `epoll_wait`) is such an entry."""
    return re.sub(r"^(?:_|GI_|libc_)*", "", symbol.split("@")[0]) in SYSTEM_CALLS


def wrk(port, path, seconds, pids, script=None, connections=64, threads=2):
    argv = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    if script:
        argv += ["-s", str(script)]
    argv.append(f"http://127.0.0.1:{port}{path}")
    cpu_before, start = tree_stat(pids)[2], time.monotonic()
    # wrk is the only child waited for in between, so the children's usage grows by its alone.
    client_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    client_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    wall, cpu_after = time.monotonic() - start, tree_stat(pids)[2]
    client_cpu = (client_after.ru_utime + client_after.ru_stime) - (client_before.ru_utime + client_before.ru_stime)
    out = done.stdout
    if done.returncode != 0 or "Requests/sec" not in out:
        raise Failure(f"wrk failed: {done.stderr.strip() or out}")
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    figures = {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "requests": requests,
        "cores_busy": (cpu_after - cpu_before) / wall,
        # The server's CPU time (user and system) per request: less at the mercy of other
        # processes on the machine than the rate is.
        "cpu_us_per_request": (cpu_after - cpu_before) * 1e6 / max(requests, 1),
        # wrk shares the machine's cores with the server: what it spends per request bounds
        # the rate as much as the server does.
        "client_cpu_us_per_request": client_cpu * 1e6 / max(requests, 1),
    }
    for percent in ("50", "90", "99"):
        figures[f"p{percent}_ms"] = parse_duration_ms(re.search(rf"^\s+{percent}%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sockets = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    figures["errors"] = (int(errors.group(1)) if errors else 0) + (sum(map(int, sockets.groups())) if sockets else 0)
    return figures



# ---------------------------------------------------------------------------------------------
# Generated directories

FIRST_NAMES = (
    "ada amir beatriz bruno carmen chen dario dmitri elena emeka farah felix greta hiro ines ivan jonas "
    "julia kai kofi lars lena mara mateo nadia nils olga omar priya quinn rafael rosa sami sara tariq "
    "tess uma uri vera viktor wanda wei xena yara yusuf zara zeno abel bianca cyrus delia edgar fiona "
    "gideon hana igor jade kenji livia marco nora oscar petra ravi selma teo ulla vito wren yasmin zoltan "
    "agnes boris clara dante esme frida gustav hedda ilse jorge kira leon mila noah odile pavel rhea "
    "soren tova ugo vesna aurel bodil cosmo dagny emil flora hugo iris"
).split()
LAST_NAMES = (
    "abara bergstrom castillo dubois eriksen fontaine garcia haddad ivanova jensen kowalski lindqvist "
    "moreau nakamura okafor petrov quintero rossi schmidt tanaka"
).split()
PASSWORD_WORDS = "frost cedar pebble falcon meadow glacier kestrel willow orchid harbor grove birch".split()
assert len(FIRST_NAMES) == 100 and len(set(FIRST_NAMES)) == 100


def directory_entry(i):
    """The name and plain password of entry i of a generated directory."""
    name = f"{FIRST_NAMES[i % 100]}.{LAST_NAMES[(i // 100) % len(LAST_NAMES)]}{i // 2000}"
    password = f"{PASSWORD_WORDS[i % 12].capitalize()}-{PASSWORD_WORDS[(i // 12) % 12]}{i % 90 + 10}"
    return name, password


def write_directory(path, count):
    """A deterministic directory of `count` users; gives a term that matches 1 % of them and
    the token of the first (found at once)."""
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    state, first_token = 12345, None
    with open(path, "w") as f:
        f.write("[\n")
        for i in range(count):
            token = ""
            for _ in range(10):
                state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
                token += alphabet[(state >> 33) % len(alphabet)]
            name, password = directory_entry(i)
            first_token = first_token or token
            entry = json.dumps({"username": name, "password": password, "token": token})
            f.write(entry + (",\n" if i + 1 < count else "\n"))
        f.write("]\n")
    return f"^{FIRST_NAMES[0]}\\.", first_token


# The terms of the large-directory parts: the plain ones, and the hard ones, each measured
# against the plain `^zzzz` on the same directory.
PLAIN_TERM = "^zzzz"
NONE_TERM = "zzzz"
EVERYONE_TERM = "."
HARD_TERMS = [
    r"\pL{16}",
    r"\pL{20}",
    r"\pL{30}",
    r"\pL{50}",
    r"\pL{20}|q$",
    r"(a|aa)*b",
    r"(?i)\w{30}",
    r"((a{10}){10}){10}",  # nested counts whose product is the limit
    r"(?:[a-z.]{10}){100}",
    r"(((((((((\w{2}){2}){2}){2}){2}){2}){2}){2}){2})",
    r"[\pL\pN]{20}",  # large classes
    r"\p{Greek}{10}|[\p{Han}\p{Latin}]{12}",
    r"[^\x{0}-\x{2F}]{40}",
]

# ---------------------------------------------------------------------------------------------
# Callgrind


class Profile:
    """One callgrind dump: self and inclusive instruction counts per function (inlined parts
    folded into their function), the object each is in, who calls it, the functions that were
    still on a stack when the counts were taken (their calls have a count of 0: main, the
    threads' entries, the event loops' run), and the total."""

    def __init__(self, path):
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
        with open(path) as f:
            for line in f:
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
    p = Profile(path)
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


# ---------------------------------------------------------------------------------------------
# The scenarios


def median(values):
    return statistics.median(values) if values else None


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
        self.started = Started()
        self.tools = Tools(self.build, self.work, self.started)
        self.results = {}
        users = json.loads(SMALL_DIRECTORY.read_text())
        self.user = users[0]
        self.ten_matches = sum(1 for u in users if re.search(TEN_MATCHES_TERM, u["username"]))
        self.chunked_matches = sum(1 for u in users if re.search(CHUNKED_TERM, u["username"]))

    def log(self, text):
        print(f"[{time.monotonic() - self.t0:6.1f}s] {text}", flush=True)

    # Requests of the rate scenarios --------------------------------------------------------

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

    # Request rates ---------------------------------------------------------------------------

    def rates(self, service, nginx):
        a = self.args
        login = self.tools.lua_post("/login", self.login_body(), [("Content-Type", "application/json")])
        token_headers = self.references_headers(self.user["token"])
        references = self.tools.lua_post("/references", self.references_body(TEN_MATCHES_TERM), token_headers)
        chunked = self.tools.lua_post("/references", self.references_body(CHUNKED_TERM), token_headers)
        pipeline = self.tools.lua_pipeline(PIPELINE_DEPTH)

        self.check(service.port, raw_request(service.port, "GET", "/"), body=b"dornavelt\n", what="banner")
        self.check(nginx.port, raw_request(nginx.port, "GET", "/"), body=b"dornavelt\n", what="nginx banner")
        self.check(
            service.port,
            raw_request(
                service.port, "POST", "/login", self.login_body().encode(), [("Content-Type", "application/json")]
            ),
            what="login",
        )
        raw = raw_request(
            service.port, "POST", "/references", self.references_body(TEN_MATCHES_TERM).encode(), token_headers
        )
        self.check(service.port, raw, matches=self.ten_matches, chunked=False, what="references")
        raw = raw_request(
            service.port, "POST", "/references", self.references_body(CHUNKED_TERM).encode(), token_headers
        )
        chunked_size = self.check(
            service.port, raw, matches=self.chunked_matches, chunked=True, what="chunked references"
        )

        # In each round every scenario runs once, nginx's banner first, so that each ratio
        # compares figures taken under the same load of the machine.
        plan = [
            ("nginx banner", nginx, "/", None),
            ("banner", service, "/", None),
            ("pipelined banner", service, "/", pipeline),
            ("nginx pipelined banner", nginx, "/", pipeline),
            ("login", service, "/login", login),
            ("references", service, "/references", references),
            ("chunked references", service, "/references", chunked),
        ]
        runs = {name: [] for name, *_ in plan}
        for round_index in range(a.rounds):
            for name, server, path, script in plan:
                runs[name].append(wrk(server.port, path, a.duration, server.pids(), script))
            self.log(
                f"round {round_index + 1}/{a.rounds}: "
                + ", ".join(f"{name} {runs[name][-1]['rps']:,.0f}" for name, *_ in plan)
            )

        def summary(name, peer):
            figures = runs[name]
            result = {
                "runs": figures,
                "rps_median": median([f["rps"] for f in figures]),
                "rps_min": min(f["rps"] for f in figures),
                "rps_max": max(f["rps"] for f in figures),
                "p99_ms_median": median([f["p99_ms"] for f in figures]),
                "cores_busy_median": median([f["cores_busy"] for f in figures]),
                "cpu_us_per_request_median": median([f["cpu_us_per_request"] for f in figures]),
                "client_cpu_us_per_request_median": median([f["client_cpu_us_per_request"] for f in figures]),
                "errors": sum(f["errors"] for f in figures),
            }
            if peer:
                ratios = [f["rps"] / p["rps"] for f, p in zip(figures, runs[peer])]
                result.update(
                    peer=peer,
                    ratio_median=median(ratios),
                    ratio_min=min(ratios),
                    ratio_max=max(ratios),
                    p99_above_peer=sum(f["p99_ms"] > p["p99_ms"] for f, p in zip(figures, runs[peer])),
                )
            return result

        self.results["rates"] = {
            "wrk": f"-t2 -c64 -d{a.duration}s, {a.rounds} rounds",
            "pipeline_depth": PIPELINE_DEPTH,
            "references_term": TEN_MATCHES_TERM,
            "references_matches": self.ten_matches,
            "chunked_term": CHUNKED_TERM,
            "chunked_matches": self.chunked_matches,
            "chunked_reply_bytes": chunked_size,
            "nginx banner": summary("nginx banner", None),
            "nginx pipelined banner": summary("nginx pipelined banner", None),
            "banner": summary("banner", "nginx banner"),
            "pipelined banner": summary("pipelined banner", "nginx pipelined banner"),
            "login": summary("login", "nginx banner"),
            "references": summary("references", "nginx banner"),
            "chunked references": summary("chunked references", "nginx banner"),
        }
        for name, *_ in plan:
            if self.results["rates"][name]["errors"]:
                raise Failure(f"{name}: {self.results['rates'][name]['errors']} failed requests under wrk")

        # With the cores busy, the rate goes as 1 / (server + wrk CPU per request). Were the
        # service to spend no time at all in user space, keeping its kernel's work, its ratio
        # to nginx's banner would be at most this, round by round.
        peer = self.cpu_split(nginx, "/", None, a.duration)
        split = {"nginx banner": peer}
        for name, path, script in (("banner", "/", None), ("login", "/login", login)):
            ours = self.cpu_split(service, path, script, a.duration)
            if ours is None or peer is None:
                continue
            bounds = [
                (p["cpu_us_per_request"] + p["client_cpu_us_per_request"])
                / (f["cpu_us_per_request"] * ours["kernel_share"] + f["client_cpu_us_per_request"])
                for f, p in zip(runs[name], runs["nginx banner"])
            ]
            ours["bound"] = {"median": median(bounds), "min": min(bounds), "max": max(bounds)}
            split[name] = ours
            self.log(
                f"{name}: {100 * ours['kernel_share']:.0f} % of the CPU in the kernel (nginx's banner "
                f"{100 * peer['kernel_share']:.0f} %); ratio at most {ours['bound']['median']:.2f}×"
            )
        if len(split) == 1:
            self.log("perf could not sample here: no CPU split")
        else:
            self.results["rates"]["cpu split"] = split

    def cpu_split(self, server, path, script, seconds):
        """The shares of the server's CPU time in the kernel and in user space during one
        more wrk run of a scenario, from perf's cpu-clock samples (a software event: no hardware
        counters needed). Samples on a system call's return in libc are the kernel's work.
        None where perf cannot record."""
        if shutil.which("perf") is None:
            return None
        data = self.work / f"perf-{server.pid}.data"
        pids = ",".join(map(str, server.pids()))
        argv = ["perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "-p", pids, "-o", str(data)]
        recorder = self.started.popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # attached by then
        wrk(server.port, path, seconds, server.pids(), script)
        recorder.send_signal(signal.SIGINT)
        try:
            recorder.wait(30)
        except subprocess.TimeoutExpired:
            pass
        self.started.stop(recorder)
        if not data.exists():  # perf ends on SIGINT with a status of its own
            return None
        argv = ["perf", "report", "-i", str(data), "--no-children", "--sort", "dso,sym", "--stdio", "-q"]
        report = subprocess.run(argv, capture_output=True, text=True, timeout=300)
        kernel = user = 0.0
        for line in report.stdout.splitlines():
            m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[(.)\]\s+(.*\S)", line)
            if not m:
                continue
            share, dso, kind, symbol = float(m.group(1)), m.group(2), m.group(3), m.group(4)
            if kind == "k" or (dso.startswith("libc") and is_system_call(symbol)):
                kernel += share
            else:
                user += share
        if kernel + user == 0:
            return None
        return {"kernel_share": kernel / (kernel + user), "user_share": user / (kernel + user)}

    # Instructions per request ----------------------------------------------------------------

    def instructions(self):
        a = self.args
        out_dir = self.out / "callgrind"
        out_dir.mkdir(exist_ok=True)
        for old in out_dir.iterdir():
            old.unlink()
        valgrind = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_dir}/%p.out"]
        results = {"warmup": a.callgrind_warmup}
        service = Dornavelt(
            self.started, self.binary, SMALL_DIRECTORY, self.work / "callgrind-dornavelt.log", valgrind, 120
        )
        try:
            port = service.port
            token_headers = self.references_headers(self.user["token"])
            scenarios = [
                ("banner", raw_request(port, "GET", "/"), a.callgrind_requests),
                (
                    "login",
                    raw_request(
                        port, "POST", "/login", self.login_body().encode(), [("Content-Type", "application/json")]
                    ),
                    a.callgrind_requests,
                ),
                (
                    "references",
                    raw_request(
                        port, "POST", "/references", self.references_body(TEN_MATCHES_TERM).encode(), token_headers
                    ),
                    a.callgrind_requests // 2,
                ),
            ]
            for name, raw, requests in scenarios:
                results[name] = measure_instructions(
                    service, self.tools, out_dir, name, self.tools.file(raw), a.callgrind_warmup, requests, a.top
                )
                self.log(f"callgrind {name}: {results[name]['per_request']:,} instructions per request")
        finally:
            service.stop()
        nginx = Nginx(self.started, self.work, single_process=True, wrapper=valgrind, timeout=120)
        try:
            raw = raw_request(nginx.port, "GET", "/")
            results["nginx banner"] = measure_instructions(
                nginx,
                self.tools,
                out_dir,
                "nginx-banner",
                self.tools.file(raw),
                a.callgrind_warmup,
                a.callgrind_requests,
                a.top,
            )
            self.log(f"callgrind nginx banner: {results['nginx banner']['per_request']:,} instructions per request")
        finally:
            nginx.stop()
        if a.callgrind_directory_requests:
            # The walk over a large directory, on one connection. Loading it is not counted, so
            # it runs uninstrumented, which is several times faster under valgrind.
            path, term, token = self.large_directory()
            service = Dornavelt(
                self.started,
                self.binary,
                path,
                self.work / "callgrind-directory.log",
                valgrind + ["--instr-atstart=no"],
                300,
            )
            try:
                subprocess.run(
                    ["callgrind_control", "--instr=on", str(service.pid)], check=True, capture_output=True, timeout=60
                )
                raw = raw_request(
                    service.port,
                    "POST",
                    "/references",
                    self.references_body(term).encode(),
                    self.references_headers(token),
                )
                results["directory search"] = measure_instructions(
                    service,
                    self.tools,
                    out_dir,
                    "directory-search",
                    self.tools.file(raw),
                    2,
                    a.callgrind_directory_requests,
                    a.top,
                    connections=1,
                )
                results["directory search"].update(term=term, users=a.users)
                self.log(
                    f"callgrind 1 % search of {a.users:,}: {results['directory search']['per_request']:,} instructions per request"
                )
            finally:
                service.stop()
        for leftover in out_dir.glob("*.out*"):
            leftover.unlink()  # the counts of start-up and shutdown, outside every scenario
        self.results["instructions"] = results

    # A 1 MiB login body on each event loop -----------------------------------------------------

    def large_login(self, service):
        a = self.args
        body = self.login_body()
        body = self.login_body(padding=(1 << 20) - len(body))
        raw = raw_request(service.port, "POST", "/login", body.encode(), [("Content-Type", "application/json")])
        self.check(service.port, raw, what="login with a 1 MiB body")
        request = self.tools.file(raw)
        loops = list(threads(service.pid))
        results = {"body_bytes": len(body), "requests_per_connection": a.large_login_requests, "connections": []}
        # Two connections one after the other: the service hands them to its two loops in turn.
        for _ in range(2):
            before = threads(service.pid)
            timed = self.tools.load_client(
                "latency", service.port, request, requests=a.large_login_requests, warmup=a.large_login_warmup
            )[-1]
            after = threads(service.pid)
            busiest = max(after, key=lambda tid: after[tid][1] - before.get(tid, (0, 0))[1])
            exchanges = 1 + a.large_login_warmup + a.large_login_requests
            figures = timed["connections"][0]
            results["connections"].append(
                {
                    "loop": loops.index(busiest) if busiest in loops else None,
                    "p50_ms": figures["p50_us"] / 1000,
                    "p99_ms": figures["p99_us"] / 1000,
                    "faults_per_request": (after[busiest][0] - before.get(busiest, (0, 0))[0]) / exchanges,
                }
            )
        self.results["large_login"] = results
        self.log(
            "login 1 MiB: " + ", ".join(f"loop {c['loop']} p50 {c['p50_ms']:.2f} ms" for c in results["connections"])
        )

    # Idle keep-alive connections -------------------------------------------------------------

    def idle(self, server, source, limit):
        a = self.args
        count = connections_allowed(a.idle, limit)
        port = server.port
        small = self.tools.file(raw_request(port, "GET", "/"))
        sizes = {"7 KiB": 7 << 10, "15 KiB": 15 << 10}
        for size in sizes.values():
            self.check(port, padded_get(port, size), body=b"dornavelt\n", what=f"GET / of {size} bytes")
        large = {label: self.tools.file(padded_get(port, size)) for label, size in sizes.items()}

        def fresh_latency():
            timed = self.tools.load_client("latency", port, small, requests=a.latency_requests, warmup=200)[-1]
            c = timed["connections"][0]
            return {"p50_us": c["p50_us"], "p99_us": c["p99_us"]}

        base_fds = descriptor_count(server.pids())
        result = {"connections": count, "rss_before_kib": rss_kib(server.pids()), "latency_none_held": fresh_latency()}
        process, lines = self.tools.load_client_process(
            "hold", port, small, connections=count, source=source, sources=20, inflight=256, timeout=300
        )
        try:
            lines.next(120)
            held = rss_kib(server.pids())
            result["latency_held"] = fresh_latency()
            result["rss_per_connection_kib"] = {"GET /": (held - result["rss_before_kib"]) / count}
            for label, path in large.items():
                process.stdin.write(f"send {path}\n".encode())
                process.stdin.flush()
                lines.next(120)
                result["rss_per_connection_kib"][label] = (rss_kib(server.pids()) - result["rss_before_kib"]) / count
            process.stdin.write(b"close\n")
            process.stdin.flush()
            lines.next(60)
            process.wait(60)
        finally:
            self.started.stop(process)
        self.wait_for_descriptors(server, base_fds)
        result["rss_after_close_kib"] = rss_kib(server.pids())
        return result

    def wait_for_descriptors(self, server, count, timeout=30):
        end = time.monotonic() + timeout
        while descriptor_count(server.pids()) > count + 2:
            if time.monotonic() > end:
                raise Failure(f"the server still holds {descriptor_count(server.pids())} descriptors")
            time.sleep(0.05)
        time.sleep(0.2)

    # Connection bursts -----------------------------------------------------------------------

    def bursts(self, server, subnet, limit):
        a = self.args
        size = connections_allowed(a.burst, limit)
        request = self.tools.file(raw_request(server.port, "GET", "/"))
        base_fds = descriptor_count(server.pids())
        result = {"connections": size, "rss_before_kib": rss_kib(server.pids()), "rss_after_kib": [], "seconds": []}
        for b in range(a.bursts):
            # A fresh source address each time: the ports of the last burst wait in TIME_WAIT.
            ready, _ = self.tools.load_client(
                "hold",
                server.port,
                request,
                connections=size,
                source=f"127.{subnet}.{b + 1}.1",
                sources=20,
                inflight=512,
                close=True,
            )
            self.wait_for_descriptors(server, base_fds)
            result["seconds"].append(ready["seconds"])
            result["rss_after_kib"].append(rss_kib(server.pids()))
        return result

    # The 200,000-user directory --------------------------------------------------------------

    def write_directory(self, path, count):
        return write_directory(path, count)

    def large_directory(self):
        """The generated directory (written once a run): its path, a 1 % term and a token."""
        if not hasattr(self, "_large_directory"):
            path = self.work / f"users-{self.args.users}.json"
            self._large_directory = (path, *self.write_directory(path, self.args.users))
        return self._large_directory

    def directory(self):
        a = self.args
        path, one_percent, token = self.large_directory()
        result = {"users": a.users, "file_bytes": path.stat().st_size, "term_one_percent": one_percent}

        small = Dornavelt(self.started, self.binary, SMALL_DIRECTORY, self.work / "small-start.log")
        result["startup_small_ms"] = small.startup_seconds * 1000
        small.stop()
        starts = []
        for i in range(a.startups):
            service = Dornavelt(self.started, self.binary, path, self.work / f"directory-{i}.log", timeout=60)
            starts.append(
                {
                    "ms": service.startup_seconds * 1000,
                    "minflt": service.startup_faults[0],
                    "majflt": service.startup_faults[1],
                    "rss_kib": rss_kib(service.pids()),
                }
            )
            if i + 1 < a.startups:
                service.stop()
        result["startups"] = starts
        result["startup_ms_median"] = median([s["ms"] for s in starts])
        result["startup_faults_median"] = median([s["minflt"] + s["majflt"] for s in starts])
        try:
            port = service.port
            headers = self.references_headers(token)
            one = raw_request(port, "POST", "/references", self.references_body(one_percent).encode(), headers)
            everyone = raw_request(port, "POST", "/references", self.references_body(".").encode(), headers)
            self.check(port, one, matches=a.users // 100, what="1 % search")
            result["everyone_reply_bytes"] = self.check(port, everyone, matches=a.users, what="everyone search")

            timed = self.tools.load_client("latency", port, self.tools.file(one), requests=a.search_requests, warmup=5)[
                -1
            ]
            c = timed["connections"][0]
            result["one_percent_c1"] = {
                "p50_ms": c["p50_us"] / 1000,
                "p99_ms": c["p99_us"] / 1000,
                "rps": 1e6 / c["mean_us"],
            }
            script = self.tools.lua_post("/references", self.references_body(one_percent), headers)
            before, start = threads(service.pid), time.monotonic()
            result["one_percent_c16"] = wrk(port, "/references", a.duration, service.pids(), script, connections=16)
            after, wall = threads(service.pid), time.monotonic() - start
            # Whether both event loops work: the CPU of each thread (the main thread runs the first loop).
            result["one_percent_c16"]["thread_cores"] = [
                round((after[tid][1] - before[tid][1]) / wall, 2) for tid in after if tid in before
            ]
            if result["one_percent_c16"]["errors"]:
                raise Failure("1 % search with 16 clients: failed requests")

            request = self.tools.file(everyone)
            self.tools.load_client("latency", port, request, requests=2)
            before = tree_stat(service.pids())
            timed = self.tools.load_client("latency", port, request, requests=a.everyone_requests)[-1]
            after = tree_stat(service.pids())
            c = timed["connections"][0]
            result["everyone"] = {
                "p50_ms": c["p50_us"] / 1000,
                "p99_ms": c["p99_us"] / 1000,
                "faults_per_request": (after[0] - before[0] + after[1] - before[1]) / (a.everyone_requests + 1),
            }
        finally:
            service.stop()
        self.results["directory"] = result
        self.log(
            f"directory of {a.users:,}: start-up {result['startup_ms_median']:.0f} ms, 1 % c1 p50 "
            f"{result['one_percent_c1']['p50_ms']:.1f} ms, 16 clients {result['one_percent_c16']['rps']:,.0f} req/s, "
            f"everyone p50 {result['everyone']['p50_ms']:.0f} ms"
        )

    # Large directories: the walks in-process, beside their floors ------------------------------

    def generated(self, users):
        """A generated directory of `users` entries, written once a run: its path, a 1 % term,
        the first user's token, the last user's name and password."""
        path = self.work / f"users-{users}.json"
        if not hasattr(self, "_generated"):
            self._generated = {}
        if users not in self._generated:
            start = time.monotonic()
            one_percent, token = write_directory(path, users)
            self._generated[users] = (path, one_percent, token, *directory_entry(users - 1))
            self.log(f"wrote {users:,} users ({path.stat().st_size / 1e6:.0f} MB) in {time.monotonic() - start:.0f} s")
        return self._generated[users]

    def walk_sizes(self):
        sizes = [int(n) for n in self.args.walk_sizes.split(",") if n]
        if self.args.huge:
            sizes.append(12_000_000)
        return sizes

    def directory_bench(self, users, wrapper=()):
        path, one_percent, _, last_name, last_password = self.generated(users)
        argv = [*wrapper, str(self.build / "bench" / "directory_bench"), "--users-file", str(path)]
        argv += ["--login-name", last_name, "--login-password", last_password, "--repeat", str(self.args.walk_repeat)]
        for term in (PLAIN_TERM, one_percent, NONE_TERM, EVERYONE_TERM):
            argv += ["--term", term]
        for term in HARD_TERMS:
            argv += ["--hard-term", term]
        done = subprocess.run(argv, capture_output=True, text=True, timeout=3600)
        if done.returncode != 0:
            raise Failure(f"directory_bench: {done.stderr.strip()}")
        lines = [json.loads(line) for line in done.stdout.splitlines()]
        result = {"directory": lines[0], "walks": {}}
        for line in lines[1:]:
            result["walks"][line.get("term", line["kind"])] = line
        return result, one_percent

    def walks(self):
        """Each walk on all the CPUs and on one (taskset), the floors of both in the same runs."""
        results = {}
        one_cpu = sorted(os.sched_getaffinity(0))[:1]
        for users in self.walk_sizes():
            every, one_percent = self.directory_bench(users)
            one = None
            if shutil.which("taskset") and len(os.sched_getaffinity(0)) > 1:
                one, _ = self.directory_bench(users, ["taskset", "-c", str(one_cpu[0])])
            results[str(users)] = {"all": every, "one": one, "one_percent_term": one_percent}
            d = every["directory"]
            self.log(
                f"walks on {users:,} users: {d['held_bytes'] / users:.1f} B per user held, login of the last "
                f"{every['walks']['login_last']['median_ms']:.2f} ms, `^zzzz` {every['walks'][PLAIN_TERM]['median_ms']:.2f} ms"
            )
        self.results["walks"] = results

    # Large directories over HTTP -------------------------------------------------------------------

    def large_sizes(self):
        sizes = [int(n) for n in self.args.large_sizes.split(",") if n]
        if self.args.huge:
            sizes.append(12_000_000)
        return sizes

    def large(self):
        """Per size: p50 with one client, the rate of 16 clients with the server's CPU per
        request, for the login of the last user, a token nobody holds, the 1 %, none and
        everyone searches and each hard term; then a fresh login's p99 while another client
        repeats the term that matches everyone."""
        a = self.args
        results = {}
        for users in self.large_sizes():
            path, one_percent, token, last_name, last_password = self.generated(users)
            service = Dornavelt(self.started, self.binary, path, self.work / f"large-{users}.log", timeout=600)
            try:
                results[str(users)] = self.large_one(service, users, one_percent, token, last_name, last_password)
            finally:
                service.stop()
        self.results["large"] = results

    def large_one(self, service, users, one_percent, token, last_name, last_password):
        a = self.args
        port = service.port
        json_type = [("Content-Type", "application/json")]
        login_last = json.dumps({"username": last_name, "password": last_password})
        first_name, first_password = directory_entry(0)
        login_first = json.dumps({"username": first_name, "password": first_password})
        headers = self.references_headers(token)
        # (name, path, body, headers, status, 16 clients under wrk)
        scenarios = [
            ("login of the last user", "/login", login_last, json_type, 200, True),
            ("a token nobody holds", "/references", self.references_body(PLAIN_TERM),
             self.references_headers("no-such-token"), 401, True),
            (f"`{one_percent}` (1 %)", "/references", self.references_body(one_percent), headers, 200, True),
            (f"`{PLAIN_TERM}` (none)", "/references", self.references_body(PLAIN_TERM), headers, 200, True),
            (f"`{NONE_TERM}` (none, unanchored)", "/references", self.references_body(NONE_TERM), headers, 200, True),
            (f"`{EVERYONE_TERM}` (everyone)", "/references", self.references_body(EVERYONE_TERM), headers, 200, False),
        ]
        scenarios += [
            (f"hard `{term}`", "/references", self.references_body(term), headers, 200, a.large_hard_wrk)
            for term in HARD_TERMS
        ]
        result = {"users": users, "startup_ms": service.startup_seconds * 1000, "rss_kib": rss_kib(service.pids()),
                  "scenarios": {}}
        for name, route, body, extra, status, loaded in scenarios:
            raw = raw_request(port, "POST", route, body.encode(), extra)
            request = self.tools.file(raw)
            requests = a.large_requests if "everyone" not in name else max(3, a.large_requests // 4)
            before = tree_stat(service.pids())
            timed = self.tools.load_client("latency", port, request, requests=requests, warmup=1, status=status,
                                           timeout=1800)[-1]
            after = tree_stat(service.pids())
            c = timed["connections"][0]
            figures = {
                "p50_ms": c["p50_us"] / 1000,
                "p99_ms": c["p99_us"] / 1000,
                # The connection's first exchange and the warm-up count too.
                "cpu_ms_per_request": (after[2] - before[2]) * 1000 / (requests + 2),
                "reply_bytes": timed["body_bytes"],
            }
            if loaded:
                script = self.tools.lua_post(route, body, extra)
                figures["c16"] = wrk(port, route, a.large_duration, service.pids(), script, connections=16)
            result["scenarios"][name] = figures
            self.log(
                f"{users:,} users, {name}: p50 {figures['p50_ms']:.2f} ms, CPU {figures['cpu_ms_per_request']:.2f} ms/req"
                + (f", 16 clients {figures['c16']['rps']:,.0f} req/s on {figures['c16']['cores_busy']:.1f} cores"
                   if loaded else "")
            )
        # One client repeats the term that matches everyone; 16 fresh connections log in
        # meanwhile, landing on every event loop in turn.
        everyone = self.tools.file(
            raw_request(port, "POST", "/references", self.references_body(EVERYONE_TERM).encode(), headers)
        )
        login = self.tools.file(raw_request(port, "POST", "/login", login_first.encode(), json_type))
        busy, lines = self.tools.load_client_process(
            "fixed", port, everyone, connections=1, requests=100000, timeout=a.large_duration * 20 + 60
        )
        try:
            time.sleep(1.0)
            timed = self.tools.load_client(
                "latency", port, login, connections=16, requests=a.large_requests, timeout=1800
            )[-1]
        finally:
            self.started.stop(busy)
        p99s = [c["p99_us"] / 1000 for c in timed["connections"]]
        result["login_beside_everyone"] = {"p99_ms_worst": max(p99s), "p99_ms_median": median(p99s),
                                           "p50_ms_median": median([c["p50_us"] / 1000 for c in timed["connections"]])}
        self.log(f"{users:,} users: a fresh login's p99 beside a repeated `.`: worst {max(p99s):.1f} ms")
        return result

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
        only = set(a.only.split(",")) if a.only else None
        if only is not None and not only <= set(PARTS):
            raise Failure(f"unknown part {', '.join(sorted(only - set(PARTS)))}: the parts are {', '.join(PARTS)}")
        # The large directories over HTTP take minutes: only when asked for.
        wanted = lambda part: part in only if only is not None else part in DEFAULT_PARTS
        self.results["machine"] = self.machine()
        self.results["settings"] = {k: v for k, v in vars(a).items()}
        try:
            # Each part gets servers of its own, so that what one left in memory does not count
            # in the next.
            for part in ("rates", "login1m", "idle", "bursts"):
                if not wanted(part):
                    continue
                service = Dornavelt(self.started, self.binary, SMALL_DIRECTORY, self.work / f"dornavelt-{part}.log")
                nginx = None if part == "login1m" else Nginx(self.started, self.work / part)
                if part == "rates":
                    self.rates(service, nginx)
                elif part == "login1m":
                    # A fresh process: what the allocator does with a large body depends on what
                    # the heap went through before.
                    self.large_login(service)
                elif part == "idle":
                    self.results["idle"] = {
                        "dornavelt": self.idle(service, "127.3.1.1", open_file_limit(service.pid)),
                        "nginx": self.idle(nginx, "127.3.2.1", NGINX_DESCRIPTORS),
                    }
                    self.log(
                        "idle: "
                        + ", ".join(
                            f"{who} {r['rss_per_connection_kib']['GET /']:.2f} KiB per connection"
                            for who, r in self.results["idle"].items()
                        )
                    )
                else:
                    self.results["bursts"] = {
                        "dornavelt": self.bursts(service, 1, open_file_limit(service.pid)),
                        "nginx": self.bursts(nginx, 2, NGINX_DESCRIPTORS),
                    }
                    self.log(
                        "bursts: "
                        + ", ".join(
                            f"{who} " + " ".join(f"{kib / 1024:.0f}" for kib in r["rss_after_kib"]) + " MiB"
                            for who, r in self.results["bursts"].items()
                        )
                    )
                service.stop()
                if nginx:
                    nginx.stop()
            if wanted("instructions"):
                self.instructions()
            if wanted("directory"):
                self.directory()
            if wanted("walks"):
                self.walks()
            if wanted("large"):
                self.large()
        finally:
            self.started.stop_all()
        self.results["machine"]["load_average_end"] = os.getloadavg()
        self.results["seconds"] = round(time.monotonic() - self.t0, 1)
        table = render_table(self.results)
        (self.out / "results.json").write_text(json.dumps(self.results, indent=2) + "\n")
        (self.out / "table.md").write_text(table)
        print()
        print(table)
        if "instructions" in self.results:
            print(render_profiles(self.results["instructions"], a.top_shown))
        print(
            f"written: {self.out / 'results.json'}, {self.out / 'table.md'}, callgrind dumps in {self.out / 'callgrind'}"
        )


# ---------------------------------------------------------------------------------------------
# The table


def render_table(r):
    rows = []

    def row(figure, ours="", theirs="", ratio=""):
        rows.append(f"| {figure} | {ours} | {theirs} | {ratio} |")

    def rate(s):
        return (
            f"{s['rps_median']:,.0f} (p99 {s['p99_ms_median']:.2f} ms; {s['cpu_us_per_request_median']:.1f} µs CPU/req, "
            f"{s['cores_busy_median']:.1f} cores; wrk {s['client_cpu_us_per_request_median']:.1f} µs/req)"
        )

    def ratio(s):
        return f"{s['ratio_median']:.2f}× ({s['ratio_min']:.2f}–{s['ratio_max']:.2f})"

    if "rates" in r:
        q = r["rates"]
        n = len(q["banner"]["runs"])
        row(
            f"banner req/s, median of {n}",
            rate(q["banner"]),
            rate(q["nginx banner"]),
            ratio(q["banner"]) + f"; p99 above nginx's in {q['banner']['p99_above_peer']} of {n}",
        )
        split = q.get("cpu split", {})

        def shares(s):
            return f"kernel {100 * s['kernel_share']:.0f} %, user space {100 * s['user_share']:.0f} %"

        def where(name, peer):
            if name in split:
                bound = split[name]["bound"]
                row(
                    f"{name}: where the server's CPU goes (perf, cpu-clock samples)",
                    shares(split[name]),
                    peer,
                    f"at most {bound['median']:.2f}× ({bound['min']:.2f}–{bound['max']:.2f}) with no user-space time",
                )

        where("banner", shares(split["nginx banner"]) if "nginx banner" in split else "")
        row(
            f"pipelined banner ({q['pipeline_depth']} deep) req/s",
            rate(q["pipelined banner"]),
            rate(q["nginx pipelined banner"]),
            ratio(q["pipelined banner"]),
        )
        row("login req/s", rate(q["login"]), "", ratio(q["login"]) + " of nginx's banner")
        where("login", "")
        row(
            f"references `{q['references_term']}` ({q['references_matches']} matches) req/s",
            rate(q["references"]),
            "",
            ratio(q["references"]) + " of nginx's banner",
        )
        row(
            f"references `{q['chunked_term']}` ({q['chunked_matches']} matches, {q['chunked_reply_bytes']:,} B chunked) req/s",
            rate(q["chunked references"]),
            "",
            ratio(q["chunked references"]) + " of nginx's banner",
        )
    if "instructions" in r:
        i = r["instructions"]
        for name in ("banner", "login", "references"):
            if name in i:
                theirs = f"{i['nginx banner']['per_request']:,}" if name == "banner" and "nginx banner" in i else ""
                row(
                    f"instructions per request, {name} (callgrind, {i[name]['connections']} connections, "
                    f"{i[name]['requests']:,} requests)",
                    f"{i[name]['per_request']:,}",
                    theirs,
                )
        if "directory search" in i:
            d = i["directory search"]
            row(
                f"instructions per request, references `{d['term']}` on {d['users']:,} users (1 connection, "
                f"{d['requests']} requests)",
                f"{d['per_request']:,}",
            )
    if "idle" in r:
        d, x = r["idle"]["dornavelt"], r["idle"]["nginx"]
        for label in ("GET /", "7 KiB", "15 KiB"):
            what = "after GET /" if label == "GET /" else f"after a {label} request"
            row(
                f"RSS per idle connection ({d['connections']:,} held), {what}",
                f"{d['rss_per_connection_kib'][label]:.2f} KiB",
                f"{x['rss_per_connection_kib'][label]:.2f} KiB",
            )
        row(
            "RSS before them → after they closed",
            f"{d['rss_before_kib'] / 1024:.1f} → {d['rss_after_close_kib'] / 1024:.1f} MiB",
            f"{x['rss_before_kib'] / 1024:.1f} → {x['rss_after_close_kib'] / 1024:.1f} MiB",
        )

        def latency(s):
            h, n = s["latency_held"], s["latency_none_held"]
            return f"{h['p50_us']:.0f} / {h['p99_us']:.0f} µs (none held: {n['p50_us']:.0f} / {n['p99_us']:.0f})"

        row("fresh GET / while they are held, p50 / p99", latency(d), latency(x))
    if "bursts" in r:
        d, x = r["bursts"]["dornavelt"], r["bursts"]["nginx"]

        def series(s):
            after = [kib / 1024 for kib in s["rss_after_kib"]]
            return (
                f"{s['rss_before_kib'] / 1024:.0f} → "
                + ", ".join(f"{v:.0f}" for v in after)
                + f" MiB (last/first {after[-1] / after[0]:.2f})"
            )

        row(
            f"RSS after each of {len(d['rss_after_kib'])} bursts of {d['connections']:,} connections, all closed",
            series(d),
            series(x),
        )
    if "large_login" in r:
        g = r["large_login"]
        text = "; ".join(
            f"loop {c['loop']}: {c['p50_ms']:.2f} ms, {c['faults_per_request']:.0f} faults/req"
            for c in g["connections"]
        )
        row("`POST /login` with a 1 MiB body, p50 per event loop", text)
    if "directory" in r:
        d = r["directory"]
        row(
            f"{d['users']:,}-user directory ({d['file_bytes'] / 1e6:.1f} MB): start-up to listening, median of {len(d['startups'])}",
            f"{d['startup_ms_median']:.0f} ms, {d['startup_faults_median']:,.0f} page faults "
            f"(69 users: {d['startup_small_ms']:.0f} ms)",
        )
        c1, c16 = d["one_percent_c1"], d["one_percent_c16"]
        row(
            f"same: search `{d['term_one_percent']}` (1 %), 1 client",
            f"p50 {c1['p50_ms']:.1f} ms, {c1['rps']:,.0f} req/s",
        )
        row(
            "same: 16 clients (wrk -t2 -c16)",
            f"{c16['rps']:,.0f} req/s, p99 {c16['p99_ms']:.0f} ms; cores busy per thread: "
            + " + ".join(f"{c:.2f}" for c in c16["thread_cores"]),
        )
        e = d["everyone"]
        row(
            f"same: a term matching everyone ({d['everyone_reply_bytes'] / 1e6:.1f} MB reply)",
            f"p50 {e['p50_ms']:.0f} ms, {e['faults_per_request']:,.0f} page faults/req",
        )
    if "walks" in r:
        for users, w in r["walks"].items():
            d, every, one = w["all"]["directory"], w["all"]["walks"], (w["one"] or {}).get("walks", {})
            fn, ft, fl = d["floor_names"], d["floor_tokens"], d.get("floor_login", d["floor_names"])
            threads = d["walk_threads"]
            row(
                f"{int(users):,} users in-process: memory held per user",
                f"{d['held_bytes'] / int(users):.1f} B (names, stored forms, tokens, offsets); load {d['load_ms']:.0f} ms",
            )

            def walk(label, key, floor):
                a, o = every[key], one.get(key)
                ones = f"1 thread {o['median_ms']:.2f} ms ({o['median_ms'] / max(floor['one_thread_ms'], 1e-6):.1f}× its floor)" if o else ""
                row(
                    f"{int(users):,} users: {label}, median of {r['settings']['walk_repeat']}",
                    f"{threads} threads {a['median_ms']:.2f} ms ({a['median_ms'] / max(floor['all_threads_ms'], 1e-6):.1f}× its floor); {ones}",
                    f"floor, one pass over {floor['bytes'] / 1e6:.1f} MB: {floor['one_thread_ms']:.2f} ms on 1 thread, "
                    f"{floor['all_threads_ms']:.2f} ms on {threads}",
                )

            walk("login of the last user (the names' hashes)", "login_last", fl)
            walk("a token nobody holds", "token_nobody", ft)
            plain = every[PLAIN_TERM]
            for term, line in every.items():
                if line.get("kind") not in ("search", "hard"):
                    continue
                walk(f"search `{term}` ({line['matches']:,} matches)", term, fn)
            for term, line in every.items():
                if line.get("kind") != "hard":
                    continue
                row(
                    f"{int(users):,} users: hard `{term}` against `{PLAIN_TERM}`",
                    f"{line['median_ms'] / max(plain['median_ms'], 1e-6):.1f}× (compile {line['compile_ms']:.1f} ms, "
                    f"{line['program']:,} instructions, budget {line['budget'] / (1 << 20):.0f} MiB, shortest match {line['shortest']} B)",
                    f"peak heap: compile {line['compile_peak_bytes'] / (1 << 20):.1f} MiB, walk {line['walk_peak_bytes'] / (1 << 20):.1f} MiB",
                )
    if "large" in r:
        for users, g in r["large"].items():
            row(
                f"{int(users):,} users over HTTP: start-up, RSS",
                f"{g['startup_ms']:.0f} ms, {g['rss_kib'] / 1024:.0f} MiB",
            )
            for name, f in g["scenarios"].items():
                c16 = f.get("c16")
                loaded = (
                    f"; 16 clients {c16['rps']:,.1f} req/s on {c16['cores_busy']:.1f} cores, "
                    f"{c16['cpu_us_per_request'] / 1000:.2f} ms CPU/req"
                    if c16
                    else ""
                )
                # The CPU of the one-client run is counted in clock ticks: the 16 clients' is finer.
                one = "" if c16 else f", {f['cpu_ms_per_request']:.2f} ms CPU/req"
                row(f"{int(users):,} users: {name}", f"p50 {f['p50_ms']:.2f} ms{one}{loaded}")
            b = g["login_beside_everyone"]
            row(
                f"{int(users):,} users: a fresh login (16 connections) while another client repeats `.`",
                f"p99 worst {b['p99_ms_worst']:.1f} ms, median {b['p99_ms_median']:.1f} ms; p50 {b['p50_ms_median']:.2f} ms",
            )
    m = r["machine"]
    head = [
        f"Machine: {m['cpu']}, {m['cores']} cores, {m['memory_gib']} GiB, Linux {m['kernel']}, Debian {m['debian']}; "
        f"{m['nginx']}; {m['wrk']}; commit {m['commit']}; {m['date']}; load average "
        f"{m['load_average_start'][0]:.2f} at the start, {m['load_average_end'][0]:.2f} at the end; {r['seconds']:.0f} s.",
        "",
        "| figure | dornavelt | nginx | ratio |",
        "|---|---|---|---|",
    ]
    return "\n".join(head + rows) + "\n"


def render_profiles(instructions, shown):
    lines = []
    for name in ("banner", "login", "references", "directory search", "nginx banner"):
        if name not in instructions:
            continue
        p = instructions[name]
        lines.append(f"\nWhere {name}'s {p['per_request']:,} instructions per request go (self, top {shown}):")
        for e in p["self"][:shown]:
            lines.append(f"  {e['percent']:5.1f} %  {e['per_request']:>7,}  {e['function']}  [{e['object']}]")
        lines.append("  by object: " + ", ".join(f"{o['object']} {o['percent']} %" for o in p["objects"]))
        if name in ("references", "directory search"):
            # From the route's handler down; the frames above it only dispatch.
            below = p["inclusive"]
            for i, e in enumerate(below):
                if e["function"].startswith("handlers::"):
                    below = [e for e in below[i:] if not e["function"].startswith("std::_Function_handler")]
                    break
            lines.append(f"Inclusive, from the handler down, top {shown}:")
            for e in below[:shown]:
                lines.append(f"  {e['percent']:5.1f} %  {e['per_request']:>7,}  {e['function']}  [{e['object']}]")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-bench", help="the build directory (with -DDORNAVELT_BENCH=ON)")
    parser.add_argument("--out", default=None, help="where results.json, table.md and the callgrind dumps go")
    parser.add_argument(
        "--only", default=None, help=f"comma-separated, of {','.join(PARTS)} (large is left out by default)"
    )
    parser.add_argument("--rounds", type=int, default=5, help="wrk rounds; each runs every rate scenario once")
    parser.add_argument("--duration", type=int, default=5, help="seconds of each wrk run")
    parser.add_argument("--callgrind-requests", type=int, default=10000)
    parser.add_argument("--callgrind-warmup", type=int, default=1000)
    parser.add_argument("--callgrind-directory-requests", type=int, default=10, help="0 leaves the large directory out")
    parser.add_argument("--top", type=int, default=40, help="profile entries kept in the JSON")
    parser.add_argument("--top-shown", type=int, default=12, help="profile entries printed")
    parser.add_argument("--large-login-requests", type=int, default=200)
    parser.add_argument("--large-login-warmup", type=int, default=10)
    parser.add_argument("--latency-requests", type=int, default=2000)
    parser.add_argument("--idle", type=int, default=10000, help="idle connections held")
    parser.add_argument("--burst", type=int, default=19950, help="connections per burst")
    parser.add_argument("--bursts", type=int, default=6)
    parser.add_argument("--users", type=int, default=200000, help="entries of the large directory")
    parser.add_argument("--startups", type=int, default=3)
    parser.add_argument("--search-requests", type=int, default=100)
    parser.add_argument("--everyone-requests", type=int, default=20)
    parser.add_argument("--walk-sizes", default="200000", help="directories of the walks part, comma-separated")
    parser.add_argument("--walk-repeat", type=int, default=10, help="timed runs of each walk")
    parser.add_argument("--large-sizes", default="200000,1000000,4000000", help="directories of the large part")
    parser.add_argument("--huge", action="store_true", help="a directory of 12,000,000 users in walks and large too")
    parser.add_argument("--large-requests", type=int, default=20, help="timed requests of each large scenario")
    parser.add_argument("--large-duration", type=int, default=3, help="seconds of each 16-client run there")
    parser.add_argument(
        "--large-hard-wrk", action=argparse.BooleanOptionalAction, default=True, help="16 clients on each hard term"
    )
    args = parser.parse_args()
    if args.out is None:
        args.out = str(Path(args.build) / "bench-results")

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    try:
        Bench(args).run()
    except Failure as failure:
        print(f"bench: {failure}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
