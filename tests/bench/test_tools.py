"""What the tools print, parsed: wrk, perf report, load_client and directory_bench, on text
they printed; and the requests the run writes for them."""

import os
import re
import unittest

from dornavelt_bench import Failure
from dornavelt_bench.tools import (
    Lines,
    is_system_call,
    json_lines,
    padded_get,
    parse_directory_bench,
    parse_duration_ms,
    parse_perf_report,
    parse_wrk,
)

WRK_LATENCY = """\
Running 1s test @ http://127.0.0.1:43389/
  1 threads and 2 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency    52.24us   88.25us   3.16ms   98.55%
    Req/Sec    39.65k     5.76k   50.64k    72.73%
  Latency Distribution
     50%   44.00us
     75%   47.00us
     90%   66.00us
     99%  189.00us
  43209 requests in 1.10s, 5.23MB read
Requests/sec:  39273.30
Transfer/sec:      4.76MB
"""

WRK_REFUSED = """\
Running 1s test @ http://127.0.0.1:49341/login
  1 threads and 2 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency    81.62us  336.48us   6.46ms   98.05%
    Req/Sec    42.23k     6.39k   47.94k    72.73%
  Latency Distribution
     50%   38.00us
     75%   41.00us
     90%   61.00us
     99%    1.48ms
  46069 requests in 1.10s, 8.26MB read
  Non-2xx or 3xx responses: 46069
Requests/sec:  41863.94
Transfer/sec:      7.51MB
"""

WRK_SOCKET_ERRORS = """\
Running 1s test @ http://127.0.0.1:56629/
  1 threads and 2 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency     0.00us    0.00us   0.00us    -nan%
    Req/Sec     0.00      0.00     0.00      -nan%
  Latency Distribution
     50%    0.00us
     75%    0.00us
     90%    0.00us
     99%    0.00us
  0 requests in 1.01s, 0.00B read
  Socket errors: connect 0, read 10153, write 0, timeout 0
Requests/sec:      0.00
Transfer/sec:       0.00B
"""

# Both kinds of failure in one run, and latencies in seconds.
WRK_BOTH = """\
Running 2s test @ http://127.0.0.1:8080/references
  2 threads and 16 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency   712.05ms  301.44ms   2.00s    70.00%
    Req/Sec    10.12      4.01    20.00     60.00%
  Latency Distribution
     50%  650.10ms
     75%  900.00ms
     90%    1.20s
     99%    1.95s
  40 requests in 2.01s, 1.02GB read
  Socket errors: connect 1, read 2, write 3, timeout 4
  Non-2xx or 3xx responses: 5
Requests/sec:     19.90
Transfer/sec:    507.46MB
"""

# Without --latency: no distribution.
WRK_NO_DISTRIBUTION = """\
Running 1s test @ http://127.0.0.1:43389/
  1 threads and 2 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency    73.67us  211.51us   3.82ms   97.86%
    Req/Sec    37.01k     4.18k   41.15k    80.00%
  36745 requests in 1.00s, 4.45MB read
Requests/sec:  36716.40
Transfer/sec:      4.45MB
"""


class WrkTest(unittest.TestCase):
    def test_reports(self):
        keys = ("rps", "requests", "p50_ms", "p90_ms", "p99_ms", "errors")
        cases = [
            (WRK_LATENCY, (39273.30, 43209, 0.044, 0.066, 0.189, 0)),
            (WRK_REFUSED, (41863.94, 46069, 0.038, 0.061, 1.48, 46069)),
            (WRK_SOCKET_ERRORS, (0.0, 0, 0.0, 0.0, 0.0, 10153)),
            (WRK_BOTH, (19.90, 40, 650.10, 1200.0, 1950.0, 1 + 2 + 3 + 4 + 5)),
        ]
        for text, expected in cases:
            with self.subTest(expected=expected):
                figures = parse_wrk(text)
                self.assertEqual(tuple(figures), keys)
                for key, value in zip(keys, expected):
                    self.assertAlmostEqual(figures[key], value, places=9, msg=key)

    def test_a_report_without_what_the_table_needs_fails_by_name(self):
        with self.assertRaisesRegex(Failure, "wrk printed no 50th percentile"):
            parse_wrk(WRK_NO_DISTRIBUTION)
        with self.assertRaisesRegex(Failure, "wrk printed no rate"):
            parse_wrk("unable to connect to 127.0.0.1:1 Connection refused\n")

    def test_durations(self):
        for text, ms in (("812.00us", 0.812), ("1.48ms", 1.48), ("2.01s", 2010), ("1.50m", 90000), ("1.00h", 3600000)):
            with self.subTest(text=text):
                self.assertAlmostEqual(parse_duration_ms(text), ms)
        for text in ("1.48", "ms", "1.48 ms", "1.48ns", "-1.00ms"):
            with self.subTest(text=text), self.assertRaises(Failure):
                parse_duration_ms(text)


