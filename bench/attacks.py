#!/usr/bin/env python3
"""What clients that misuse the service cost it, on loopback; every load bounded in count and time.

  bench/attacks.py SCENARIO [--binary B] [--epoll] [--server-cpus 0,1] [--client-cpus 2-7] ...

  churn         --clients 12 --seconds 20: each client on a fresh connection every time, one
                request, alternately with "Connection: close" and without, reading until its reply
                is whole or the service closes: connections closed with no reply.
  slow-readers  --clients 200 --requests 100 --term ^user001: each client pipelines searches and
                never reads; the service's resident size while they hold it (per connection),
                after they have gone and after 3 s of quiet.
  resets        --connections 8000 --wave 500: connections that ask for the reply listing every
                user, read its first bytes and reset, in waves; resident size after them and after
                3 s of quiet.
  half-closes   --connections 2000: connections that ask for that reply, end their sending side
                and never read, held for --seconds, then closed.
  exhaustion    --connections 1000 --kib 700: each connection sends that much of pipelined banner
                requests at once and reads every reply; replies right, and (where perf can count
                the ring's completions) how many receives found no buffer.

Beside every scenario but churn, while the attack lasts, two probes in processes of their own:
a GET / on a fresh connection, and a GET / on one kept-alive connection, one after another with
5 ms between: their medians, 99th percentiles and counts over 1 s. "Before" is the resident size
after 50 of the scenario's requests, one at a time (the job threads and buffers they start are
in it). The directory is --users generated users (5,000: searches of it leave the event loops,
as a large directory's do). With --epoll the service runs with io_uring refused
(tools/without_uring beside the binary's build); with --sched-other its threads are moved to
SCHED_OTHER once it has started (chrt), whatever its loops chose. The service is started on a
free port and ended by its PID; one JSON line of figures ends the output.
"""
import argparse
import json
import multiprocessing
import os
import resource
import selectors
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

BANNER = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def users_file(directory, count):
    path = os.path.join(directory, "users.json")
    with open(path, "w") as f:
        json.dump([{"username": f"user{i:06d}", "password": f"secret{i:08d}", "token": f"Token{i:07d}"}
                   for i in range(count)], f)
    return path


