"""The command line of bench/run.py."""

import argparse
from pathlib import Path

from . import __doc__ as DESCRIPTION
from .directories import KINDS, kinds

# The parts of the run, and those that run when --only names none (the large directories over
# HTTP take minutes: only when asked for).
PARTS = ("rates", "instructions", "login1m", "idle", "bursts", "directory", "walks", "large")
DEFAULT_PARTS = tuple(p for p in PARTS if p != "large")

# Each option is checked as it is read, so that a typing error ends the run (argparse's error,
# exit status 2) before anything starts, not minutes into it. The checkers of lists give back
# the text itself: the settings in the JSON stay as they were typed.


def parts(text):
    """--only: a comma-separated list of the parts."""
    names = text.split(",")
    if "" in names:
        raise argparse.ArgumentTypeError(f"'{text}' is not a comma-separated list of parts")
    unknown = [name for name in names if name not in PARTS]
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown part {', '.join(unknown)}: the parts are {', '.join(PARTS)}")
    return text


def wanted_parts(only):
    """The parts a run measures: those of --only, or the default ones."""
    return set(only.split(",")) if only is not None else set(DEFAULT_PARTS)


def user_counts(text, huge=False):
    """The numbers of users of --walk-sizes or --large-sizes, and 12,000,000 with --huge."""
    items = text.split(",")
    if not all(item.isascii() and item.isdigit() and int(item) > 0 for item in items):
        raise argparse.ArgumentTypeError(f"'{text}' is not a comma-separated list of numbers of users, each 1 or more")
    return [int(item) for item in items] + ([12_000_000] if huge else [])


def user_count_list(text):
    user_counts(text)
    return text


def kind_list(text):
    """--kinds: the kinds of generated directory, kept as typed."""
    try:
        kinds(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


def whole(minimum):
    """A whole number of at least `minimum`."""

    def check(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{text}' is not a whole number") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be {minimum} or more, not {value}")
        return value

    return check


count, count_or_zero = whole(1), whole(0)


def parser():
    parser = argparse.ArgumentParser(description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-bench", help="the build directory (with -DDORNAVELT_BENCH=ON)")
    parser.add_argument("--out", default=None, help="where results.json, table.md and the callgrind dumps go")
    parser.add_argument(
        "--only", type=parts, default=None, help=f"comma-separated, of {','.join(PARTS)} (large is left out by default)"
    )
    parser.add_argument("--rounds", type=count, default=5, help="wrk rounds; each runs every rate scenario once")
    parser.add_argument("--duration", type=count, default=5, help="seconds of each wrk run")
    # The references get half of them: one at least.
    parser.add_argument("--callgrind-requests", type=whole(2), default=10000)
    parser.add_argument("--callgrind-warmup", type=count_or_zero, default=1000)
    parser.add_argument(
        "--callgrind-directory-requests", type=count_or_zero, default=10, help="0 leaves the large directory out"
    )
    parser.add_argument("--top", type=count, default=40, help="profile entries kept in the JSON")
    parser.add_argument("--top-shown", type=count, default=12, help="profile entries printed")
    parser.add_argument("--large-login-requests", type=count, default=200)
    parser.add_argument("--large-login-warmup", type=count_or_zero, default=10)
    parser.add_argument("--latency-requests", type=count, default=2000)
    parser.add_argument("--idle", type=count, default=10000, help="idle connections held")
    parser.add_argument("--burst", type=count, default=19950, help="connections per burst")
    parser.add_argument("--bursts", type=count, default=6)
    parser.add_argument("--users", type=count, default=200000, help="entries of the large directory")
    parser.add_argument("--startups", type=count, default=3)
    parser.add_argument("--search-requests", type=count, default=100)
    parser.add_argument("--everyone-requests", type=count, default=20)
    parser.add_argument(
        "--walk-sizes", type=user_count_list, default="200000", help="directories of the walks part, comma-separated"
    )
    parser.add_argument("--walk-repeat", type=count, default=10, help="timed runs of each walk")
    parser.add_argument(
        "--large-sizes", type=user_count_list, default="200000,1000000,4000000", help="directories of the large part"
    )
    parser.add_argument("--huge", action="store_true", help="a directory of 12,000,000 users in walks and large too")
    parser.add_argument(
        "--kinds",
        type=kind_list,
        default="ascii",
        help=f"the generated directories of walks and large, comma-separated, of {','.join(KINDS)}: short names "
        "all ASCII or 5 %% not, and the same with names of 51 bytes",
    )
    parser.add_argument(
        "--base",
        default=None,
        help="the bench build of an earlier commit: walks and large measure it too, beside this one, in the same run",
    )
    parser.add_argument(
        "--epoll",
        action="store_true",
        help="the service with io_uring refused as a seccomp filter refuses it (tools/without_uring): on epoll",
    )
    parser.add_argument("--large-requests", type=count, default=20, help="timed requests of each large scenario")
    parser.add_argument("--large-duration", type=count, default=3, help="seconds of each 16-client run there")
    parser.add_argument(
        "--large-hard-wrk", action=argparse.BooleanOptionalAction, default=True, help="16 clients on each hard term"
    )
    return parser


def parse(argv=None):
    args = parser().parse_args(argv)
    if args.out is None:
        args.out = str(Path(args.build) / "bench-results")
    return args

