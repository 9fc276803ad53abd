"""Large generated directories over HTTP: per kind of directory and size, each request's latency
and CPU with one client and the rate of 16, beside the floor of one pass over the names; then a
fresh login beside a client that repeats the search that matches everyone. With --base the
earlier build's service is started on the same directory beside this one, and every figure is
taken of both in turn, in the same run."""

import json
import time

from .. import median
from ..directories import EVERYONE_TERM, HARD_TERMS, LITERAL_TERMS, NONE_TERM, PLAIN_TERM, directory_entry, kinds
from ..options import user_counts
from ..processes import rss_kib, tree_stat
from ..servers import Dornavelt
from ..tools import directory_bench, raw_request, wrk

# Asked first of a fresh service: its compile is all it costs, on a heap the process has not
# grown yet.
COLD_TERM = r"\pL{50}"


def run(bench):
    """Per kind and size: the floor, then each build's service (this one and --base's, started
    together), each scenario taken of one and then the other."""
    a = bench.args
    results = {}
    for kind in kinds(a.kinds):
        for users in user_counts(a.large_sizes, a.huge):
            generated = bench.generated(users, kind)
            floor = directory_bench(
                [str(bench.build / "bench" / "directory_bench"), "--users-file", str(generated.path), "--login-name",
                 generated.last_name, "--login-password", generated.last_password, "--repeat", "10"]
            )["directory"]
            services = {}
            try:
                for side, build in bench.builds():
                    services[side] = Dornavelt(bench.started, build / "cmd" / "dornavelt" / "dornavelt", generated.path,
                                               bench.work / f"large-{kind}-{users}-{side}.log", timeout=600)
                entry = {"kind": kind, "users": users, "floor_names": floor["floor_names"],
                         "threads": floor["threads"]}
                entry.update(measure(bench, services, users, kind, generated))
            finally:
                for service in services.values():
                    service.stop()
            # The results of a run without --base read as they always did.
            entry.update(entry["after"])
            results[str(users) if kind == "ascii" else f"{users} {kind}"] = entry
    return results


def measure(bench, services, users, kind, generated):
    a = bench.args
    json_type = [("Content-Type", "application/json")]
    login_last = json.dumps({"username": generated.last_name, "password": generated.last_password})
    first_name, first_password = directory_entry(0, kind)
    login_first = json.dumps({"username": first_name, "password": first_password})
    headers = bench.references_headers(generated.token)
    one_percent = generated.one_percent
    result = {side: {"users": users, "startup_ms": s.startup_seconds * 1000, "rss_kib": rss_kib(s.pids()),
                     "scenarios": {}} for side, s in services.items()}

    # The first search of each fresh service.
    for side, service in services.items():
        cold = raw_request(service.port, "POST", "/references", bench.references_body(COLD_TERM).encode(), headers)
        timed = bench.tools.load_client("latency", service.port, bench.tools.file(cold), requests=1, warmup=0,
                                        status=200, timeout=600)[-1]
        result[side]["cold_compile_ms"] = timed["connections"][0]["p50_us"] / 1000
    # (name, path, body, headers, status, 16 clients under wrk)
    scenarios = [
        ("login of the last user", "/login", login_last, json_type, 200, True),
        ("a token nobody holds", "/references", bench.references_body(PLAIN_TERM),
         bench.references_headers("no-such-token"), 401, True),
        (f"`{one_percent}` (1 %)", "/references", bench.references_body(one_percent), headers, 200, True),
        (f"`{PLAIN_TERM}` (none)", "/references", bench.references_body(PLAIN_TERM), headers, 200, True),
        (f"`{NONE_TERM}` (none, unanchored)", "/references", bench.references_body(NONE_TERM), headers, 200, True),
    ]
    scenarios += [(f"`{term}`", "/references", bench.references_body(term), headers, 200, True) for term in LITERAL_TERMS]
    scenarios += [
        (f"`{EVERYONE_TERM}` (everyone)", "/references", bench.references_body(EVERYONE_TERM), headers, 200, False),
    ]
    scenarios += [
        (f"hard `{term}`", "/references", bench.references_body(term), headers, 200, a.large_hard_wrk)
        for term in HARD_TERMS
    ]
    for name, route, body, extra, status, loaded in scenarios:
        for side, service in services.items():
            figures = scenario(bench, service, name, route, body, extra, status, loaded)
            result[side]["scenarios"][name] = figures
            bench.log(
                f"{users:,} users ({kind}, {side}), {name}: p50 {figures['p50_ms']:.2f} ms, "
                f"CPU {figures['cpu_ms_per_request']:.2f} ms/req"
                + (f", 16 clients {figures['c16']['rps']:,.0f} req/s on {figures['c16']['cores_busy']:.1f} cores"
                   if loaded else "")
            )
    for side, service in services.items():
        result[side]["login_beside_everyone"] = login_beside_everyone(bench, service, headers, login_first, json_type)
        b = result[side]["login_beside_everyone"]
        bench.log(f"{users:,} users ({kind}, {side}): a fresh login's p99 beside a repeated `.`: worst "
                  f"{b['p99_ms_worst']:.1f} ms")
    return result


def scenario(bench, service, name, route, body, extra, status, loaded):
    """p50 of --large-requests requests one after another, with the server's CPU per request;
    with `loaded`, 16 clients under wrk too."""
    a = bench.args
    port = service.port
    request = bench.tools.file(raw_request(port, "POST", route, body.encode(), extra))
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
    return figures


def login_beside_everyone(bench, service, headers, login_first, json_type):
    """One client repeats the term that matches everyone; 16 fresh connections log in meanwhile,
    landing on every event loop in turn."""
    a = bench.args
    port = service.port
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
    return {"p99_ms_worst": max(p99s), "p99_ms_median": median(p99s),
            "p50_ms_median": median([c["p50_us"] / 1000 for c in timed["connections"]])}
