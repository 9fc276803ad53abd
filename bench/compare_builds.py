#!/usr/bin/env python3
"""Two builds of the service side by side, in the same run: the banner's rate and what an idle
connection costs. Bounded in count and time.

  bench/compare_builds.py --before OLD/dornavelt --after NEW/dornavelt [--rounds 5] [--duration 5]
                          [--server-cpus 0,1] [--client-cpus 2,3] [--idle 10000] [--epoll]

Each round starts both binaries in turn (which goes first alternates) on the sample directory:
--idle connections that each send one GET /, read the reply and stay open (the growth of the
resident size divided by them, on the fresh process), then, once they have closed, wrk -t2 -c64
on GET / for --duration seconds (the rate, and the service's CPU time per request, which a busy
machine moves less). The figures are each
round's after/before ratio, and their median and spread. With --epoll both run with
io_uring refused (tools/without_uring beside each binary's build). Every server is started on a
free port and ended by its PID.
"""
import argparse
import json
import os
import re
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BANNER = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    def __init__(self, binary, args):
        self.port = free_port()
        argv = [str(binary)]
        if args.epoll:
            argv = [str(Path(binary).resolve().parents[2] / "tools" / "without_uring")] + argv
        argv = ["taskset", "-c", args.server_cpus] + argv
        env = dict(os.environ, PORT=str(self.port), USERS_FILE=str(ROOT / "examples" / "users.json"))
        self.process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit(f"{binary} does not accept connections")

    def cpu_seconds(self):
        """User and system time of all its threads so far."""
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def banner_rate(service, args):
    """Requests a second, and the service's CPU time per request (steadier on a busy machine)."""
    argv = ["taskset", "-c", args.client_cpus, "wrk", "-t2", "-c64", f"-d{args.duration}s",
            f"http://127.0.0.1:{service.port}/"]
    cpu = service.cpu_seconds()
    out = subprocess.run(argv, capture_output=True, text=True, timeout=args.duration + 60).stdout
    cpu = service.cpu_seconds() - cpu
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    count = re.search(r"(\d+) requests in", out)
    if not rate or not count:
        raise SystemExit(f"wrk failed: {out}")
    return float(rate.group(1)), cpu * 1e6 / int(count.group(1))


def idle_cost(service, args):
    """KiB of resident size per connection held after one GET / each."""
    time.sleep(1)
    before = service.rss_kib()
    socks = []
    selector = selectors.DefaultSelector()
    try:
        for _ in range(args.idle):
            sock = socket.create_connection(("127.0.0.1", service.port), timeout=10)
            sock.sendall(BANNER)
            sock.setblocking(False)
            selector.register(sock, selectors.EVENT_READ)
            socks.append(sock)
            while len(selector.get_map()) >= 256:  # at most 256 unanswered at a time
                drain(selector, 1)
        deadline = time.time() + 60
        while selector.get_map() and time.time() < deadline:
            drain(selector, 0.5)
        time.sleep(1)
        return (service.rss_kib() - before) / args.idle
    finally:
        for sock in socks:
            sock.close()


def drain(selector, timeout):
    for key, _ in selector.select(timeout):
        data = key.fileobj.recv(4096)
        if not data or data.endswith(b"dornavelt\n"):
            selector.unregister(key.fileobj)


def spread(values):
    values = sorted(values)
    return {"median": round(statistics.median(values), 4), "min": round(values[0], 4), "max": round(values[-1], 4)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before", type=Path, required=True)
    parser.add_argument("--after", type=Path, required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--server-cpus", default="0,1")
    parser.add_argument("--client-cpus", default="2,3")
    parser.add_argument("--idle", type=int, default=10000)
    parser.add_argument("--epoll", action="store_true")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rounds = []
    for r in range(args.rounds):
        figures = {}
        for label in (("before", "after") if r % 2 == 0 else ("after", "before")):
            service = Service(getattr(args, label), args)
            try:
                figures[label] = {}
                if args.idle:  # first, on the fresh process, as the benchmark's own idle part
                    figures[label]["idle_kib"] = idle_cost(service, args)
                rps, cpu_us = banner_rate(service, args)
                figures[label].update({"rps": rps, "cpu_us": cpu_us})
            finally:
                service.stop()
        rounds.append(figures)
        print(json.dumps({"round": r, **figures}), file=sys.stderr)
    summary = {
        "rounds": rounds,
        "rps_before": spread([r["before"]["rps"] for r in rounds]),
        "rps_after": spread([r["after"]["rps"] for r in rounds]),
        "rps_ratio": spread([r["after"]["rps"] / r["before"]["rps"] for r in rounds]),
        "cpu_us_before": spread([r["before"]["cpu_us"] for r in rounds]),
        "cpu_us_after": spread([r["after"]["cpu_us"] for r in rounds]),
        "cpu_ratio": spread([r["after"]["cpu_us"] / r["before"]["cpu_us"] for r in rounds]),
    }
    if args.idle:
        summary["idle_kib_before"] = spread([r["before"]["idle_kib"] for r in rounds])
        summary["idle_kib_after"] = spread([r["after"]["idle_kib"] for r in rounds])
        summary["idle_ratio"] = spread([r["after"]["idle_kib"] / r["before"]["idle_kib"] for r in rounds])
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
