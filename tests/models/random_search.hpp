#pragma once

// Random search terms in the syntax the service reads (RE2 with its Perl extensions: groups of
// every kind, flags, repetitions, anchors and word boundaries, Perl, POSIX and Unicode classes,
// quoted runs, escapes), and random directories of names that hold every kind of character those
// terms can name: ASCII and non-ASCII letters of both cases, the two characters that fold onto
// ASCII letters, digits, spaces, line feeds, punctuation, marks, wide characters, and pieces of
// the term itself so that it matches some. For the search walk's differential test and its fuzz
// target; header-only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/name_search.hpp"

namespace random_search {

// Where the choices come from: Below(n) gives a number in [0, n), n at least 1. A source that
// runs dry gives zeros, which end every repetition.
class Choices {
 public:
  explicit Choices(std::function<std::size_t(std::size_t)> below) : below_(std::move(below)) {}

  std::size_t Below(std::size_t n) { return n <= 1 ? 0 : below_(n) % n; }
  bool OneIn(std::size_t n) { return Below(n) == n - 1; }
  template <class T, std::size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  std::function<std::size_t(std::size_t)> below_;
};

// Characters as a term spells them and as a name holds them.
inline constexpr std::string_view kLiterals[] = {
    "a",
    "b",
    "k",
    "s",
    "z",
    "A",
    "K",
    "S",
    "Z",
    "0",
    "7",
    "_",
    "-",
    ".",
    " ",
    "\xC5\xBF" /* U+017F */,
    "\xE2\x84\xAA" /* U+212A */,
    "\xC3\xA9" /* é */,
    "\xC3\x89" /* É */,
    "\xC3\x9F" /* ß */,
    "\xCE\xA9" /* Ω */,
    "\xCF\x89" /* ω */,
    "\xE4\xB8\xAD" /* 中 */,
    "\xC4\xB0" /* İ */,
    "\xF0\x9F\x98\x80" /* U+1F600 */,
};
inline constexpr std::string_view kEscapes[] = {
    "\\.",        "\\*",     "\\(",     "\\)",       "\\\\",     "\\$",     "\\^",   "\\|",  "\\[",        "\\{",
    "\\n",        "\\t",     "\\x41",   "\\x{212A}", "\\x{17F}", "\\x{e9}", "\\101", "\\C",  ".",          "\\d",
    "\\D",        "\\s",     "\\S",     "\\w",       "\\W",      "\\pL",    "\\PL",  "\\pN", "\\p{Greek}", "\\p{Han}",
    "\\p{Latin}", "\\p{Lu}", "\\p{Ll}", "\\pZ",      "\\pP",     "\\p{Cc}", "\\PN",
};
inline constexpr std::string_view kClasses[] = {
    "[ab]",     "[^ab]",  "[a-z]",         "[A-Z0-9]", "[[:alpha:]]",   "[[:^alpha:]]",   "[[:space:]]",
    "[\\d\\s]", "[^\\n]", "[\\pL\\pN]",    "[^\\pL]",  "[sk]",          "[^\\x00-\\x2F]", "[\\x{100}-\\x{10FFFF}]",
    "[]a]",     "[-.]",   "[\\p{Greek}x]", "[^a-z]",   "[kK\\x{212A}]",
};
// \A and \z keep a term out of runs: half as often as the others, so that most terms go in runs.
inline constexpr std::string_view kAssertions[] = {"^", "$", "\\b", "\\B", "^", "$", "\\b", "\\B", "\\A", "\\z"};
inline constexpr std::string_view kFlags[] = {"i", "m", "s", "U", "-m", "i-s", "im", "-i"};
inline constexpr std::string_view kRepeats[] = {"*", "+", "?", "{2}", "{1,}", "{0,3}", "{3,4}"};

class TermMaker {
 public:
  explicit TermMaker(Choices& choices) : c_(choices) {}

  std::string Term() { return Alternation(0); }

 private:
  std::string Alternation(int depth) {
    std::string out = Concatenation(depth);
    for (int more = 0; more < 3 && c_.OneIn(4); ++more) {
      out.push_back('|');
      out.append(Concatenation(depth));
    }
    return out;
  }

  std::string Concatenation(int depth) {
    std::string out;
    for (std::size_t n = c_.Below(4) + 1; n > 0; --n) out += Piece(depth);
    return out;
  }

  std::string Piece(int depth) {
    std::string atom = Atom(depth);
    if (c_.OneIn(3)) {
      atom += c_.Pick(kRepeats);
      if (c_.OneIn(3)) atom += "?";
    }
    return atom;
  }

