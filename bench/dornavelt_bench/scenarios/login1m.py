"""A 1 MiB login body on each event loop, in a fresh process: what the allocator does with a
large body depends on what the heap went through before."""

from ..processes import threads
from ..tools import raw_request


def run(bench):
    service, _ = bench.fresh_servers("login1m", nginx=False)
    result = measure(bench, service)
    service.stop()
    return result


def measure(bench, service):
    a = bench.args
    body = bench.login_body()
    body = bench.login_body(padding=(1 << 20) - len(body))
    raw = raw_request(service.port, "POST", "/login", body.encode(), [("Content-Type", "application/json")])
    bench.check(service.port, raw, what="login with a 1 MiB body")
    request = bench.tools.file(raw)
    loops = list(threads(service.pid))
    results = {"body_bytes": len(body), "requests_per_connection": a.large_login_requests, "connections": []}
    # Two connections one after the other: the service hands them to its two loops in turn.
    for _ in range(2):
        before = threads(service.pid)
        timed = bench.tools.load_client(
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
    bench.log(
        "login 1 MiB: " + ", ".join(f"loop {c['loop']} p50 {c['p50_ms']:.2f} ms" for c in results["connections"])
    )
    return results
