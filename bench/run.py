#!/usr/bin/env python3
"""The service's benchmark (`make bench`, README "Benchmarks"); `--help` lists its options.
The code is the package beside this file, dornavelt_bench, which Python finds there."""

import sys

from dornavelt_bench.main import main

if __name__ == "__main__":
    sys.exit(main())
