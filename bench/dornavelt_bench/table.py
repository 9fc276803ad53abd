"""What a run prints and writes: the Markdown table of its figures, where each route's
instructions go, and the JSON of every raw figure."""

import json

from .directories import PLAIN_TERM


def render_table(r):
    rows = []

    def row(figure, ours="", theirs="", ratio=""):
        rows.append(f"| {figure} | {ours} | {theirs} | {ratio} |")

    def rate(s):
        return (
            f"{s['rps_median']:,.0f} (p99 {s['p99_ms_median']:.2f} ms; {s['cpu_us_per_request_median']:.1f} µs CPU/req, "
            f"{s['cores_busy_median']:.1f} cores; wrk {s['client_cpu_us_per_request_median']:.1f} µs/req)"
        )

    def ratio(s):
        return f"{s['ratio_median']:.2f}× ({s['ratio_min']:.2f}–{s['ratio_max']:.2f})"

    if "rates" in r:
        q = r["rates"]
        n = len(q["banner"]["runs"])
        row(
            f"banner req/s, median of {n}",
            rate(q["banner"]),
            rate(q["nginx banner"]),
            ratio(q["banner"]) + f"; p99 above nginx's in {q['banner']['p99_above_peer']} of {n}",
        )
        split = q.get("cpu split", {})

        def shares(s):
            return f"kernel {100 * s['kernel_share']:.0f} %, user space {100 * s['user_share']:.0f} %"

        def where(name, peer):
            if name in split:
                bound = split[name]["bound"]
                row(
                    f"{name}: where the server's CPU goes (perf, cpu-clock samples)",
                    shares(split[name]),
                    peer,
                    f"at most {bound['median']:.2f}× ({bound['min']:.2f}–{bound['max']:.2f}) with no user-space time",
                )

        where("banner", shares(split["nginx banner"]) if "nginx banner" in split else "")
        row(
            f"pipelined banner ({q['pipeline_depth']} deep) req/s",
            rate(q["pipelined banner"]),
            rate(q["nginx pipelined banner"]),
            ratio(q["pipelined banner"]),
        )
        row("login req/s", rate(q["login"]), "", ratio(q["login"]) + " of nginx's banner")
        where("login", "")
        row(
            f"references `{q['references_term']}` ({q['references_matches']} matches) req/s",
            rate(q["references"]),
            "",
            ratio(q["references"]) + " of nginx's banner",
        )
        row(
            f"references `{q['chunked_term']}` ({q['chunked_matches']} matches, {q['chunked_reply_bytes']:,} B chunked) req/s",
            rate(q["chunked references"]),
            "",
            ratio(q["chunked references"]) + " of nginx's banner",
        )
    if "instructions" in r:
        i = r["instructions"]
        for name in ("banner", "login", "references"):
            if name in i:
                theirs = f"{i['nginx banner']['per_request']:,}" if name == "banner" and "nginx banner" in i else ""
                row(
                    f"instructions per request, {name} (callgrind, {i[name]['connections']} connections, "
                    f"{i[name]['requests']:,} requests)",
                    f"{i[name]['per_request']:,}",
                    theirs,
                )
        if "directory search" in i:
            d = i["directory search"]
            row(
                f"instructions per request, references `{d['term']}` on {d['users']:,} users (1 connection, "
                f"{d['requests']} requests)",
                f"{d['per_request']:,}",
            )
    if "idle" in r:
        d, x = r["idle"]["dornavelt"], r["idle"]["nginx"]
        for label in ("GET /", "7 KiB", "15 KiB"):
            what = "after GET /" if label == "GET /" else f"after a {label} request"
            row(
                f"RSS per idle connection ({d['connections']:,} held), {what}",
                f"{d['rss_per_connection_kib'][label]:.2f} KiB",
                f"{x['rss_per_connection_kib'][label]:.2f} KiB",
            )
        row(
            "RSS before them → after they closed",
            f"{d['rss_before_kib'] / 1024:.1f} → {d['rss_after_close_kib'] / 1024:.1f} MiB",
            f"{x['rss_before_kib'] / 1024:.1f} → {x['rss_after_close_kib'] / 1024:.1f} MiB",
        )

        def latency(s):
            h, n = s["latency_held"], s["latency_none_held"]
            return f"{h['p50_us']:.0f} / {h['p99_us']:.0f} µs (none held: {n['p50_us']:.0f} / {n['p99_us']:.0f})"

        row("fresh GET / while they are held, p50 / p99", latency(d), latency(x))
    if "bursts" in r:
        d, x = r["bursts"]["dornavelt"], r["bursts"]["nginx"]

        def series(s):
            after = [kib / 1024 for kib in s["rss_after_kib"]]
            return (
                f"{s['rss_before_kib'] / 1024:.0f} → "
                + ", ".join(f"{v:.0f}" for v in after)
                + f" MiB (last/first {after[-1] / after[0]:.2f})"
            )

        row(
            f"RSS after each of {len(d['rss_after_kib'])} bursts of {d['connections']:,} connections, all closed",
            series(d),
            series(x),
        )
    if "large_login" in r:
        g = r["large_login"]
        text = "; ".join(
            f"loop {c['loop']}: {c['p50_ms']:.2f} ms, {c['faults_per_request']:.0f} faults/req"
            for c in g["connections"]
        )
        row("`POST /login` with a 1 MiB body, p50 per event loop", text)
    if "directory" in r:
        d = r["directory"]
        row(
            f"{d['users']:,}-user directory ({d['file_bytes'] / 1e6:.1f} MB): start-up to listening, median of {len(d['startups'])}",
            f"{d['startup_ms_median']:.0f} ms, {d['startup_faults_median']:,.0f} page faults "
            f"(69 users: {d['startup_small_ms']:.0f} ms)",
        )
        c1, c16 = d["one_percent_c1"], d["one_percent_c16"]
        row(
            f"same: search `{d['term_one_percent']}` (1 %), 1 client",
            f"p50 {c1['p50_ms']:.1f} ms, {c1['rps']:,.0f} req/s",
        )
        row(
            "same: 16 clients (wrk -t2 -c16)",
            f"{c16['rps']:,.0f} req/s, p99 {c16['p99_ms']:.0f} ms; cores busy per thread: "
            + " + ".join(f"{c:.2f}" for c in c16["thread_cores"]),
        )
        e = d["everyone"]
        row(
            f"same: a term matching everyone ({d['everyone_reply_bytes'] / 1e6:.1f} MB reply)",
            f"p50 {e['p50_ms']:.0f} ms, {e['faults_per_request']:,.0f} page faults/req",
        )
    if "walks" in r:
        for key, w in r["walks"].items():
            users = key.split()[0]
            d, every, one = w["all"]["directory"], w["all"]["walks"], (w["one"] or {}).get("walks", {})
            fn, ft, fl = d["floor_names"], d["floor_tokens"], d.get("floor_login", d["floor_names"])
            threads = d["walk_threads"]
            row(
                f"{int(users):,} users in-process: memory held per user",
                f"{d['held_bytes'] / int(users):.1f} B (names, stored forms, tokens, offsets); load {d['load_ms']:.0f} ms",
            )

            def walk(label, key, floor):
                a, o = every[key], one.get(key)
                ones = f"1 thread {o['median_ms']:.2f} ms ({o['median_ms'] / max(floor['one_thread_ms'], 1e-6):.1f}× its floor)" if o else ""
                row(
                    f"{int(users):,} users: {label}, median of {r['settings']['walk_repeat']}",
                    f"{threads} threads {a['median_ms']:.2f} ms ({a['median_ms'] / max(floor['all_threads_ms'], 1e-6):.1f}× its floor); {ones}",
                    f"floor, one pass over {floor['bytes'] / 1e6:.1f} MB: {floor['one_thread_ms']:.2f} ms on 1 thread, "
                    f"{floor['all_threads_ms']:.2f} ms on {threads}",
                )

            walk("login of the last user (the names' hashes)", "login_last", fl)
            walk("a token nobody holds", "token_nobody", ft)
            plain = every[PLAIN_TERM]
            for term, line in every.items():
                if line.get("kind") not in ("search", "hard"):
                    continue
                walk(f"search `{term}` ({line['matches']:,} matches)", term, fn)
            for term, line in every.items():
                if line.get("kind") != "hard":
                    continue
                row(
                    f"{int(users):,} users: hard `{term}` against `{PLAIN_TERM}`",
                    f"{line['median_ms'] / max(plain['median_ms'], 1e-6):.1f}× (compile {line['compile_ms']:.1f} ms, "
                    f"{line['program']:,} instructions, budget {line['budget'] / (1 << 20):.0f} MiB, shortest match {line['shortest']} B)",
                    f"peak heap: compile {line['compile_peak_bytes'] / (1 << 20):.1f} MiB, walk {line['walk_peak_bytes'] / (1 << 20):.1f} MiB",
                )
    if "large" in r:
        for key, g in r["large"].items():
            users = g.get("users", int(key.split()[0]))
            kind = "" if g.get("kind", "ascii") == "ascii" else f" ({g['kind']})"
            row(
                f"{int(users):,} users{kind} over HTTP: start-up, RSS",
                f"{g['startup_ms']:.0f} ms, {g['rss_kib'] / 1024:.0f} MiB",
            )
            for name, f in g["scenarios"].items():
                c16 = f.get("c16")
                loaded = (
                    f"; 16 clients {c16['rps']:,.1f} req/s on {c16['cores_busy']:.1f} cores, "
                    f"{c16['cpu_us_per_request'] / 1000:.2f} ms CPU/req"
                    if c16
                    else ""
                )
                # The CPU of the one-client run is counted in clock ticks: the 16 clients' is finer.
                one = "" if c16 else f", {f['cpu_ms_per_request']:.2f} ms CPU/req"
                row(f"{int(users):,} users{kind}: {name}", f"p50 {f['p50_ms']:.2f} ms{one}{loaded}")
            b = g["login_beside_everyone"]
            row(
                f"{int(users):,} users{kind}: a fresh login (16 connections) while another client repeats `.`",
                f"p99 worst {b['p99_ms_worst']:.1f} ms, median {b['p99_ms_median']:.1f} ms; p50 {b['p50_ms_median']:.2f} ms",
            )
    m = r["machine"]
    head = [
        f"Machine: {m['cpu']}, {m['cores']} cores, {m['memory_gib']} GiB, Linux {m['kernel']}, Debian {m['debian']}; "
        f"{m['nginx']}; {m['wrk']}; commit {m['commit']}; {m['date']}; load average "
        f"{m['load_average_start'][0]:.2f} at the start, {m['load_average_end'][0]:.2f} at the end; {r['seconds']:.0f} s.",
        "",
        "| figure | dornavelt | nginx | ratio |",
        "|---|---|---|---|",
    ]
    return "\n".join(head + rows) + "\n" + render_beside_base(r)


