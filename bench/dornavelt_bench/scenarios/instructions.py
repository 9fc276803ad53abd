"""Instructions per request under callgrind: the banner, the login and a search of the small
directory, nginx's banner, and a search of the large generated directory."""

import subprocess

from ..callgrind import measure_instructions
from ..directories import SMALL_DIRECTORY, TEN_MATCHES_TERM
from ..servers import Dornavelt, Nginx
from ..tools import raw_request


def run(bench):
    a = bench.args
    out_dir = bench.out / "callgrind"
    out_dir.mkdir(exist_ok=True)
    for old in out_dir.iterdir():
        old.unlink()
    valgrind = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_dir}/%p.out"]
    # Under valgrind the rings do not serve the connections handed to another loop, nor does a
    # signal end the process: the service is counted on its epoll transport, always.
    service_valgrind = ([] if Dornavelt.confine else [str(bench.without_uring)]) + valgrind
    results = {"warmup": a.callgrind_warmup}

    def count(server, name, raw, warmup, requests, connections=16):
        file = bench.tools.file(raw)
        return measure_instructions(server, bench.tools, out_dir, name, file, warmup, requests, a.top, connections)

    service = Dornavelt(
        bench.started, bench.binary, SMALL_DIRECTORY, bench.work / "callgrind-dornavelt.log", service_valgrind, 120
    )
    try:
        port = service.port
        token_headers = bench.references_headers(bench.user["token"])
        scenarios = [
            ("banner", raw_request(port, "GET", "/"), a.callgrind_requests),
            (
                "login",
                raw_request(
                    port, "POST", "/login", bench.login_body().encode(), [("Content-Type", "application/json")]
                ),
                a.callgrind_requests,
            ),
            (
                "references",
                raw_request(
                    port, "POST", "/references", bench.references_body(TEN_MATCHES_TERM).encode(), token_headers
                ),
                a.callgrind_requests // 2,
            ),
        ]
        for name, raw, requests in scenarios:
            results[name] = count(service, name, raw, a.callgrind_warmup, requests)
            bench.log(f"callgrind {name}: {results[name]['per_request']:,} instructions per request")
    finally:
        service.stop()
    nginx = Nginx(bench.started, bench.work, single_process=True, wrapper=valgrind, timeout=120)
    try:
        raw = raw_request(nginx.port, "GET", "/")
        results["nginx banner"] = count(nginx, "nginx-banner", raw, a.callgrind_warmup, a.callgrind_requests)
        bench.log(f"callgrind nginx banner: {results['nginx banner']['per_request']:,} instructions per request")
    finally:
        nginx.stop()
    if a.callgrind_directory_requests:
        # The walk over a large directory, on one connection. Loading it is not counted, so
        # it runs uninstrumented, which is several times faster under valgrind.
        path, term, token, *_ = bench.generated(a.users)
        service = Dornavelt(
            bench.started,
            bench.binary,
            path,
            bench.work / "callgrind-directory.log",
            service_valgrind + ["--instr-atstart=no"],
            300,
        )
        try:
            subprocess.run(
                ["callgrind_control", "--instr=on", str(service.pid)], check=True, capture_output=True, timeout=60
            )
            raw = raw_request(
                service.port,
                "POST",
                "/references",
                bench.references_body(term).encode(),
                bench.references_headers(token),
            )
            results["directory search"] = count(
                service, "directory-search", raw, 2, a.callgrind_directory_requests, connections=1
            )
            results["directory search"].update(term=term, users=a.users)
            bench.log(
                f"callgrind 1 % search of {a.users:,}: {results['directory search']['per_request']:,} instructions per request"
            )
        finally:
            service.stop()
    for leftover in out_dir.glob("*.out*"):
        leftover.unlink()  # the counts of start-up and shutdown, outside every scenario
    return results
