"""The directory's walks in-process (directory_bench), beside their floors: on every usable CPU
and on one; with --base, the earlier build's beside them in the same run."""

import os
import shutil

from ..directories import EVERYONE_TERM, HARD_TERMS, LITERAL_TERMS, NONE_TERM, PLAIN_TERM, kinds
from ..options import user_counts
from ..tools import directory_bench


def run(bench):
    """Each walk on all the CPUs and on one (taskset), the floors of both in the same runs, for
    every kind of directory and every build."""
    results = {}
    one_cpu = sorted(os.sched_getaffinity(0))[:1]
    for kind in kinds(bench.args.kinds):
        for users in user_counts(bench.args.walk_sizes, bench.args.huge):
            entry = {"kind": kind}
            for side, build in bench.builds():
                every, one_percent = walks(bench, users, kind, build)
                one = None
                if shutil.which("taskset") and len(os.sched_getaffinity(0)) > 1:
                    one, _ = walks(bench, users, kind, build, ["taskset", "-c", str(one_cpu[0])])
                entry[side] = {"all": every, "one": one}
                entry["one_percent_term"] = one_percent
                d = every["directory"]
                bench.log(
                    f"walks on {users:,} users ({kind}, {side}): {d['held_bytes'] / users:.1f} B per user held, login "
                    f"of the last {every['walks']['login_last']['median_ms']:.2f} ms, `{PLAIN_TERM}` "
                    f"{every['walks'][PLAIN_TERM]['median_ms']:.2f} ms"
                )
            # The results of a run without --base read as they always did.
            entry.update(entry["after"])
            results[str(users) if kind == "ascii" else f"{users} {kind}"] = entry
    return results


def walks(bench, users, kind, build, wrapper=()):
    path, one_percent, _, last_name, last_password = bench.generated(users, kind)
    argv = [*wrapper, str(build / "bench" / "directory_bench"), "--users-file", str(path)]
    argv += ["--login-name", last_name, "--login-password", last_password, "--repeat", str(bench.args.walk_repeat)]
    for term in (PLAIN_TERM, one_percent, NONE_TERM, *LITERAL_TERMS, EVERYONE_TERM):
        argv += ["--term", term]
    for term in HARD_TERMS:
        argv += ["--hard-term", term]
    return directory_bench(argv), one_percent
