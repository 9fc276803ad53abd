#include "internal/scan/scan.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/scan/byte_runs.hpp"
#include "internal/scan/needle.hpp"
#include "tests/support/guarded_room.hpp"

namespace {

// Five blocks of sixteen: every place a text's end can fall in a block, with up to four
// whole blocks before it.
constexpr std::size_t kLongest = 80;

// A scan's scalar and native results for one text from one place, as numbers.
using Results = std::pair<std::size_t, std::size_t>;

std::size_t Number(scan::StringStop stop) { return stop.end * 2 + (stop.high ? 1 : 0); }

// Needles of one byte, of the longest length, with a letter to be matched in either case, and
// with bytes that match only themselves though 0x20 folds them as a letter: '.' (also 0x0E) at the
// end of one, 0xAA (also 0x8A) in the UTF-8 of U+212A. Each filler is a needle but for its last
// byte, so that one byte put in completes it.
const scan::Needles kNeedles = [] {
  scan::Needles needles;
  for (const std::string_view needle : {"ab", "cd.", "\xE2\x84\xAA", "q", "0123456789abcdef"}) needles.Add(needle);
  return needles;
}();

// Runs of each length the scan tells apart: within a block (5, 3), of a whole block (16) and across
// blocks (17); sets of one range and of two. Each filler holds runs one byte short, so that a byte
// put in, of the set or from 0x80 up, completes one.
const scan::ByteRuns kRuns = [] {
  scan::ByteRuns runs;
  const scan::ByteRuns::Range letters[] = {{'a', 'z'}};
  const scan::ByteRuns::Range digits[] = {{'0', '9'}};
  const scan::ByteRuns::Range capitals[] = {{'A', 'Z'}, {'_', '_'}};
  const scan::ByteRuns::Range blanks[] = {{'\t', '\t'}, {' ', ' '}};
  runs.Add(letters, 1, 5);
  runs.Add(digits, 1, 17);
  runs.Add(capitals, 2, 16);
  runs.Add(blanks, 2, 3);
  return runs;
}();

struct Scan {
  std::string_view name;
  // What the scan goes past, each repeated to fill the text around the byte put into it.
  std::vector<std::string_view> fillers;
  Results (*run)(std::string_view text, std::size_t from);
};

const Scan kScans[] = {
    {"JsonWhitespaceEnd",
     {" \t\n\r"},
     [](std::string_view text, std::size_t from) {
       return Results{scan::scalar::JsonWhitespaceEnd(text, from), scan::native::JsonWhitespaceEnd(text, from)};
     }},
    // High bytes all around too: those after the stop must not count.
    {"JsonStringStop",
     {"a", "\xC3"},
     [](std::string_view text, std::size_t from) {
       return Results{Number(scan::scalar::JsonStringStop(text, from)),
                      Number(scan::native::JsonStringStop(text, from))};
     }},
    {"JsonCopyEnd",
     {"a"},
     [](std::string_view text, std::size_t from) {
       return Results{scan::scalar::JsonCopyEnd(text, from), scan::native::JsonCopyEnd(text, from)};
     }},
    // The control bytes that text holds, so that the vector body looks closer in every lane.
    {"FindNeedle",
     {"a", "cd", "\xE2\x84", "x", "0123456789abcde"},
     [](std::string_view text, std::size_t from) {
       return Results{scan::scalar::FindNeedle(kNeedles, text, from), scan::native::FindNeedle(kNeedles, text, from)};
     }},
    {"FindRun",
     {"abcd!", "0123456789012345!", "ABCDEFGHIJKLMNO.", " \t!"},
     [](std::string_view text, std::size_t from) {
       return Results{scan::scalar::FindRun(kRuns, text, from), scan::native::FindRun(kRuns, text, from)};
     }},
    {"HasBinaryByte",
     {"a\t\n\f\r\x1b"},
     [](std::string_view text, std::size_t from) {
       return Results{scan::scalar::HasBinaryByte(text.substr(from)), scan::native::HasBinaryByte(text.substr(from))};
     }},
};

// Runs the scan on `text` from `from`, placed once to end where readable memory ends and once
// to begin where it begins (a read outside it faults); reports a disagreement.
bool Agrees(const Scan& scan, test_support::GuardedRoom& room, std::string_view text, std::size_t from) {
  for (const bool at_end : {true, false}) {
    const auto [scalar, native] = scan.run(at_end ? room.AtEnd(text) : room.AtStart(text), from);
    if (scalar != native) {
      ADD_FAILURE() << scan.name << " on " << ::testing::PrintToString(std::string(text)) << " from " << from
                    << (at_end ? " (at the end)" : " (at the start)") << ": scalar " << scalar << ", native " << native;
      return false;
    }
  }
  return true;
}

// Every length up to kLongest, with each byte value at each place, or none: from the start,
// from every place when no byte is put in, and from just past the one put in, which is
// where a caller goes on after a stop. Stops at the first disagreement.
void CheckEveryPlacement(const Scan& scan, std::string_view filler, test_support::GuardedRoom& room) {
  for (std::size_t length = 0; length <= kLongest; ++length) {
    std::string text(length, '\0');
    for (std::size_t k = 0; k < length; ++k) text[k] = filler[k % filler.size()];
    for (std::size_t from = 0; from <= length; ++from) {
      if (!Agrees(scan, room, text, from)) return;
    }
    for (std::size_t place = 0; place < length; ++place) {
      const char passed = text[place];
      for (unsigned byte = 0; byte < 256; ++byte) {
        text[place] = static_cast<char>(byte);
        if (!Agrees(scan, room, text, 0) || !Agrees(scan, room, text, place + 1)) return;
      }
      text[place] = passed;
    }
  }
}

TEST(Scan, BothBodiesAgreeUpToTheEdgesOfReadableMemory) {
  test_support::GuardedRoom room(kLongest);
  ASSERT_TRUE(room.Mapped());
  for (const Scan& scan : kScans) {
    for (const std::string_view filler : scan.fillers) CheckEveryPlacement(scan, filler, room);
  }
}

}  // namespace
