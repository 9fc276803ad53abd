"""The generated directories: what the run expects of them holds for every size."""

import json
import re
import tempfile
import unittest
from pathlib import Path

from dornavelt_bench.directories import (
    KINDS,
    LONG_NAME_BYTES,
    directory_entry,
    one_percent_matches,
    write_directory,
)


class GeneratedTest(unittest.TestCase):
    def test_the_one_percent_term_the_first_token_and_the_last_user(self):
        with tempfile.TemporaryDirectory() as directory:
            path = Path(directory) / "users.json"
            for count in (1, 99, 100, 101, 150, 2000, 2001):
                with self.subTest(count=count):
                    term, token = write_directory(path, count)
                    users = json.loads(path.read_text())
                    self.assertEqual(len(users), count)
                    matches = [u for u in users if re.search(term, u["username"])]
                    self.assertEqual(len(matches), one_percent_matches(count))
                    self.assertEqual(users[0]["token"], token)
                    self.assertEqual((users[-1]["username"], users[-1]["password"]), directory_entry(count - 1))
                    self.assertEqual(len({u["username"] for u in users}), count)

    def test_each_kind_keeps_the_one_percent_term_and_its_names_apart(self):
        with tempfile.TemporaryDirectory() as directory:
            path = Path(directory) / "users.json"
            for kind in KINDS:
                with self.subTest(kind=kind):
                    term, _ = write_directory(path, 4000, kind)
                    users = json.loads(path.read_text(encoding="utf-8"))
                    names = [u["username"] for u in users]
                    self.assertEqual(len(set(names)), len(names))
                    self.assertEqual(sum(1 for n in names if re.search(term, n)), one_percent_matches(4000))
                    outside_ascii = sum(1 for n in names if not n.isascii())
                    self.assertEqual(outside_ascii, 200 if kind.endswith("mixed") else 0)
                    if kind.startswith("long"):
                        self.assertEqual({len(n.encode()) for n in names}, {LONG_NAME_BYTES})
                    self.assertEqual((names[-1], users[-1]["password"]), directory_entry(3999, kind))

    def test_the_same_file_every_time(self):
        with tempfile.TemporaryDirectory() as directory:
            first, second = Path(directory) / "a.json", Path(directory) / "b.json"
            write_directory(first, 300)
            write_directory(second, 300)
            self.assertEqual(first.read_bytes(), second.read_bytes())


if __name__ == "__main__":
    unittest.main()
