"""The service on a generated directory of --users entries: its start-up, a search that
matches 1 % with one client and with 16, and one that matches everyone."""

import time

from .. import Failure, median
from ..directories import SMALL_DIRECTORY, one_percent_matches
from ..processes import rss_kib, threads, tree_stat
from ..servers import Dornavelt
from ..tools import raw_request, wrk


def run(bench):
    a = bench.args
    path, one_percent, token, *_ = bench.generated(a.users)
    result = {"users": a.users, "file_bytes": path.stat().st_size, "term_one_percent": one_percent}

    small = Dornavelt(bench.started, bench.binary, SMALL_DIRECTORY, bench.work / "small-start.log")
    result["startup_small_ms"] = small.startup_seconds * 1000
    small.stop()
    starts = []
    for i in range(a.startups):
        service = Dornavelt(bench.started, bench.binary, path, bench.work / f"directory-{i}.log", timeout=60)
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
        headers = bench.references_headers(token)
        one = raw_request(port, "POST", "/references", bench.references_body(one_percent).encode(), headers)
        everyone = raw_request(port, "POST", "/references", bench.references_body(".").encode(), headers)
        bench.check(port, one, matches=one_percent_matches(a.users), what="1 % search")
        result["everyone_reply_bytes"] = bench.check(port, everyone, matches=a.users, what="everyone search")

        timed = bench.tools.load_client("latency", port, bench.tools.file(one), requests=a.search_requests, warmup=5)[
            -1
        ]
        c = timed["connections"][0]
        result["one_percent_c1"] = {
            "p50_ms": c["p50_us"] / 1000,
            "p99_ms": c["p99_us"] / 1000,
            "rps": 1e6 / c["mean_us"],
        }
        script = bench.tools.lua_post("/references", bench.references_body(one_percent), headers)
        before, start = threads(service.pid), time.monotonic()
        result["one_percent_c16"] = wrk(port, "/references", a.duration, service.pids(), script, connections=16)
        after, wall = threads(service.pid), time.monotonic() - start
        # Whether both event loops work: the CPU of each thread (the main thread runs the first loop).
        result["one_percent_c16"]["thread_cores"] = [
            round((after[tid][1] - before[tid][1]) / wall, 2) for tid in after if tid in before
        ]
        if result["one_percent_c16"]["errors"]:
            raise Failure("1 % search with 16 clients: failed requests")

        request = bench.tools.file(everyone)
        bench.tools.load_client("latency", port, request, requests=2)
        before = tree_stat(service.pids())
        timed = bench.tools.load_client("latency", port, request, requests=a.everyone_requests)[-1]
        after = tree_stat(service.pids())
        c = timed["connections"][0]
        result["everyone"] = {
            "p50_ms": c["p50_us"] / 1000,
            "p99_ms": c["p99_us"] / 1000,
            "faults_per_request": (after[0] - before[0] + after[1] - before[1]) / (a.everyone_requests + 1),
        }
    finally:
        service.stop()
    bench.log(
        f"directory of {a.users:,}: start-up {result['startup_ms_median']:.0f} ms, 1 % c1 p50 "
        f"{result['one_percent_c1']['p50_ms']:.1f} ms, 16 clients {result['one_percent_c16']['rps']:,.0f} req/s, "
        f"everyone p50 {result['everyone']['p50_ms']:.0f} ms"
    )
    return result
