"""Idle keep-alive connections: what each holds in the server after GET / and after larger
requests, what is left once they closed, and the latency of a fresh request meanwhile."""

from ..processes import connections_allowed, descriptor_count, rss_kib
from ..tools import padded_get, raw_request


def run(bench):
    result = bench.beside_nginx("idle", lambda server, n: held(bench, server, f"127.3.{n}.1"))
    bench.log(
        "idle: "
        + ", ".join(f"{who} {r['rss_per_connection_kib']['GET /']:.2f} KiB per connection" for who, r in result.items())
    )
    return result


def held(bench, server, source):
    a = bench.args
    count = connections_allowed(a.idle, server.descriptor_limit())
    port = server.port
    small = bench.tools.file(raw_request(port, "GET", "/"))
    sizes = {"7 KiB": 7 << 10, "15 KiB": 15 << 10}
    for size in sizes.values():
        bench.check(port, padded_get(port, size), body=b"dornavelt\n", what=f"GET / of {size} bytes")
    large = {label: bench.tools.file(padded_get(port, size)) for label, size in sizes.items()}

    def fresh_latency():
        timed = bench.tools.load_client("latency", port, small, requests=a.latency_requests, warmup=200)[-1]
        c = timed["connections"][0]
        return {"p50_us": c["p50_us"], "p99_us": c["p99_us"]}

    base_fds = descriptor_count(server.pids())
    result = {"connections": count, "rss_before_kib": rss_kib(server.pids()), "latency_none_held": fresh_latency()}
    process, lines = bench.tools.load_client_process(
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
        bench.started.stop(process)
    server.wait_for_descriptors(base_fds)
    result["rss_after_close_kib"] = rss_kib(server.pids())
    return result
