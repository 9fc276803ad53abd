"""The command line of bench/run.py."""

import argparse
from pathlib import Path

from . import __doc__ as DESCRIPTION

# The parts of the run, and those that run when --only names none.
PARTS = ("rates", "instructions", "login1m", "idle", "bursts", "directory", "walks", "large")
DEFAULT_PARTS = tuple(p for p in PARTS if p != "large")


def parser():
    parser = argparse.ArgumentParser(description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-bench", help="the build directory (with -DDORNAVELT_BENCH=ON)")
    parser.add_argument("--out", default=None, help="where results.json, table.md and the callgrind dumps go")
    parser.add_argument(
        "--only", default=None, help=f"comma-separated, of {','.join(PARTS)} (large is left out by default)"
    )
    parser.add_argument("--rounds", type=int, default=5, help="wrk rounds; each runs every rate scenario once")
    parser.add_argument("--duration", type=int, default=5, help="seconds of each wrk run")
    parser.add_argument("--callgrind-requests", type=int, default=10000)
    parser.add_argument("--callgrind-warmup", type=int, default=1000)
    parser.add_argument("--callgrind-directory-requests", type=int, default=10, help="0 leaves the large directory out")
    parser.add_argument("--top", type=int, default=40, help="profile entries kept in the JSON")
    parser.add_argument("--top-shown", type=int, default=12, help="profile entries printed")
    parser.add_argument("--large-login-requests", type=int, default=200)
    parser.add_argument("--large-login-warmup", type=int, default=10)
    parser.add_argument("--latency-requests", type=int, default=2000)
    parser.add_argument("--idle", type=int, default=10000, help="idle connections held")
    parser.add_argument("--burst", type=int, default=19950, help="connections per burst")
    parser.add_argument("--bursts", type=int, default=6)
    parser.add_argument("--users", type=int, default=200000, help="entries of the large directory")
    parser.add_argument("--startups", type=int, default=3)
    parser.add_argument("--search-requests", type=int, default=100)
    parser.add_argument("--everyone-requests", type=int, default=20)
    parser.add_argument("--walk-sizes", default="200000", help="directories of the walks part, comma-separated")
    parser.add_argument("--walk-repeat", type=int, default=10, help="timed runs of each walk")
    parser.add_argument("--large-sizes", default="200000,1000000,4000000", help="directories of the large part")
    parser.add_argument("--huge", action="store_true", help="a directory of 12,000,000 users in walks and large too")
    parser.add_argument("--large-requests", type=int, default=20, help="timed requests of each large scenario")
    parser.add_argument("--large-duration", type=int, default=3, help="seconds of each 16-client run there")
    parser.add_argument(
        "--large-hard-wrk", action=argparse.BooleanOptionalAction, default=True, help="16 clients on each hard term"
    )
    return parser


def parse(argv=None):
    args = parser().parse_args(argv)
    if args.out is None:
        args.out = str(Path(args.build) / "bench-results")
    return args


def user_counts(text, huge):
    """The directories of --walk-sizes or --large-sizes, with 12,000,000 users for --huge."""
    sizes = [int(n) for n in text.split(",") if n]
    if huge:
        sizes.append(12_000_000)
    return sizes
