"""Large generated directories over HTTP: per size, each request's latency and CPU with one
client and the rate of 16, then a fresh login beside a client that repeats the search that
matches everyone."""

import json
import time

from .. import median
from ..directories import EVERYONE_TERM, HARD_TERMS, NONE_TERM, PLAIN_TERM, directory_entry
from ..options import user_counts
from ..processes import rss_kib, tree_stat
from ..servers import Dornavelt
from ..tools import raw_request, wrk


def run(bench):
    """Per size: p50 with one client, the rate of 16 clients with the server's CPU per
    request, for the login of the last user, a token nobody holds, the 1 %, none and
    everyone searches and each hard term; then a fresh login's p99 while another client
    repeats the term that matches everyone."""
    a = bench.args
    results = {}
    for users in user_counts(a.large_sizes, a.huge):
        path, one_percent, token, last_name, last_password = bench.generated(users)
        service = Dornavelt(bench.started, bench.binary, path, bench.work / f"large-{users}.log", timeout=600)
        try:
            results[str(users)] = measure(bench, service, users, one_percent, token, last_name, last_password)
        finally:
            service.stop()
    return results


def measure(bench, service, users, one_percent, token, last_name, last_password):
    a = bench.args
    port = service.port
    json_type = [("Content-Type", "application/json")]
    login_last = json.dumps({"username": last_name, "password": last_password})
    first_name, first_password = directory_entry(0)
    login_first = json.dumps({"username": first_name, "password": first_password})
    headers = bench.references_headers(token)
    # (name, path, body, headers, status, 16 clients under wrk)
    scenarios = [
        ("login of the last user", "/login", login_last, json_type, 200, True),
        ("a token nobody holds", "/references", bench.references_body(PLAIN_TERM),
         bench.references_headers("no-such-token"), 401, True),
        (f"`{one_percent}` (1 %)", "/references", bench.references_body(one_percent), headers, 200, True),
        (f"`{PLAIN_TERM}` (none)", "/references", bench.references_body(PLAIN_TERM), headers, 200, True),
        (f"`{NONE_TERM}` (none, unanchored)", "/references", bench.references_body(NONE_TERM), headers, 200, True),
        (f"`{EVERYONE_TERM}` (everyone)", "/references", bench.references_body(EVERYONE_TERM), headers, 200, False),
    ]
    scenarios += [
        (f"hard `{term}`", "/references", bench.references_body(term), headers, 200, a.large_hard_wrk)
        for term in HARD_TERMS
    ]
    result = {"users": users, "startup_ms": service.startup_seconds * 1000, "rss_kib": rss_kib(service.pids()),
              "scenarios": {}}
    for name, route, body, extra, status, loaded in scenarios:
        raw = raw_request(port, "POST", route, body.encode(), extra)
        request = bench.tools.file(raw)
        requests = a.large_requests if "everyone" not in name else max(3, a.large_requests // 4)
        before = tree_stat(service.pids())
        timed = bench.tools.load_client("latency", port, request, requests=requests, warmup=1, status=status,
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
            script = bench.tools.lua_post(route, body, extra)
            figures["c16"] = wrk(port, route, a.large_duration, service.pids(), script, connections=16)
        result["scenarios"][name] = figures
        bench.log(
            f"{users:,} users, {name}: p50 {figures['p50_ms']:.2f} ms, CPU {figures['cpu_ms_per_request']:.2f} ms/req"
            + (f", 16 clients {figures['c16']['rps']:,.0f} req/s on {figures['c16']['cores_busy']:.1f} cores"
               if loaded else "")
        )
    # One client repeats the term that matches everyone; 16 fresh connections log in
    # meanwhile, landing on every event loop in turn.
    everyone = bench.tools.file(
        raw_request(port, "POST", "/references", bench.references_body(EVERYONE_TERM).encode(), headers)
    )
    login = bench.tools.file(raw_request(port, "POST", "/login", login_first.encode(), json_type))
    busy, lines = bench.tools.load_client_process(
        "fixed", port, everyone, connections=1, requests=100000, timeout=a.large_duration * 20 + 60
    )
    try:
        time.sleep(1.0)
        timed = bench.tools.load_client(
            "latency", port, login, connections=16, requests=a.large_requests, timeout=1800
        )[-1]
    finally:
        bench.started.stop(busy)
    p99s = [c["p99_us"] / 1000 for c in timed["connections"]]
    result["login_beside_everyone"] = {"p99_ms_worst": max(p99s), "p99_ms_median": median(p99s),
                                       "p50_ms_median": median([c["p50_us"] / 1000 for c in timed["connections"]])}
    bench.log(f"{users:,} users: a fresh login's p99 beside a repeated `.`: worst {max(p99s):.1f} ms")
    return result

