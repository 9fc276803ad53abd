#!/usr/bin/env python3
"""Memory of the service under clients that hold it, on loopback; bounded in time.

  bench/memory_bounds.py held-bodies [--binary B] [--clients N]
      N clients each send a login whose 1 MiB body lacks its last byte, and wait. Reports the
      service's resident size, the latency of a separate client's banners and logins on fresh
      connections, then sends every last byte and checks that each client gets its token.
  bench/memory_bounds.py pipelined-references [--binary B] [--users N] [--requests K]
      One client pipelines K searches that match all N users of a generated directory and
      never reads. Reports the service's resident size while it waits and after it left.

Starts the binary itself on a free port and ends only that process.
"""
import argparse
import json
import os
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import time

LOGIN_HEAD = "POST /login HTTP/1.1\r\nHost: bench\r\nContent-Length: {}\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def mib(n):
    return f"{n / (1 << 20):.0f} MiB"


class Service:
    started = []

    def __init__(self, binary, users):
        self.port = free_port()
        env = dict(os.environ, PORT=str(self.port), USERS_FILE=users)
        self.process = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        Service.started.append(self)
        self.process.stdout.readline()
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("the service does not accept connections")

    def rss(self):
        return status(self.process.pid, "VmRSS")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def read_reply(sock, timeout=10):
    """One reply, framed by Content-Length or chunked (the service's own chunks)."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    fields = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower()] = value.strip()
    chunked = fields.get(b"transfer-encoding") == b"chunked"
    length = int(fields.get(b"content-length", b"0"))
    while not (body.endswith(b"\r\n0\r\n\r\n") if chunked else len(body) >= length):
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def percentiles(samples):
    samples = sorted(samples)
    pick = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))] * 1000
    return f"p50 {pick(0.50):.2f} ms, p99 {pick(0.99):.2f} ms, max {samples[-1] * 1000:.2f} ms"


def probe(port, request, count):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(request)
            reply = read_reply(s)
        times.append(time.perf_counter() - start)
        if not reply.startswith(b"HTTP/1.1 200 OK"):
            raise SystemExit(f"probe failed: {reply[:80]!r}")
    return times


def settle(service, seconds=30):
    """Waits until the service's resident size has not changed for a second."""
    deadline = time.time() + seconds
    last, same = -1, 0
    while same < 10 and time.time() < deadline:
        time.sleep(0.1)
        now = service.rss()
        same = same + 1 if now == last else 0
        last = now


def push(selector, pending, seconds):
    """Sends what the sockets take for up to `seconds`, until nothing more goes for 2 s."""
    deadline = time.time() + seconds
    idle_since = time.time()
    while pending and time.time() < deadline and time.time() - idle_since < 2:
        for key, _ in selector.select(timeout=0.1):
            sock = key.fileobj
            data = pending[sock]
            try:
                sent = sock.send(data)
            except BlockingIOError:
                continue
            idle_since = time.time()
            if sent == len(data):
                del pending[sock]
                selector.unregister(sock)
            else:
                pending[sock] = data[sent:]


def complete(data):
    """Whether `data` holds a whole reply framed by Content-Length."""
    head, found, body = data.partition(b"\r\n\r\n")
    if not found:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value)
    return False


def finish(clients, pending, tail, reply_size, seconds):
    """Sends each client's unsent bytes and `tail`, and reads its reply (at most
    `reply_size` bytes, ending in a line feed), all at once, for up to `seconds`."""
    selector = selectors.DefaultSelector()
    out = {sock: pending.get(sock, b"") + tail for sock in clients}
    replies = {sock: b"" for sock in clients}
    for sock in clients:
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
    done = 0
    deadline = time.time() + seconds
    while done < len(clients) and time.time() < deadline:
        for key, events in selector.select(timeout=0.5):
            sock = key.fileobj
            if events & selectors.EVENT_WRITE and out[sock]:
                try:
                    out[sock] = out[sock][sock.send(out[sock]):]
                except BlockingIOError:
                    pass
                if not out[sock]:
                    selector.modify(sock, selectors.EVENT_READ)
            if events & selectors.EVENT_READ:
                data = sock.recv(65536)
                replies[sock] += data
                if not data or complete(replies[sock]) or len(replies[sock]) > reply_size:
                    selector.unregister(sock)
                    done += 1
    return replies


