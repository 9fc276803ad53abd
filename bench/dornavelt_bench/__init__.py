"""The service's benchmark (`make bench`): request rates beside nginx, instructions per request
under callgrind, idle connections, connection bursts, a 1 MiB login body and a directory of
200,000 users. Prints a table and writes it, with every raw figure, as JSON into --out.

Everything it starts it stops again, by PID; every load is bounded in count and time. See the
README's "Benchmarks" section for what each figure means.
"""

import statistics
from pathlib import Path

# The checkout: bench/dornavelt_bench/ is two levels below it.
ROOT = Path(__file__).resolve().parent.parent.parent


class Failure(Exception):
    """A scenario could not be measured as it should; the run stops with this message."""


def median(values):
    return statistics.median(values) if values else None
