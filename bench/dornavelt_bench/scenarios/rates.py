"""Request rates under wrk beside nginx's banner, round by round, and where the server's CPU
goes (perf)."""

from .. import Failure, median
from ..directories import CHUNKED_TERM, TEN_MATCHES_TERM
from ..tools import perf_shares, raw_request, wrk

PIPELINE_DEPTH = 16


def run(bench):
    service, nginx = bench.fresh_servers("rates")
    result = measure(bench, service, nginx)
    service.stop()
    nginx.stop()
    return result


def measure(bench, service, nginx):
    a = bench.args
    login = bench.tools.lua_post("/login", bench.login_body(), [("Content-Type", "application/json")])
    token_headers = bench.references_headers(bench.user["token"])
    references = bench.tools.lua_post("/references", bench.references_body(TEN_MATCHES_TERM), token_headers)
    chunked = bench.tools.lua_post("/references", bench.references_body(CHUNKED_TERM), token_headers)
    pipeline = bench.tools.lua_pipeline(PIPELINE_DEPTH)

    bench.check(service.port, raw_request(service.port, "GET", "/"), body=b"dornavelt\n", what="banner")
    bench.check(nginx.port, raw_request(nginx.port, "GET", "/"), body=b"dornavelt\n", what="nginx banner")
    bench.check(
        service.port,
        raw_request(
            service.port, "POST", "/login", bench.login_body().encode(), [("Content-Type", "application/json")]
        ),
        what="login",
    )
    raw = raw_request(
        service.port, "POST", "/references", bench.references_body(TEN_MATCHES_TERM).encode(), token_headers
    )
    bench.check(service.port, raw, matches=bench.ten_matches, chunked=False, what="references")
    raw = raw_request(
        service.port, "POST", "/references", bench.references_body(CHUNKED_TERM).encode(), token_headers
    )
    chunked_size = bench.check(
        service.port, raw, matches=bench.chunked_matches, chunked=True, what="chunked references"
    )

    # In each round every scenario runs once, nginx's banner first, so that each ratio
    # compares figures taken under the same load of the machine.
    plan = [
        ("nginx banner", nginx, "/", None),
        ("banner", service, "/", None),
        ("pipelined banner", service, "/", pipeline),
        ("nginx pipelined banner", nginx, "/", pipeline),
        ("login", service, "/login", login),
        ("references", service, "/references", references),
        ("chunked references", service, "/references", chunked),
    ]
    runs = {name: [] for name, *_ in plan}
    for round_index in range(a.rounds):
        for name, server, path, script in plan:
            runs[name].append(wrk(server.port, path, a.duration, server.pids(), script))
        bench.log(
            f"round {round_index + 1}/{a.rounds}: "
            + ", ".join(f"{name} {runs[name][-1]['rps']:,.0f}" for name, *_ in plan)
        )

    def summary(name, peer):
        figures = runs[name]
        result = {
            "runs": figures,
            "rps_median": median([f["rps"] for f in figures]),
            "rps_min": min(f["rps"] for f in figures),
            "rps_max": max(f["rps"] for f in figures),
            "p99_ms_median": median([f["p99_ms"] for f in figures]),
            "cores_busy_median": median([f["cores_busy"] for f in figures]),
            "cpu_us_per_request_median": median([f["cpu_us_per_request"] for f in figures]),
            "client_cpu_us_per_request_median": median([f["client_cpu_us_per_request"] for f in figures]),
            "errors": sum(f["errors"] for f in figures),
        }
        if peer:
            ratios = [f["rps"] / p["rps"] for f, p in zip(figures, runs[peer])]
            result.update(
                peer=peer,
                ratio_median=median(ratios),
                ratio_min=min(ratios),
                ratio_max=max(ratios),
                p99_above_peer=sum(f["p99_ms"] > p["p99_ms"] for f, p in zip(figures, runs[peer])),
            )
        return result

    summaries = {
        "wrk": f"-t2 -c64 -d{a.duration}s, {a.rounds} rounds",
        "pipeline_depth": PIPELINE_DEPTH,
        "references_term": TEN_MATCHES_TERM,
        "references_matches": bench.ten_matches,
        "chunked_term": CHUNKED_TERM,
        "chunked_matches": bench.chunked_matches,
        "chunked_reply_bytes": chunked_size,
        "nginx banner": summary("nginx banner", None),
        "nginx pipelined banner": summary("nginx pipelined banner", None),
        "banner": summary("banner", "nginx banner"),
        "pipelined banner": summary("pipelined banner", "nginx pipelined banner"),
        "login": summary("login", "nginx banner"),
        "references": summary("references", "nginx banner"),
        "chunked references": summary("chunked references", "nginx banner"),
    }
    for name, *_ in plan:
        if summaries[name]["errors"]:
            raise Failure(f"{name}: {summaries[name]['errors']} failed requests under wrk")

    # With the cores busy, the rate goes as 1 / (server + wrk CPU per request). Were the
    # service to spend no time at all in user space, keeping its kernel's work, its ratio
    # to nginx's banner would be at most this, round by round.
    peer = cpu_split(bench, nginx, "/", None, a.duration)
    split = {"nginx banner": peer}
    for name, path, script in (("banner", "/", None), ("login", "/login", login)):
        ours = cpu_split(bench, service, path, script, a.duration)
        if ours is None or peer is None:
            continue
        bounds = [
            (p["cpu_us_per_request"] + p["client_cpu_us_per_request"])
            / (f["cpu_us_per_request"] * ours["kernel_share"] + f["client_cpu_us_per_request"])
            for f, p in zip(runs[name], runs["nginx banner"])
        ]
        ours["bound"] = {"median": median(bounds), "min": min(bounds), "max": max(bounds)}
        split[name] = ours
        bench.log(
            f"{name}: {100 * ours['kernel_share']:.0f} % of the CPU in the kernel (nginx's banner "
            f"{100 * peer['kernel_share']:.0f} %); ratio at most {ours['bound']['median']:.2f}×"
        )
    if len(split) == 1:
        bench.log("perf could not sample here: no CPU split")
    else:
        summaries["cpu split"] = split
    return summaries


def cpu_split(bench, server, path, script, seconds):
    """The shares of the server's CPU time in the kernel and in user space during one more wrk
    run of a scenario. None where perf cannot record."""
    data = bench.work / f"perf-{server.pid}.data"

    def load():
        wrk(server.port, path, seconds, server.pids(), script)

    return perf_shares(bench.started, data, server.pids(), load)
