"""A callgrind dump, parsed: self and inclusive counts, the object of each function, its
callers, and the frames that were still on the stack when the counts were taken."""

import tempfile
import unittest
from pathlib import Path

from dornavelt_bench.callgrind import Profile, profile, short_name

# A small dump in callgrind's format: names compressed to (N) after their first use, positions
# relative (+N, -N, *), an inlined file (fi/fe), calls into another object (cob), and main,
# which was still running when the counts were dumped (calls=0). Per function:
#   main           self 5,   calls Serve (1000)                      inclusive 1005, active
#   Serve          self 200 (inlined parts included), calls 0x12340 (400) and Banner (400)
#   Banner         self 300, calls 0x12340 (100)                     inclusive 400
#   0x12340 (libc) self 500, no symbol: named by its main caller, Serve
DUMP = """\
# callgrind format
version: 1
creator: callgrind-3.19.0
pid: 4242
cmd:  build-bench/cmd/dornavelt/dornavelt
part: 1

desc: Trigger: dump banner

positions: line
events: Ir
summary: 1005


ob=(1) build-bench/cmd/dornavelt/dornavelt
fl=(1) cmd/dornavelt/main.cpp
fn=(1) main
10 5
cfi=(2) internal/http/server.cpp
cfn=(2) http::Serve(std::basic_string_view<char, std::char_traits<char> >)
calls=0 20
12 1000

fl=(2)
fn=(2)
20 100
fi=(3) /usr/include/c++/12/bits/basic_string.h
+5 50
fe=(2)
-3 50
cob=(2) /usr/lib/x86_64-linux-gnu/libc.so.6
cfi=(4) ???
cfn=(3) 0x0000000000012340
calls=4 0
* 400
cfn=(4) handlers::Banner::operator()(http::Request const&) const
calls=2 30
+1 400

ob=(2)
fl=(4)
fn=(3)
0 500

ob=(1)
fl=(2)
fn=(4)
30 300
cob=(2)
cfi=(4)
cfn=(3)
calls=1 0
31 100

totals: 1005
"""

MAIN = "main"
SERVE = "http::Serve(std::basic_string_view<char, std::char_traits<char> >)"
BANNER = "handlers::Banner::operator()(http::Request const&) const"
UNNAMED = "0x0000000000012340"


class ProfileTest(unittest.TestCase):
    def test_counts_objects_callers_and_active_frames(self):
        p = Profile(DUMP.splitlines(keepends=True))
        self.assertEqual(p.self_cost, {MAIN: 5, SERVE: 200, UNNAMED: 500, BANNER: 300})
        self.assertEqual(p.inclusive, {MAIN: 1005, SERVE: 1000, UNNAMED: 500, BANNER: 400})
        self.assertEqual(p.total, 1005)
        self.assertEqual(p.active, {MAIN})
        self.assertEqual(p.callers[UNNAMED], {SERVE: 400, BANNER: 100})
        self.assertEqual(p.objects[UNNAMED], "/usr/lib/x86_64-linux-gnu/libc.so.6")
        self.assertEqual(p.objects[BANNER], "build-bench/cmd/dornavelt/dornavelt")
        self.assertEqual(p.label(UNNAMED), "0x0000000000012340 (called from http::Serve)")
        self.assertEqual(p.label(BANNER), "handlers::Banner::operator()")

    def test_per_request_ranking_leaves_the_active_frames_out_of_the_inclusive_list(self):
        with tempfile.TemporaryDirectory() as directory:
            dump = Path(directory) / "banner.callgrind"
            dump.write_text(DUMP)
            result = profile(dump, requests=5, top=3)
        self.assertEqual((result["instructions"], result["per_request"]), (1005, 201))
        self.assertEqual(
            [(e["function"], e["object"], e["per_request"], e["percent"]) for e in result["self"]],
            [
                ("0x0000000000012340 (called from http::Serve)", "libc.so.6", 100, 49.8),
                ("handlers::Banner::operator()", "dornavelt", 60, 29.9),
                ("http::Serve", "dornavelt", 40, 19.9),
            ],
        )
        self.assertEqual([e["function"] for e in result["inclusive"]][:1], ["http::Serve"])
        self.assertNotIn("main", [e["function"] for e in result["inclusive"]])
        self.assertEqual(
            result["objects"], [{"object": "dornavelt", "percent": 50.2}, {"object": "libc.so.6", "percent": 49.8}]
        )


class ShortNameTest(unittest.TestCase):
    def test_names_lose_their_parameters_and_keep_their_templates(self):
        cases = [
            (
                "http::RequestParser::Put(std::basic_string_view<char, std::char_traits<char> >)",
                "http::RequestParser::Put",
            ),
            (
                "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::"
                "_M_append(char const*, unsigned long)",
                "std::string::_M_append",
            ),
            (
                "std::function<void (unsigned long)>::operator()(unsigned long) const",
                "std::function<void (unsigned long)>::operator()",
            ),
            ("json::(anonymous namespace)::PlainEnd(char const*, char const*)", "json::(anonymous namespace)::PlainEnd"),
            ("(anonymous namespace)::Run()", "(anonymous namespace)::Run"),
            ("Server::RunLoops()::{lambda()#1}::operator()() const", "Server::RunLoops"),
            ("0x00000000000d4490", "0x00000000000d4490"),
            ("operator new(unsigned long)", "operator new"),
            ("a::" + "b" * 200 + "(int)", ("a::" + "b" * 200)[:107] + "..."),
        ]
        for name, short in cases:
            with self.subTest(name=name):
                self.assertEqual(short_name(name), short)


if __name__ == "__main__":
    unittest.main()