def render_beside_base(r):
    """With --base: the walks and the large part's requests of this build beside the earlier
    one's, each with its multiple of the floor of the same run (one pass with memchr over the
    names' offsets and bytes, on as many threads as the walk)."""
    rows = []

    def row(figure, after, before, ratio):
        rows.append(f"| {figure} | {after} | {before} | {ratio} |")

    def times(before, after):
        return f"{before / max(after, 1e-6):.2f}×"

    for key, w in r.get("walks", {}).items():
        if "before" not in w:
            continue
        label = f"{int(key.split()[0]):,} users ({w['kind']}) in-process"
        for side_one in ("all", "one"):
            a, b = w["after"][side_one], w["before"][side_one]
            if not a or not b:
                continue
            floor = a["directory"]["floor_names"]
            floor_ms = floor["all_threads_ms"] if side_one == "all" else floor["one_thread_ms"]
            threads = f"{a['directory']['walk_threads']} threads" if side_one == "all" else "1 thread"
            row(f"{label}, {threads}: floor (memchr over {floor['bytes'] / 1e6:.1f} MB)", f"{floor_ms:.2f} ms", "", "")
            for term, line in a["walks"].items():
                if line.get("kind") not in ("search", "hard") or term not in b["walks"]:
                    continue
                old = b["walks"][term]
                peak = (
                    f"; compile {line['compile_ms']:.1f} ms, peak {line['walk_peak_bytes'] / (1 << 20):.1f} MiB"
                    if side_one == "all" else ""
                )
                old_peak = (
                    f"; compile {old['compile_ms']:.1f} ms, peak {old['walk_peak_bytes'] / (1 << 20):.1f} MiB"
                    if side_one == "all" else ""
                )
                row(
                    f"{label}, {threads}: `{term}` ({line['matches']:,} matches)",
                    f"{line['median_ms']:.2f} ms ({line['median_ms'] / max(floor_ms, 1e-6):.1f}× floor){peak}",
                    f"{old['median_ms']:.2f} ms ({old['median_ms'] / max(floor_ms, 1e-6):.1f}×){old_peak}",
                    times(old["median_ms"], line["median_ms"]),
                )
    for key, g in r.get("large", {}).items():
        if "before" not in g:
            continue
        a, b = g["after"], g["before"]
        label = f"{g['users']:,} users ({g['kind']}) over HTTP"
        floor = g["floor_names"]
        row(
            f"{label}: floor (memchr over {floor['bytes'] / 1e6:.1f} MB, {g['threads']} threads / 1)",
            f"{floor['all_threads_ms']:.2f} / {floor['one_thread_ms']:.2f} ms",
            "",
            "",
        )
        row(f"{label}: start-up, RSS", f"{a['startup_ms']:.0f} ms, {a['rss_kib'] / 1024:.0f} MiB",
            f"{b['startup_ms']:.0f} ms, {b['rss_kib'] / 1024:.0f} MiB", "")
        row(f"{label}: the first search of a fresh service, `\\pL{{50}}`", f"{a['cold_compile_ms']:.1f} ms",
            f"{b['cold_compile_ms']:.1f} ms", times(b["cold_compile_ms"], a["cold_compile_ms"]))
        for name, f in a["scenarios"].items():
            old = b["scenarios"].get(name)
            if old is None:
                continue

            def text(x, floor_ms=floor["all_threads_ms"]):
                c16 = x.get("c16")
                loaded = f"; 16 clients {c16['rps']:,.1f} req/s" if c16 else ""
                return (f"p50 {x['p50_ms']:.2f} ms ({x['p50_ms'] / max(floor_ms, 1e-6):.1f}× floor), "
                        f"{x['cpu_ms_per_request']:.2f} ms CPU/req{loaded}")

            row(f"{label}: {name}", text(f), text(old), times(old["p50_ms"], f["p50_ms"]))
        la, lb = a["login_beside_everyone"], b["login_beside_everyone"]
        row(
            f"{label}: a fresh login's p99 (worst of 16 connections) while another client repeats `.`",
            f"{la['p99_ms_worst']:.1f} ms (median {la['p99_ms_median']:.1f})",
            f"{lb['p99_ms_worst']:.1f} ms (median {lb['p99_ms_median']:.1f})",
            times(lb["p99_ms_worst"], la["p99_ms_worst"]),
        )
    if not rows:
        return ""
    head = ["", "This build beside --base, in the same run (before/after: how many times faster):", "",
            "| figure | after | before | before/after |", "|---|---|---|---|"]
    return "\n".join(head + rows) + "\n"