def held_bodies(args, directory):
    users = os.path.join(directory, "users.json")
    with open(users, "w") as f:
        json.dump([{"username": "alice", "password": "wonderland", "token": "AliceToken"}], f)
    service = Service(args.binary, users)
    print(f"idle: RSS {mib(service.rss())}")

    size = 1 << 20
    prefix = '{"username":"alice","password":"wonderland","pad":"'
    body = (prefix + "x" * (size - len(prefix) - 2) + '"}').encode()
    assert len(body) == size
    request = LOGIN_HEAD.format(size).encode() + body
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    clients = []
    for _ in range(args.clients):
        sock = socket.create_connection(("127.0.0.1", service.port))
        sock.setblocking(False)
        clients.append(sock)

    selector = selectors.DefaultSelector()
    pending = {}
    for sock in clients:
        pending[sock] = request[:-1]
        selector.register(sock, selectors.EVENT_WRITE)
    start = time.time()
    push(selector, pending, 60)
    settle(service)
    waiting = len(pending)
    print(f"{args.clients} clients hold a 1 MiB login body but its last byte "
          f"({time.time() - start:.1f} s; {waiting} of them not yet read in full): "
          f"RSS {mib(service.rss())}, peak {mib(status(service.process.pid, 'VmHWM'))}")

    banner = probe(service.port, b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n", args.probes)
    small = json.dumps({"username": "alice", "password": "wonderland"}).encode()
    login = probe(service.port, LOGIN_HEAD.format(len(small)).encode() + small, args.probes)
    print(f"meanwhile, {args.probes} banners on fresh connections: {percentiles(banner)}")
    print(f"meanwhile, {args.probes} logins on fresh connections:  {percentiles(login)}")

    start = time.time()
    expected = b'{"username":"alice","token":"AliceToken"}\n'
    replies = finish(clients, pending, request[-1:], len(b"HTTP/1.1 200 OK\r\n") + 200, 180)
    correct = sum(1 for r in replies.values() if r.startswith(b"HTTP/1.1 200 OK") and r.endswith(expected))
    print(f"after the last bytes: {correct} of {args.clients} answered with the token "
          f"({time.time() - start:.1f} s); RSS {mib(service.rss())}, peak {mib(status(service.process.pid, 'VmHWM'))}")
    for sock in clients:
        sock.close()
    time.sleep(3)
    print(f"clients gone: RSS {mib(service.rss())}")
    service.stop()
    return correct == args.clients


def pipelined_references(args, directory):
    users = os.path.join(directory, "users.json")
    with open(users, "w") as f:
        json.dump([{"username": f"user{i:06d}", "password": f"secret{i:08d}", "token": f"Token{i:07d}"}
                   for i in range(args.users)], f)
    service = Service(args.binary, users)
    print(f"{args.users} users loaded: RSS {mib(service.rss())}")
    body = b'{"entity":"users","term":""}'
    search = (b"POST /references HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer Token0000001\r\n"
              b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    with socket.create_connection(("127.0.0.1", service.port)) as s:
        s.sendall(search)
        reply_size = len(read_reply(s, timeout=30))
    print(f"one search answers {reply_size} bytes; RSS {mib(service.rss())}")

    client = socket.create_connection(("127.0.0.1", service.port))
    client.sendall(search * args.requests)
    peak = 0
    start = time.time()
    while time.time() - start < args.seconds:
        peak = max(peak, service.rss())
        time.sleep(0.1)
    print(f"{args.requests} pipelined searches ({len(search) * args.requests} bytes), never read, "
          f"for {args.seconds} s: RSS {mib(service.rss())}, highest seen {mib(peak)}")
    client.close()
    time.sleep(3)
    print(f"client gone: RSS {mib(service.rss())}")
    service.stop()
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=["held-bodies", "pipelined-references"])
    parser.add_argument("--binary", default="build/cmd/dornavelt/dornavelt")
    parser.add_argument("--clients", type=int, default=2000)
    parser.add_argument("--probes", type=int, default=200)
    parser.add_argument("--users", type=int, default=200000)
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    run = held_bodies if args.scenario == "held-bodies" else pipelined_references
    try:
        with tempfile.TemporaryDirectory() as directory:
            ok = run(args, directory)
    finally:  # the service ends with the bench, whatever happened
        for service in Service.started:
            service.stop()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
