#!/usr/bin/env python3
"""The service's benchmark (`make bench`, README "Benchmarks"); `--help` lists its options.
The code is the package beside this file, dornavelt_bench."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from dornavelt_bench.main import main  # noqa: E402 (the package is found through the line above)

if __name__ == "__main__":
    sys.exit(main())
