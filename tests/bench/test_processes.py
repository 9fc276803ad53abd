"""What the run reads in /proc: a process's stat line, its status and its limits."""

import os
import unittest

from dornavelt_bench import Failure
from dornavelt_bench.processes import (
    CLOCK_TICKS,
    parse_open_file_limit,
    parse_rss_kib,
    parse_stat,
    proc_stat,
    start_time,
)

# A stat line whose name holds spaces and parentheses, as a thread may name itself: minflt
# 1234, majflt 5, utime 300, stime 200, start time 987654.
STAT = (
    "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 1234 77 5 0 300 200 9 9 20 0 3 0 987654 "
    "10653696 1566 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 2 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
)

STATUS = """\
Name:\tdornavelt
Umask:\t0022
State:\tS (sleeping)
VmPeak:\t  154944 kB
VmHWM:\t    9216 kB
VmRSS:\t    8704 kB
RssAnon:\t    2048 kB
Threads:\t3
"""

LIMITS = """\
Limit                     Soft Limit           Hard Limit           Units     
Max cpu time              unlimited            unlimited            seconds   
Max processes             96346                96346                processes 
Max open files            20000                524288               files     
Max locked memory         8388608              8388608              bytes     
"""


class ProcTest(unittest.TestCase):
    def test_stat_fields_counted_from_the_last_parenthesis(self):
        stat = parse_stat(STAT)
        self.assertEqual(stat, (1234, 5, 500, 987654))

    def test_status_and_limits(self):
        self.assertEqual(parse_rss_kib(STATUS), 8704)
        self.assertEqual(parse_open_file_limit(LIMITS), 20000)

    def test_a_process_without_resident_size_is_a_failure(self):
        # A zombie's status has no VmRSS line.
        with self.assertRaisesRegex(Failure, "VmRSS"):
            parse_rss_kib("Name:\tdornavelt\nState:\tZ (zombie)\nThreads:\t1\n")

    def test_this_process_and_one_that_cannot_exist(self):
        minflt, _, cpu = proc_stat(os.getpid())
        times = os.times()
        self.assertGreater(minflt, 0)
        # The same CPU time in clock ticks, which may have grown by one in between.
        self.assertAlmostEqual(cpu, times.user + times.system, delta=2 / CLOCK_TICKS)
        self.assertGreater(start_time(os.getpid()), 0)
        with open("/proc/sys/kernel/pid_max") as f:
            self.assertIsNone(start_time(int(f.read()) + 1))


if __name__ == "__main__":
    unittest.main()