  std::string Atom(int depth) {
    switch (c_.Below(depth < 3 ? 9 : 6)) {
      case 0:
      case 1: return std::string(c_.Pick(kLiterals));
      case 2: return std::string(c_.Pick(kEscapes));
      case 3: return std::string(c_.Pick(kClasses));
      case 4: return std::string(c_.Pick(kAssertions));
      case 5: {
        std::string out = c_.OneIn(2) ? "(?" : "\\Q";
        out.append(out == "(?" ? std::string(c_.Pick(kFlags)) + ")" : Quoted() + "\\E");
        return out;
      }
      default: return Group(depth + 1);
    }
  }

  std::string Quoted() {
    std::string out;
    for (std::size_t n = c_.Below(3) + 1; n > 0; --n) out += c_.OneIn(4) ? "." : std::string(c_.Pick(kLiterals));
    return out;
  }

  std::string Group(int depth) {
    static constexpr std::string_view kOpens[] = {"(", "(?:", "(?P<n>", "(?<n>"};
    std::string open(c_.Pick(kOpens));
    if (c_.OneIn(3)) open = std::string("(?").append(c_.Pick(kFlags)).append(":");
    // One named group at most: a second of the same name does not compile.
    if (open.find('<') != std::string::npos) {
      if (named_) open = "(";
      named_ = true;
    }
    open.append(Alternation(depth));
    open.push_back(')');
    return open;
  }

  Choices& c_;
  bool named_ = false;
};

// `count` names of one to a few pieces each: characters of every kind above, runs of letters,
// and pieces of `term` as it is written. With `ascii`, only the ASCII ones.
inline std::vector<std::string> Names(Choices& c, std::string_view term, std::size_t count, bool ascii) {
  static constexpr std::string_view kWords[] = {
      "ada",    "smith", "SMITH",     "zzzz", "k",   "s",  "x\ny",
      "\n",     "\t",    "ab12",      "__",   "a.b", "qq", "abcdefghijklmnopq",
      "Kelvin", "sS",    "0123456789"};
  static constexpr std::string_view kWide[] = {"e\xCC\x81" /* e and a combining acute */,
                                               "\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4" /* αβγδ */,
                                               "\xE4\xB8\xAD\xE6\x96\x87" /* 中文 */,
                                               "\xC5\xBFmith",
                                               "\xE2\x84\xAA"
                                               "elvin",
                                               "\xEF\xAC\x80" /* ﬀ */};
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name;
    for (std::size_t n = c.Below(4); n > 0; --n) {
      switch (c.Below(ascii ? 3 : 5)) {
        case 0: name += c.Pick(kWords); break;
        case 1: {
          const std::size_t from = c.Below(term.size() + 1);
          name += term.substr(from, c.Below(8) + 1);
          break;
        }
        case 2: name += std::string(c.Below(20), static_cast<char>('a' + c.Below(3))); break;
        case 3: name += c.Pick(kLiterals); break;
        default: name += c.Pick(kWide);
      }
    }
    if (ascii) std::erase_if(name, [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
    names.push_back(std::move(name));
  }
  return names;
}

// Settings of the walk that send small directories every way a large one can go: chunks, parts
// and runs of a few names, literals looked for whatever the program's size, runs searched for
// their first match or halved, runs shorter than some names.
inline models::SearchTuning Tuning(Choices& c) {
  models::SearchTuning tuning;
  if (c.OneIn(4)) return tuning;
  static constexpr std::size_t kChunks[] = {1, 3, 7, 64, 4096};
  static constexpr std::size_t kRunBytes[] = {1, 8, 24, 64, 4096};
  tuning.chunk = c.Pick(kChunks);
  tuning.split_from = c.OneIn(2) ? 0 : tuning.split_from;
  tuning.names_per_copied_instruction = c.OneIn(2) ? 0 : tuning.names_per_copied_instruction;
  static constexpr std::size_t kLiteralsFrom[] = {0, 0, 64, std::size_t{1} << 40};
  tuning.names_per_instruction_for_literals = c.Pick(kLiteralsFrom);
  tuning.byte_runs_from = c.OneIn(4) ? std::size_t{1} << 40 : 0;
  tuning.leftmost_up_to = c.OneIn(2) ? 0 : 1 << 30;
  tuning.run_bytes = c.Pick(kRunBytes);
  tuning.latin1_from = c.OneIn(2) ? 0 : tuning.latin1_from;
  tuning.shared_runs_from = c.OneIn(2) ? 0 : tuning.shared_runs_from;
  return tuning;
}

}  // namespace random_search