# perf report --no-children --sort dso,sym --stdio -q, as it prints the samples of a server.
PERF_REPORT = """\
    40.00%  [kernel.kallsyms]  [k] pvm_irq_enable
    10.00%  libc.so.6          [.] __GI___writev
     5.00%  libc.so.6          [.] __libc_recv
     5.00%  libc.so.6          [.] epoll_wait
     5.00%  [unknown]          [k] 0xffffffffa1e00b80
    20.00%  dornavelt          [.] http::Conversation::Receive(std::span<char const, 18446744073709551615ul>)
     8.00%  libc.so.6          [.] __memmove_avx_unaligned_erms
     5.00%  libc.so.6          [.] _int_malloc
     2.00%  dornavelt          [.] write

# a line that is not a sample
"""


class PerfTest(unittest.TestCase):
    def test_kernel_share_counts_the_returns_of_system_calls_in_libc(self):
        shares = parse_perf_report(PERF_REPORT)
        self.assertAlmostEqual(shares["kernel_share"], 0.65)
        self.assertAlmostEqual(shares["user_share"], 0.35)

    def test_no_samples(self):
        self.assertIsNone(parse_perf_report(""))
        self.assertIsNone(parse_perf_report("Error:\nThe perf.data data has no samples!\n"))

    def test_system_calls_of_libc(self):
        calls = ("__GI___writev", "__libc_recv", "epoll_wait", "write@@GLIBC_2.2.5", "__GI___libc_write", "__close")
        for symbol in calls:
            with self.subTest(symbol=symbol):
                self.assertTrue(is_system_call(symbol))
        for symbol in ("__memmove_avx_unaligned_erms", "_int_malloc", "__write_nocancel", "writev_all", "malloc"):
            with self.subTest(symbol=symbol):
                self.assertFalse(is_system_call(symbol))


# What load_client printed: latency, fixed and hold (ready, then closed).
LOAD_CLIENT_LATENCY = (
    '{"status":200,"body_bytes":10,"chunked":false,"errors":0,"connections":['
    '{"p50_us":41.488,"p90_us":65.243,"p99_us":79.791,"max_us":79.791,"mean_us":45.6625},'
    '{"p50_us":41.108,"p90_us":44.023,"p99_us":44.324,"max_us":44.324,"mean_us":41.7792}]}\n'
)
LOAD_CLIENT_HOLD = (
    '{"event":"ready","connections":5,"seconds":0.00074854,"errors":0}\n'
    '{"event":"closed","connections":5,"seconds":0.000157558,"errors":0}\n'
)

DIRECTORY_BENCH = r"""{"kind":"directory","users":69,"load_ms":0.326679,"held_bytes":3614,"heap_bytes":4160,"threads":8,"walk_threads":8,"floor_names":{"bytes":1094,"one_thread_ms":0.000311,"all_threads_ms":0.440026},"floor_tokens":{"bytes":970,"one_thread_ms":0.0001,"all_threads_ms":0.17907},"floor_login":{"bytes":276,"one_thread_ms":0.00017,"all_threads_ms":0.07934}}
{"kind":"login_last","median_ms":0.00049,"least_ms":0.00022}
{"kind":"token_nobody","median_ms":0.000131,"least_ms":0.0001}
{"kind":"search","term":"^zzzz","median_ms":0.003206,"least_ms":0.003066,"matches":0,"compile_ms":0.268078,"program":4,"budget":8388608,"compile_peak_bytes":2800,"walk_peak_bytes":2648,"shortest":4}
{"kind":"search","term":".","median_ms":0.012203,"least_ms":0.011161,"matches":69,"compile_ms":0.017443,"program":12,"budget":8388608,"compile_peak_bytes":3200,"walk_peak_bytes":3200,"shortest":1}
{"kind":"hard","term":"\\pL{16}","median_ms":17.2257,"least_ms":16.6393,"matches":0,"compile_ms":38.0853,"program":19092,"budget":19550208,"compile_peak_bytes":3316440,"walk_peak_bytes":3157656,"shortest":16}
"""


