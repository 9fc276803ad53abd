#!/usr/bin/env python3
"""Writes the letter class tables of internal/cesar from a UnicodeData.txt.

    tools/gen_letter_tables.py UNICODE_DATA OUTPUT

Letters are the code points of general category Lu, Ll, Lt, Lm or Lo; upper-case
letters those of Lu. Each class becomes a sorted list of closed ranges, adjacent
ranges merged, so that a lookup is one binary search.
"""

import sys

LETTER = {"Lu", "Ll", "Lt", "Lm", "Lo"}
UPPER = {"Lu"}
# The data file the committed tables were generated from, named in their header.
DATA_SOURCE = "/usr/share/unicode/UnicodeData.txt (Debian unicode-data 15.0.0)"


def categories(path):
    """Yields (first, last, category) for every assigned code point or range."""
    first = None
    with open(path, encoding="utf-8") as data:
        for line in data:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 3:
                continue
            code, name, category = int(fields[0], 16), fields[1], fields[2]
            # Large blocks are given as two lines, "<Name, First>" and "<Name, Last>".
            if name.endswith(", First>"):
                first = code
            elif name.endswith(", Last>"):
                if first is None:
                    sys.exit(f"{path}: range end U+{code:04X} without a start")
                yield first, code, category
                first = None
            else:
                yield code, code, category


def ranges(entries, wanted):
    merged = []
    for first, last, category in entries:
        if category not in wanted:
            continue
        if merged and merged[-1][1] + 1 == first:
            merged[-1][1] = last
        else:
            merged.append([first, last])
    return merged


def table(name, spans, per_line=4):
    cells = [f"{{0x{a:04X}, 0x{b:04X}}}," for a, b in spans]
    rows = ["    " + " ".join(cells[i:i + per_line]) for i in range(0, len(cells), per_line)]
    return "\n".join([f"constexpr CodeRange {name}[] = {{", *rows, "};"])


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: gen_letter_tables.py UNICODE_DATA OUTPUT")
    source, output = sys.argv[1], sys.argv[2]
    entries = sorted(categories(source))
    letters = ranges(entries, LETTER)
    uppers = ranges(entries, UPPER)
    text = f"""\
// Generated from {DATA_SOURCE}
// by tools/gen_letter_tables.py; do not edit. To regenerate:
//   python3 tools/gen_letter_tables.py /usr/share/unicode/UnicodeData.txt internal/cesar/letter_tables.cpp

#include "internal/cesar/letter_class.hpp"

// clang-format off
namespace cesar::detail {{
namespace {{

// General category Lu, Ll, Lt, Lm or Lo: {len(letters)} ranges.
{table("kLetters", letters)}

// General category Lu: {len(uppers)} ranges.
{table("kUppers", uppers)}

}}  // namespace

const std::span<const CodeRange> kLetterRanges{{kLetters}};
const std::span<const CodeRange> kUpperRanges{{kUppers}};

}}  // namespace cesar::detail
"""
    with open(output, "w", encoding="utf-8") as out:
        out.write(text)


if __name__ == "__main__":
    main()
