"""The command line: what is refused before anything starts, and what a run then measures."""

import contextlib
import io
import unittest

from dornavelt_bench import options


def refusal(argv):
    """argparse's exit status and message for `argv`, or None if it is taken."""
    stderr = io.StringIO()
    with contextlib.redirect_stderr(stderr):
        try:
            options.parse(argv)
        except SystemExit as exit:
            return exit.code, stderr.getvalue().splitlines()[-1]
    return None


class RefusedTest(unittest.TestCase):
    def test_each_malformed_option_fails_with_status_2_and_names_the_option(self):
        cases = [
            (["--only", "rates,idel"], "argument --only: unknown part idel: the parts are rates, instructions"),
            (["--only", "rate,idel"], "unknown part rate, idel"),
            (["--only", ""], "'' is not a comma-separated list of parts"),
            (["--only", "rates,"], "'rates,' is not a comma-separated list"),
            (["--only", "rates,,idle"], "is not a comma-separated list"),
            (["--rounds", "0"], "argument --rounds: must be 1 or more, not 0"),
            (["--duration", "-5"], "argument --duration: must be 1 or more, not -5"),
            (["--duration", "2.5"], "argument --duration: '2.5' is not a whole number"),
            (["--idle", "many"], "argument --idle: 'many' is not a whole number"),
            (["--large-duration", "0"], "argument --large-duration: must be 1 or more"),
            (["--walk-repeat", "0"], "argument --walk-repeat"),
            (["--callgrind-warmup", "-1"], "argument --callgrind-warmup: must be 0 or more, not -1"),
            (["--callgrind-directory-requests", "-1"], "must be 0 or more"),
            (["--callgrind-requests", "1"], "argument --callgrind-requests: must be 2 or more, not 1"),
            (["--walk-sizes", "200000,"], "argument --walk-sizes: '200000,' is not a comma-separated list"),
            (["--walk-sizes", "1,,2"], "--walk-sizes"),
            (["--walk-sizes", "0"], "each 1 or more"),
            (["--walk-sizes", "-5"], "--walk-sizes"),
            (["--large-sizes", "1e6"], "argument --large-sizes: '1e6' is not"),
            (["--large-sizes", "200 000"], "--large-sizes"),
            (["--large-sizes", ""], "--large-sizes"),
            (["--large-sizes", "²"], "--large-sizes"),
            (["--kinds", "ascii,long-ascii"], "argument --kinds: 'ascii,long-ascii' is not a comma-separated list"),
            (["--kinds", "ascii,"], "--kinds"),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                status, line = refusal(argv)
                self.assertEqual(status, 2)
                self.assertIn(message, line)


class TakenTest(unittest.TestCase):
    def test_defaults_and_the_output_beside_the_build(self):
        args = options.parse([])
        self.assertEqual(args.out, "build-bench/bench-results")
        self.assertEqual(options.wanted_parts(args.only), set(options.PARTS) - {"large"})
        self.assertEqual(options.parse(["--build", "b"]).out, "b/bench-results")

    def test_lists_stay_text_in_the_settings_and_give_their_sizes(self):
        args = options.parse(["--only", "large,rates,large", "--large-sizes", "150,1000000", "--walk-sizes", "7"])
        self.assertEqual(args.large_sizes, "150,1000000")
        self.assertEqual(options.wanted_parts(args.only), {"large", "rates"})
        self.assertEqual(options.user_counts(args.large_sizes, huge=False), [150, 1000000])
        self.assertEqual(options.user_counts(args.walk_sizes, huge=True), [7, 12_000_000])

    def test_kinds_of_directory_stay_text_and_default_to_ascii(self):
        self.assertEqual(options.parse([]).kinds, "ascii")
        self.assertEqual(options.parse(["--kinds", "mixed,long"]).kinds, "mixed,long")

    def test_zero_where_it_means_none(self):
        args = options.parse(
            ["--callgrind-directory-requests", "0", "--callgrind-warmup", "0", "--large-login-warmup", "0"]
        )
        self.assertEqual((args.callgrind_directory_requests, args.callgrind_warmup, args.large_login_warmup), (0, 0, 0))


if __name__ == "__main__":
    unittest.main()