class JsonLinesTest(unittest.TestCase):
    def test_load_client(self):
        latency = json_lines(LOAD_CLIENT_LATENCY, "load_client")[-1]
        self.assertEqual([c["p50_us"] for c in latency["connections"]], [41.488, 41.108])
        ready, closed = json_lines(LOAD_CLIENT_HOLD, "load_client")
        self.assertEqual((ready["event"], ready["seconds"], closed["event"]), ("ready", 0.00074854, "closed"))

    def test_directory_bench_walks_by_term_or_kind(self):
        result = parse_directory_bench(DIRECTORY_BENCH)
        self.assertEqual(result["directory"]["walk_threads"], 8)
        self.assertEqual(list(result["walks"]), ["login_last", "token_nobody", "^zzzz", ".", r"\pL{16}"])
        self.assertEqual(result["walks"][r"\pL{16}"]["kind"], "hard")
        self.assertEqual(result["walks"]["."]["matches"], 69)

    def test_a_line_that_is_not_json_fails_with_the_line(self):
        with self.assertRaisesRegex(Failure, "load_client printed 'Segmentation fault', not a JSON object"):
            json_lines('{"event":"ready"}\nSegmentation fault\n', "load_client")


class LinesTest(unittest.TestCase):
    """A load client's lines through a pipe, as the run reads them while the client runs."""

    def setUp(self):
        read, self.write = os.pipe()
        self.stream = os.fdopen(read, "rb")
        self.lines = Lines(self.stream)

    def tearDown(self):
        self.stream.close()
        if self.write is not None:
            os.close(self.write)

    def test_lines_split_across_writes_or_sharing_one(self):
        os.write(self.write, b'{"event":"re')
        os.write(self.write, b'ady"}\n{"event":"warm"}\n{"event":')
        self.assertEqual(self.lines.next(5), {"event": "ready"})
        self.assertEqual(self.lines.next(5), {"event": "warm"})
        os.write(self.write, b'"done","errors":0}\n')
        self.assertEqual(self.lines.next(5), {"event": "done", "errors": 0})

    def test_silence_ends_in_time(self):
        os.write(self.write, b'{"event":')
        with self.assertRaisesRegex(Failure, "said nothing in time"):
            self.lines.next(0.05)

    def test_end_of_output_before_a_line_ends(self):
        os.write(self.write, b'{"event":"ready"}\n{"ev')
        os.close(self.write)
        self.write = None
        self.assertEqual(self.lines.next(5), {"event": "ready"})
        with self.assertRaisesRegex(Failure, "ended early"):
            self.lines.next(5)


class PaddedGetTest(unittest.TestCase):
    def test_every_size_is_exact_in_lines_under_1_kib(self):
        for port in (80, 65535):
            start = len(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n")
            # Below start + 12 a head has no room for one padding line; near 10 KiB the names of
            # the lines grow from X-Pad-9 to X-Pad-10.
            for size in [start, *range(start + 12, start + 2100), *range(9000, 11100), 7 << 10, 15 << 10]:
                text = padded_get(port, size)
                if len(text) != size or not text.endswith(b"\r\n\r\n"):
                    self.fail(f"port {port}, size {size}: {len(text)} bytes")
                head = text[: -len(b"\r\n\r\n")].split(b"\r\n")
                if max(map(len, head)) + 2 > 1024 or not all(re.fullmatch(rb"X-Pad-\d+: a+", h) for h in head[2:]):
                    self.fail(f"port {port}, size {size}: a header line of {max(map(len, head)) + 2} bytes")

    def test_too_small_to_pad(self):
        with self.assertRaisesRegex(Failure, "padded request of"):
            padded_get(80, 45)


if __name__ == "__main__":
    unittest.main()