def render_profiles(instructions, shown):
    lines = []
    for name in ("banner", "login", "references", "directory search", "nginx banner"):
        if name not in instructions:
            continue
        p = instructions[name]
        lines.append(f"\nWhere {name}'s {p['per_request']:,} instructions per request go (self, top {shown}):")
        for e in p["self"][:shown]:
            lines.append(f"  {e['percent']:5.1f} %  {e['per_request']:>7,}  {e['function']}  [{e['object']}]")
        lines.append("  by object: " + ", ".join(f"{o['object']} {o['percent']} %" for o in p["objects"]))
        if name in ("references", "directory search"):
            # From the route's handler down; the frames above it only dispatch.
            below = p["inclusive"]
            for i, e in enumerate(below):
                if e["function"].startswith("handlers::"):
                    below = [e for e in below[i:] if not e["function"].startswith("std::_Function_handler")]
                    break
            lines.append(f"Inclusive, from the handler down, top {shown}:")
            for e in below[:shown]:
                lines.append(f"  {e['percent']:5.1f} %  {e['per_request']:>7,}  {e['function']}  [{e['object']}]")
    return "\n".join(lines)


def write(results, out, top_shown):
    """results.json and table.md into `out`; the table and the profiles on standard output."""
    table = render_table(results)
    (out / "results.json").write_text(json.dumps(results, indent=2) + "\n")
    (out / "table.md").write_text(table)
    print()
    print(table)
    if "instructions" in results:
        print(render_profiles(results["instructions"], top_shown))
    print(f"written: {out / 'results.json'}, {out / 'table.md'}, callgrind dumps in {out / 'callgrind'}")
