"""The parts of a run, a module each: `run(bench)` measures the part and gives its results."""
