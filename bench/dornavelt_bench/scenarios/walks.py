"""The directory's walks in-process (directory_bench), beside their floors: on every usable CPU
and on one."""

import os
import shutil

from ..directories import EVERYONE_TERM, HARD_TERMS, NONE_TERM, PLAIN_TERM
from ..options import user_counts
from ..tools import directory_bench


def run(bench):
    """Each walk on all the CPUs and on one (taskset), the floors of both in the same runs."""
    results = {}
    one_cpu = sorted(os.sched_getaffinity(0))[:1]
    for users in user_counts(bench.args.walk_sizes, bench.args.huge):
        every, one_percent = walks(bench, users)
        one = None
        if shutil.which("taskset") and len(os.sched_getaffinity(0)) > 1:
            one, _ = walks(bench, users, ["taskset", "-c", str(one_cpu[0])])
        results[str(users)] = {"all": every, "one": one, "one_percent_term": one_percent}
        d = every["directory"]
        bench.log(
            f"walks on {users:,} users: {d['held_bytes'] / users:.1f} B per user held, login of the last "
            f"{every['walks']['login_last']['median_ms']:.2f} ms, `^zzzz` {every['walks'][PLAIN_TERM]['median_ms']:.2f} ms"
        )
    return results


def walks(bench, users, wrapper=()):
    path, one_percent, _, last_name, last_password = bench.generated(users)
    argv = [*wrapper, str(bench.build / "bench" / "directory_bench"), "--users-file", str(path)]
    argv += ["--login-name", last_name, "--login-password", last_password, "--repeat", str(bench.args.walk_repeat)]
    for term in (PLAIN_TERM, one_percent, NONE_TERM, EVERYONE_TERM):
        argv += ["--term", term]
    for term in HARD_TERMS:
        argv += ["--hard-term", term]
    return directory_bench(argv), one_percent
