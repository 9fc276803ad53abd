"""The requests of a run and the tools that send or measure them: load_client, wrk, perf and
directory_bench, each run with a bound in time, and what each prints, parsed."""

import http.client
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import time

from . import Failure
from .processes import tree_stat

# ---------------------------------------------------------------------------------------------
# Requests


def raw_request(port, method, path, body=b"", headers=()):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in headers)
    if method == "POST":
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def padded_get(port, size):
    """GET / whose head is `size` bytes, padded with header lines of under 1 KiB each (a head
    that pads at all has at least one line of 12 bytes)."""
    start = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    lines, left, n = [], size - len(start) - 2, 0
    while left > 0:
        name = f"X-Pad-{n}: "
        length = min(1000, left)
        # Leave room for a last line: its name, one byte of value and the line's end.
        last = len(f"X-Pad-{n + 1}: ") + 3
        if left - length and left - length < last:
            length = left - last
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


# ---------------------------------------------------------------------------------------------
# load_client and directory_bench: one JSON object a line


def json_line(line, tool):
    try:
        return json.loads(line)
    except json.JSONDecodeError:
        raise Failure(f"{tool} printed {line[:200]!r}, not a JSON object") from None


def json_lines(text, tool):
    return [json_line(line, tool) for line in text.strip().splitlines()]


class Lines:
    """Lines of a load client's standard output, each awaited with a time-out."""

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
        return json_line(line.decode(), "a load client")


class Tools:
    """The load client of the build, and the request files and wrk scripts of the run."""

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
        return json_lines(done.stdout, "load_client")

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


def parse_directory_bench(text):
    """directory_bench's lines: the directory's first, then one a walk, keyed by its term (or,
    for the walks without one, by its kind)."""
    lines = json_lines(text, "directory_bench")
    result = {"directory": lines[0], "walks": {}}
    for line in lines[1:]:
        result["walks"][line.get("term", line["kind"])] = line
    return result


def directory_bench(argv):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=3600)
    if done.returncode != 0:
        raise Failure(f"directory_bench: {done.stderr.strip()}")
    return parse_directory_bench(done.stdout)


# ---------------------------------------------------------------------------------------------
# wrk


def parse_duration_ms(text):
    """One of wrk's durations (`812.00us`, `1.48ms`, `2.01s`, `1.50m`, `1.00h`) in milliseconds."""
    found = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", text)
    if not found:
        raise Failure(f"wrk printed {text!r} where a duration belongs")
    value, unit = found.groups()
    return float(value) * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000, "h": 3600000}[unit]


def parse_wrk(out):
    """The rate, the requests, the latency's percentiles (it runs with --latency) and the
    failed requests (replies other than 2xx or 3xx, and socket errors) of wrk's report."""

    def find(pattern, what):
        found = re.search(pattern, out, re.M)
        if not found:
            raise Failure(f"wrk printed no {what}: {out.strip()[:500]}")
        return found.group(1)

    figures = {
        "rps": float(find(r"Requests/sec:\s+([\d.]+)", "rate")),
        "requests": int(find(r"(\d+) requests in", "count of requests")),
    }
    for percent in ("50", "90", "99"):
        figures[f"p{percent}_ms"] = parse_duration_ms(find(rf"^\s+{percent}%\s+(\S+)", f"{percent}th percentile"))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sockets = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    figures["errors"] = (int(errors.group(1)) if errors else 0) + (sum(map(int, sockets.groups())) if sockets else 0)
    return figures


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
    parsed = parse_wrk(out)
    requests = parsed["requests"]
    return {
        "rps": parsed["rps"],
        "requests": requests,
        "cores_busy": (cpu_after - cpu_before) / wall,
        # The server's CPU time (user and system) per request: less at the mercy of other
        # processes on the machine than the rate is.
        "cpu_us_per_request": (cpu_after - cpu_before) * 1e6 / max(requests, 1),
        # wrk shares the machine's cores with the server: what it spends per request bounds
        # the rate as much as the server does.
        "client_cpu_us_per_request": client_cpu * 1e6 / max(requests, 1),
        **{key: parsed[key] for key in ("p50_ms", "p90_ms", "p99_ms", "errors")},
    }


# ---------------------------------------------------------------------------------------------
# perf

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


def parse_perf_report(text):
    """The shares of the kernel and of user space in `perf report --sort dso,sym` lines;
    samples on a system call's return in libc are the kernel's work. None without samples."""
    kernel = user = 0.0
    for line in text.splitlines():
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


def perf_shares(started, data, pids, load):
    """The shares of the CPU time of `pids` in the kernel and in user space while `load()`
    runs, from perf's cpu-clock samples (a software event: no hardware counters needed),
    recorded into `data`. None where perf cannot record."""
    if shutil.which("perf") is None:
        return None
    argv = ["perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "-p", ",".join(map(str, pids)), "-o", str(data)]
    recorder = started.popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # attached by then
    load()
    recorder.send_signal(signal.SIGINT)
    try:
        recorder.wait(30)
    except subprocess.TimeoutExpired:
        pass
    started.stop(recorder)
    if not data.exists():  # perf ends on SIGINT with a status of its own
        return None
    argv = ["perf", "report", "-i", str(data), "--no-children", "--sort", "dso,sym", "--stdio", "-q"]
    report = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    return parse_perf_report(report.stdout)