def search(term):
    body = json.dumps({"entity": "users", "term": term}).encode()
    return (b"POST /references HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer Token0000001\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


class Service:
    def __init__(self, args, users):
        self.port = free_port()
        argv = [args.binary]
        if args.epoll:
            argv = [str(Path(args.binary).resolve().parents[2] / "tools" / "without_uring")] + argv
        if args.server_cpus:
            argv = ["taskset", "-c", args.server_cpus] + argv
        env = dict(os.environ, PORT=str(self.port), USERS_FILE=users)
        self.process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.process.pid
        self.process.stdout.readline()
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("the service does not accept connections")

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def settle(self, seconds=30):
        """Waits until the resident size has held still for a second."""
        deadline = time.time() + seconds
        last, same = -1, 0
        while same < 10 and time.time() < deadline:
            time.sleep(0.1)
            now = self.rss_kib()
            same = same + 1 if now == last else 0
            last = now
        return last

    def wait_for_descriptors(self, count, seconds=30):
        deadline = time.time() + seconds
        while self.descriptors() > count and time.time() < deadline:
            time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def read_reply(sock, deadline):
    """One reply framed by Content-Length or chunked; b"" or what came when the service closes."""
    data = b""
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            head = data[:head_end].lower()
            if b"content-length:" in head:
                length = int(head.split(b"content-length:")[1].split(b"\r\n")[0])
                if len(data) >= head_end + 4 + length:
                    return data
            elif data.endswith(b"\r\n0\r\n\r\n"):
                return data
        sock.settimeout(max(0.01, deadline - time.time()))
        try:
            chunk = sock.recv(1 << 16)
        except (socket.timeout, OSError):
            return data
        if not chunk:
            return data
        data += chunk


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# The probes, each in a process of its own so that the attack's work does not delay them.
def probe(port, kept, stop, results):
    samples, failures = [], 0
    sock = None
    first_failure = None
    while not stop.is_set():
        start = time.perf_counter()
        try:
            if sock is None:
                sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.sendall(BANNER)
            reply = read_reply(sock, time.time() + 10)
            ok = reply.startswith(b"HTTP/1.1 200 OK") and reply.endswith(b"dornavelt\n")
            what = reply[:80]
        except OSError as e:
            ok = False
            what = repr(e)
        if not ok and first_failure is None:
            first_failure = f"{time.perf_counter() - start:.3f} s: {what!r}"
        samples.append(time.perf_counter() - start)
        failures += not ok
        if not kept or not ok:
            if sock is not None:
                sock.close()
            sock = None
        time.sleep(0.005)
    results.put((kept, samples, failures, first_failure))


class Probes:
    def __init__(self, port):
        self.stop = multiprocessing.Event()
        self.results = multiprocessing.Queue()
        self.processes = [multiprocessing.Process(target=probe, args=(port, kept, self.stop, self.results))
                          for kept in (False, True)]
        for p in self.processes:
            p.start()

    def finish(self):
        self.stop.set()
        out = {}
        for _ in self.processes:
            kept, samples, failures, first_failure = self.results.get(timeout=60)
            samples.sort()
            pick = lambda q: round(samples[min(len(samples) - 1, int(q * len(samples)))] * 1000, 2) if samples else None
            out["kept" if kept else "fresh"] = {"count": len(samples), "p50_ms": pick(0.5), "p99_ms": pick(0.99),
                                                "over_1s": sum(1 for s in samples if s > 1), "failed": failures,
                                                "first_failure": first_failure}
        for p in self.processes:
            p.join()
        return out


def churn_client(port, seconds, index, results):
    end = time.time() + seconds
    connections = lost = 0
    close = index % 2 == 0
    while time.time() < end:
        close = not close
        request = b"GET / HTTP/1.1\r\nHost: bench\r\n" + (b"Connection: close\r\n" if close else b"") + b"\r\n"
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                sock.sendall(request)
                reply = read_reply(sock, time.time() + 10)
        except OSError:
            reply = b""
        connections += 1
        lost += not reply.endswith(b"dornavelt\n")
    results.put((connections, lost))


def churn(args, service, probes):
    results = multiprocessing.Queue()
    clients = [multiprocessing.Process(target=churn_client, args=(service.port, args.seconds, i, results))
               for i in range(args.clients)]
    for c in clients:
        c.start()
    totals = [results.get(timeout=args.seconds + 120) for _ in clients]
    for c in clients:
        c.join()
    return {"connections": sum(c for c, _ in totals), "lost": sum(l for _, l in totals)}


def warm(service, request, count=50):
    """A few of the scenario's requests first, one at a time, so that what the service starts or
    touches at the first of them (its job threads, its buffers) is in the figure before."""
    with socket.create_connection(("127.0.0.1", service.port)) as sock:
        for _ in range(count):
            sock.sendall(request)
            read_reply(sock, time.time() + 10)
    time.sleep(2)  # and its trim
    return service.settle()


def open_many(port, count):
    socks = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        socks.append(sock)
    return socks


def slow_readers(args, service, probes):
    before = warm(service, search(args.term))
    request = search(args.term) * args.requests
    socks = open_many(service.port, args.clients)
    for sock in socks:
        sock.setblocking(False)
        try:
            sock.send(request)  # what the socket takes at once: the rest is never sent
        except BlockingIOError:
            pass
    time.sleep(1)
    held = service.settle(args.seconds)
    beside = probes.finish()
    for sock in socks:
        sock.close()
    gone = service.settle()
    time.sleep(3)
    quiet = service.rss_kib()
    return {"rss_before_kib": before, "rss_held_kib": held,
            "per_connection_kib": round((held - before) / args.clients, 1),
            "rss_after_close_kib": gone, "rss_after_quiet_kib": quiet, "probes": beside}


def resets(args, service, probes):
    before = warm(service, search(""))
    idle = service.descriptors()
    request = search("")
    done = 0
    while done < args.connections:
        socks = open_many(service.port, min(args.wave, args.connections - done))
        for sock in socks:
            sock.sendall(request)
        for sock in socks:
            sock.settimeout(10)
            try:
                sock.recv(1024)  # the reply has begun
            except OSError:
                pass
            reset(sock)
        done += len(socks)
    beside = probes.finish()
    service.wait_for_descriptors(idle)
    after = service.rss_kib()
    time.sleep(3)
    return {"rss_before_kib": before, "rss_after_kib": after, "rss_after_quiet_kib": service.rss_kib(),
            "probes": beside}


def half_closes(args, service, probes):
    before = warm(service, search(""))
    idle = service.descriptors()
    socks = open_many(service.port, args.connections)
    for sock in socks:
        sock.sendall(search(""))
        sock.shutdown(socket.SHUT_WR)
    time.sleep(args.seconds)
    held = service.rss_kib()
    beside = probes.finish()
    for sock in socks:
        sock.close()
    service.wait_for_descriptors(idle)
    after = service.rss_kib()
    time.sleep(3)
    return {"rss_before_kib": before, "rss_held_kib": held, "rss_after_kib": after,
            "rss_after_quiet_kib": service.rss_kib(), "probes": beside}


def exhaustion(args, service, probes):
    with socket.create_connection(("127.0.0.1", service.port)) as sock:
        sock.sendall(BANNER)
        expected = len(read_reply(sock, time.time() + 5))
    pad = b"X-Pad: " + b"p" * 900 + b"\r\n"
    request = b"GET / HTTP/1.1\r\nHost: bench\r\n" + pad + b"\r\n"
    count = args.kib * 1024 // len(request)
    payload = request * count
    counter = None
    if args.count_enobufs:
        counter = subprocess.Popen(["perf", "stat", "-x,", "-e", "io_uring:io_uring_complete", "--filter",
                                    "res == -105", "-p", str(service.pid)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(1)
    socks = open_many(service.port, args.connections)
    selector = selectors.DefaultSelector()
    out = {}
    got = {}
    for sock in socks:
        sock.setblocking(False)
        out[sock] = memoryview(payload)
        got[sock] = 0
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
    start = time.time()
    whole = 0
    deadline = start + args.seconds
    while len(got) and time.time() < deadline:
        for key, events in selector.select(timeout=0.5):
            sock = key.fileobj
            if events & selectors.EVENT_WRITE and len(out[sock]):
                try:
                    out[sock] = out[sock][sock.send(out[sock]):]
                except BlockingIOError:
                    pass
                if not len(out[sock]):
                    selector.modify(sock, selectors.EVENT_READ)
            if events & selectors.EVENT_READ:
                try:
                    data = sock.recv(1 << 18)
                except BlockingIOError:
                    continue
                got[sock] += len(data)
                if not data or got[sock] >= expected * count:
                    whole += got[sock] == expected * count
                    selector.unregister(sock)
                    del got[sock]
                    sock.close()
    seconds = time.time() - start
    beside = probes.finish()
    enobufs = None
    if counter is not None:
        counter.send_signal(signal.SIGINT)
        _, err = counter.communicate(timeout=30)
        for line in err.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and "io_uring_complete" in fields[2] and fields[0].strip().isdigit():
                enobufs = int(fields[0])
    return {"connections": args.connections, "requests_each": count, "whole": whole,
            "seconds": round(seconds, 1), "enobufs": enobufs, "probes": beside}


SCENARIOS = {"churn": churn, "slow-readers": slow_readers, "resets": resets, "half-closes": half_closes,
             "exhaustion": exhaustion}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=SCENARIOS)
    parser.add_argument("--binary", default="build/cmd/dornavelt/dornavelt")
    parser.add_argument("--epoll", action="store_true")
    parser.add_argument("--server-cpus", default="")
    parser.add_argument("--client-cpus", default="")
    parser.add_argument("--users", type=int, default=5000)
    parser.add_argument("--clients", type=int)
    parser.add_argument("--connections", type=int)
    parser.add_argument("--requests", type=int, default=100)
    parser.add_argument("--term", default="^user001")
    parser.add_argument("--wave", type=int, default=500)
    parser.add_argument("--kib", type=int, default=700)
    parser.add_argument("--seconds", type=int)
    parser.add_argument("--count-enobufs", action="store_true", help="count empty receives with perf")
    parser.add_argument("--sched-other", action="store_true",
                        help="the service's threads under SCHED_OTHER, whatever they set at start")
    parser.add_argument("--label", default="")
    args = parser.parse_args()
    defaults = {"churn": (12, None, 20), "slow-readers": (200, None, 10), "resets": (None, 8000, 60),
                "half-closes": (None, 2000, 5), "exhaustion": (None, 1000, 120)}[args.scenario]
    args.clients = args.clients if args.clients is not None else defaults[0]
    args.connections = args.connections if args.connections is not None else defaults[1]
    args.seconds = args.seconds if args.seconds is not None else defaults[2]
    if args.client_cpus:
        os.sched_setaffinity(0, cpu_list(args.client_cpus))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    service = None
    try:
        with tempfile.TemporaryDirectory() as directory:
            service = Service(args, users_file(directory, args.users))
            if args.sched_other:
                for task in os.listdir(f"/proc/{service.pid}/task"):
                    subprocess.run(["chrt", "--other", "-p", "0", task], check=True)
            figures = SCENARIOS[args.scenario](args, service, Probes(service.port) if args.scenario != "churn" else None)
    finally:  # the service ends with the bench, whatever happened
        if service is not None:
            service.stop()
    figures.update({"scenario": args.scenario, "transport": "epoll" if args.epoll else "default",
                    "sched": "other" if args.sched_other else "as set", "binary": args.binary, "label": args.label})
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
