"""Bursts of connections, all closed together: the server's RSS after each."""

from ..processes import connections_allowed, descriptor_count, rss_kib
from ..tools import raw_request


def run(bench):
    result = bench.beside_nginx("bursts", lambda server, n: measure(bench, server, n))
    bench.log(
        "bursts: "
        + ", ".join(
            f"{who} " + " ".join(f"{kib / 1024:.0f}" for kib in r["rss_after_kib"]) + " MiB"
            for who, r in result.items()
        )
    )
    return result


def measure(bench, server, subnet):
    """Bursts from source addresses 127.`subnet`.*.*."""
    a = bench.args
    size = connections_allowed(a.burst, server.descriptor_limit())
    request = bench.tools.file(raw_request(server.port, "GET", "/"))
    base_fds = descriptor_count(server.pids())
    result = {"connections": size, "rss_before_kib": rss_kib(server.pids()), "rss_after_kib": [], "seconds": []}
    for b in range(a.bursts):
        # A fresh source address each time: the ports of the last burst wait in TIME_WAIT.
        ready, _ = bench.tools.load_client(
            "hold",
            server.port,
            request,
            connections=size,
            source=f"127.{subnet}.{b + 1}.1",
            sources=20,
            inflight=512,
            close=True,
        )
        server.wait_for_descriptors(base_fds)
        result["seconds"].append(ready["seconds"])
        result["rss_after_kib"].append(rss_kib(server.pids()))
    return result

