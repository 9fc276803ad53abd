// The search's walk against asking the engine about each name alone, on random terms and random
// directories sent down every way the walk has; and the engine's case folding, on which looking
// for literals in names of either case relies.
#include "internal/models/name_search.hpp"

#include <gtest/gtest.h>
#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "internal/models/pattern.hpp"
#include "internal/models/user.hpp"
#include "internal/utf8/utf8.hpp"
#include "tests/models/random_search.hpp"

namespace models {
namespace {

Users Directory(const std::vector<std::string>& names) {
  Users::Builder builder;
  for (const auto& name : names) builder.Add(name, "pw", "tok");
  return std::move(builder).Build();
}

NameColumn ColumnOf(const Users& users) {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < users.Size(); ++i) longest = std::max(longest, users.Entry(i).Username.size());
  return {users.Names().bytes, users.Names().starts, longest, AllAscii(users.Names().bytes)};
}

// The per-name walk: every name asked alone, with room enough that the engine never falls back
// on its slower matchers.
std::vector<std::uint32_t> AskingEachName(const Users& users, const RE2& pattern) {
  const RE2 roomy(pattern.pattern(), PatternOptions(std::int64_t{1} << 30));
  std::vector<std::uint32_t> found;
  for (std::size_t i = 0; i < users.Size(); ++i) {
    const auto name = users.Entry(i).Username;
    if (roomy.Match(re2::StringPiece(name.data(), name.size()), 0, name.size(), RE2::UNANCHORED, nullptr, 0)) {
      found.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return found;
}

// The first name on which two lists of places disagree, for the report.
std::string FirstDifference(const Users& users, const std::vector<std::uint32_t>& got,
                            const std::vector<std::uint32_t>& expected) {
  const auto [g, e] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  const bool extra = e == expected.end() || (g != got.end() && *g < *e);
  const std::uint32_t place = extra ? *g : *e;
  return (extra ? "matched wrongly: " : "missed: ") + std::to_string(place) + " " +
         ::testing::PrintToString(std::string(users.Entry(place).Username));
}

std::string Describe(const SearchTuning& t) {
  return "chunk " + std::to_string(t.chunk) + ", split from " + std::to_string(t.split_from) + ", a copy for " +
         std::to_string(t.names_per_copied_instruction) + " names an instruction, literals from " +
         std::to_string(t.names_per_instruction_for_literals) + " names an instruction, runs of bytes from " +
         std::to_string(t.byte_runs_from) + " names, leftmost up to " + std::to_string(t.leftmost_up_to) +
         ", runs of " + std::to_string(t.run_bytes) + " bytes, Latin-1 above " + std::to_string(t.latin1_from);
}

TEST(SearchWalk, GivesWhatAskingEachNameGivesOnRandomTermsAndDirectories) {
  std::mt19937_64 generator(20261217);
  random_search::Choices choices([&generator](std::size_t) { return static_cast<std::size_t>(generator()); });
  constexpr int kTerms = 1500;
  int refused = 0;
  for (int round = 0; round < kTerms; ++round) {
    const std::string term = random_search::TermMaker(choices).Term();
    const auto pattern = CompilePattern(term);
    if (!pattern) {
      ++refused;
      continue;
    }
    const bool ascii = choices.OneIn(3);
    const Users users = Directory(random_search::Names(choices, term, choices.Below(400), ascii));
    const auto expected = AskingEachName(users, **pattern);
    for (int way = 0; way < 3; ++way) {
      const SearchTuning tuning = random_search::Tuning(choices);
      const auto got = SearchNames(ColumnOf(users), **pattern, {}, tuning);
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(*got, expected) << "term " << ::testing::PrintToString(term) << " on " << users.Size()
                                << (ascii ? " ASCII" : "") << " names, " << Describe(tuning) << ": "
                                << FirstDifference(users, *got, expected);
    }
  }
  // Most terms the generator makes are valid, so that the walk is what is tested.
  EXPECT_LT(refused, kTerms / 4);
}

TEST(SearchWalk, TermsThatDependOnWhereANameEndsGoEveryWayAlike) {
  // Names at every place of a run: each of these at several places, with line feeds inside
  // names, characters that fold onto ASCII letters, and nothing at all.
  const std::vector<std::string> kNames = {"ada",
                                           "x\nada",
                                           "ada\nx",
                                           "smith",
                                           "\xC5\xBFmith",
                                           "\xE2\x84\xAA"
                                           "elvin",
                                           "kelvin",
                                           "SMITH",
                                           "",
                                           "a b",
                                           "\xC3\xA9",
                                           "\xC3\x89",
                                           "ab12",
                                           "zebra.ada",
                                           "ada.z",
                                           "\n",
                                           "adaada",
                                           "Ada"};
  std::vector<std::string> names;
  for (std::size_t round = 0; round < 7; ++round) {
    for (std::size_t i = 0; i < kNames.size(); ++i) names.push_back(kNames[(i * 5 + round * 3) % kNames.size()]);
  }
  const Users users = Directory(names);
  // Anchors turned off and back on, anchors at the ends of the whole text, line feeds, word
  // boundaries, folding, empty matches.
  const std::vector<std::string> kTerms = {
      "(?-m)^ada",  "(?m)(?-m)^ada",
      "(?-m:^)ada", "ada(?i-m)$",
      "(?m-s)^ada", "(?s-m).ada$",
      "\\Aada",     "ada\\z",
      "^ada$",      "(?m)^ada$",
      "^$",         "(?m)^$",
      "\\bada\\b",  "\\Bda",
      "a\\b",       "(?i)smith",
      "(?i)kelvin", "(?i)\xC5\xBFmith",
      "smith",      "(?i)\\x{212A}",
      "\xC3\x89",   "(?i)\xC3\xA9",
      "a.*z",       ".",
      "",           "^",
      "$",          "\\n",
      "(?s)a.a",    "[^a]",
      "\\s",        "x$|^x",
  };
  for (const auto& term : kTerms) {
    const auto pattern = CompilePattern(term);
    ASSERT_TRUE(pattern) << term;
    const auto expected = AskingEachName(users, **pattern);
    // With literals looked for and not: names holding one start out asked alone.
    for (const std::size_t literals_from : {std::size_t{0}, std::size_t{1} << 40}) {
      for (const std::size_t chunk : {1, 5, 4096}) {
        for (const int leftmost_up_to : {0, 1 << 30}) {
          for (const std::size_t run_bytes : {1, 7, 24, 4096}) {
            const SearchTuning tuning{.chunk = chunk,
                                      .split_from = 0,
                                      .names_per_copied_instruction = 0,
                                      .names_per_instruction_for_literals = literals_from,
                                      .byte_runs_from = literals_from,
                                      .leftmost_up_to = leftmost_up_to,
                                      .run_bytes = run_bytes,
                                      .shared_runs_from = 0,
                                      .latin1_from = 0};
            const auto got = SearchNames(ColumnOf(users), **pattern, {}, tuning);
            ASSERT_TRUE(got);
            ASSERT_EQ(*got, expected) << "term " << ::testing::PrintToString(term) << ", " << Describe(tuning) << ": "
                                      << FirstDifference(users, *got, expected);
          }
        }
      }
    }
  }
}

TEST(SearchWalk, LargeDirectoriesGiveWhatAskingEachNameGives) {
  // The service's own settings: split over the worker pool, literals looked for where the
  // program is small enough for so many names.
  std::mt19937_64 generator(17);
  random_search::Choices choices([&generator](std::size_t) { return static_cast<std::size_t>(generator()); });
  for (const bool ascii : {true, false}) {
    const std::string seed_term = "smith|zzzz|\xC3\xA9";
    const Users users = Directory(random_search::Names(choices, seed_term, 50000, ascii));
    for (int round = 0; round < 40; ++round) {
      const std::string term = random_search::TermMaker(choices).Term();
      const auto pattern = CompilePattern(term);
      if (!pattern) continue;
      const auto got = users.Matches(term);
      ASSERT_TRUE(got);
      const auto expected = AskingEachName(users, **pattern);
      ASSERT_EQ(*got, expected) << "term " << ::testing::PrintToString(term) << ": "
                                << FirstDifference(users, *got, expected);
    }
  }
}

// Looking for a literal in names of either case is exact only where no character outside ASCII
// has an ASCII letter as its lower case in the engine's mapping, but those of kFoldedIntoAscii,
// and no character outside ASCII matches an ASCII letter of either case under (?i) but those.
// Both are asked of the engine itself, for every code point, so that a new release that folds
// another character onto ASCII fails here rather than losing matches.
TEST(EngineCaseFolding, OnlyTheListedCharactersFoldOntoAsciiLetters) {
  std::vector<char32_t> code_points;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c < 0xD800 || c > 0xDFFF) code_points.push_back(c);
  }
  const auto encoded = [](char32_t c) {
    std::string out;
    utf8::AppendUtf8(out, c);
    return out;
  };
  const auto listed = [](char32_t c) -> char {
    for (const auto& folded : kFoldedIntoAscii) {
      std::string bytes;
      utf8::AppendUtf8(bytes, c);
      if (bytes == folded.utf8) return folded.letter;
    }
    return '\0';
  };

  // The lower case the prefilter gives its literals: a literal of many characters comes back as
  // one literal of their lower cases, in order.
  constexpr std::size_t kAtOnce = 256;
  std::size_t onto_ascii = 0;
  for (std::size_t from = 0; from < code_points.size(); from += kAtOnce) {
    const std::size_t to = std::min(code_points.size(), from + kAtOnce);
    std::string literal;
    for (std::size_t i = from; i < to; ++i) {
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\x{%X}", static_cast<unsigned>(code_points[i]));
      literal += escape;
    }
    re2::FilteredRE2 filter(1);
    int id = 0;
    ASSERT_EQ(filter.Add(literal, PatternOptions(std::int64_t{1} << 28), &id), RE2::NoError);
    std::vector<std::string> atoms;
    filter.Compile(&atoms);
    ASSERT_EQ(atoms.size(), 1u) << "from U+" << std::hex << static_cast<unsigned>(code_points[from]);
    std::vector<char32_t> lowered;
    for (std::size_t at = 0; at < atoms[0].size();) {
      const auto decoded = utf8::Decode(atoms[0], at);
      lowered.push_back(decoded.code_point);
      at += decoded.length;
    }
    ASSERT_EQ(lowered.size(), to - from);
    for (std::size_t i = from; i < to; ++i) {
      const char32_t lower = lowered[i - from];
      if (lower >= 0x80) continue;
      ++onto_ascii;
      EXPECT_EQ(static_cast<char>(lower), listed(code_points[i]))
          << "U+" << std::hex << static_cast<unsigned>(code_points[i]) << " lowers onto an ASCII letter";
    }
  }
  EXPECT_EQ(onto_ascii, kFoldedIntoAscii.size());

  // The case folding of (?i): which characters an ASCII letter of either case matches.
  const RE2 any_letter("(?i)^[a-z]$", PatternOptions());
  std::size_t folded = 0;
  for (const char32_t c : code_points) {
    const std::string text = encoded(c);
    if (!RE2::FullMatch(text, any_letter)) continue;
    ++folded;
    const char letter = listed(c);
    EXPECT_NE(letter, '\0') << "U+" << std::hex << static_cast<unsigned>(c) << " folds onto an ASCII letter";
    EXPECT_TRUE(RE2::FullMatch(text, RE2(std::string("(?i)") + letter, PatternOptions())));
  }
  EXPECT_EQ(folded, kFoldedIntoAscii.size());
}

}  // namespace
}  // namespace models
