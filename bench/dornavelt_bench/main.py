"""bench/run.py: the options, the run, and its exit status."""

import signal
import sys

from . import Failure, options
from .bench import Bench


def main(argv=None):
    args = options.parse(argv)

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    try:
        Bench(args).run()
    except Failure as failure:
        print(f"bench: {failure}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        return 130
    return 0
