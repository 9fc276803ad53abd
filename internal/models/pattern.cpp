#include "internal/models/pattern.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace models {
namespace {

constexpr auto kNpos = std::string_view::npos;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool At(std::string_view term, std::size_t i, char c) { return i < term.size() && term[i] == c; }

// What the engine sees in a term, as far as the limits and the spelling of named groups go.
struct Reading {
  std::size_t nesting = 0;
  std::size_t largest_count = 0;        // saturated just above kMaxRepeatCount
  std::vector<std::size_t> perl_names;  // offsets of the '<' of each (?<name> group
};

// The functions below walk a term the way the engine's parser does. Where the term is
// invalid they only have to go on without overrunning it: the engine refuses such a term
// whatever they find.

// The index past the UTF-8 sequence that starts at `i`.
std::size_t RuneEnd(std::string_view term, std::size_t i) {
  const auto lead = static_cast<unsigned char>(term[i]);
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(i + length, term.size());
}

// The index past the escape whose backslash is at `i`: octal \0 and \012, hex \x41 and
// \x{10FFFF}, Unicode classes \pL and \p{Greek}, or a backslash and one character. The
// braces of \x{...} and \p{...} are part of the escape, never a repetition.
std::size_t EscapeEnd(std::string_view term, std::size_t i) {
  const std::size_t n = term.size();
  if (i + 1 >= n) return n;
  const char c = term[i + 1];
  if ((c == 'p' || c == 'P' || c == 'x') && At(term, i + 2, '{')) {
    const auto close = term.find('}', i + 3);
    return close == kNpos ? n : close + 1;
  }
  if (c == 'p' || c == 'P') return i + 2 < n ? RuneEnd(term, i + 2) : n;
  if (c == 'x') return std::min(i + 4, n);
  if (IsOctal(c)) {
    std::size_t end = i + 2;
    while (end < std::min(i + 4, n) && IsOctal(term[end])) ++end;
    return end;
  }
  return RuneEnd(term, i + 1);
}

// The index past the character class whose '[' is at `open`, read element by element as
// the engine reads it: a ']' that comes first (after an optional '^') is a literal;
// [:alpha:], \pL and \d are whole elements; any other element is a character or a range of
// two, and the ends of a range are single characters, so in [!-[:x:]] the '[' ends a range,
// opens no [:name:], and the class closes at the first ']'.
std::size_t ClassEnd(std::string_view term, std::size_t open) {
  const std::size_t n = term.size();
  const auto character_end = [term](std::size_t i) { return term[i] == '\\' ? EscapeEnd(term, i) : RuneEnd(term, i); };
  std::size_t i = At(term, open + 1, '^') ? open + 2 : open + 1;
  for (bool first = true; i < n && (term[i] != ']' || first); first = false) {
    if (term.substr(i, 2) == "[:" && n - i > 2) {
      const auto close = term.find(":]", i + 2);
      if (close != kNpos) {
        i = close + 2;
        continue;
      }
    }
    if (term[i] == '\\' && i + 1 < n && std::string_view("pPdDsSwW").find(term[i + 1]) != kNpos) {
      i = EscapeEnd(term, i);
      continue;
    }
    i = character_end(i);
    if (i + 1 < n && term[i] == '-' && term[i + 1] != ']') i = character_end(i + 1);
  }
  return std::min(i + 1, n);
}

// At a '{' outside literals, which the engine reads as a repetition if it is spelled as
// one: {n}, {n,} or {n,m}, each number decimal digits without a leading zero. The engine
// gives up on a number of ten or more digits and then takes the braces as literal text;
// here a number is read whole, so every count spelled as a repetition is seen. `end` is the
// index past the repetition, or past the '{' if it is a literal. Counts saturate just above
// kMaxRepeatCount.
struct Repetition {
  std::size_t end = 0;
  bool counted = false;
  std::size_t low = 0;
  std::size_t high = 0;  // low for {n}; for {n,}, n
};

Repetition ReadRepetition(std::string_view term, std::size_t open) {
  const std::size_t n = term.size();
  std::size_t i = open + 1;
  const auto number = [&](std::size_t& value) {
    if (i >= n || !IsDigit(term[i]) || (term[i] == '0' && i + 1 < n && IsDigit(term[i + 1]))) return false;
    for (value = 0; i < n && IsDigit(term[i]); ++i) {
      value = std::min(value * 10 + static_cast<std::size_t>(term[i] - '0'), kMaxRepeatCount + 1);
    }
    return true;
  };
  const Repetition literal{open + 1};
  Repetition repetition;
  if (!number(repetition.low)) return literal;
  repetition.high = repetition.low;
  if (At(term, i, ',')) {
    ++i;
    if (i < n && term[i] != '}' && !number(repetition.high)) return literal;
  }
  if (!At(term, i, '}')) return literal;
  repetition.end = i + 1;
  repetition.counted = true;
  return repetition;
}

std::size_t RepetitionEnd(std::string_view term, std::size_t open, std::size_t& largest) {
  const Repetition repetition = ReadRepetition(term, open);
  if (repetition.counted) largest = std::max({largest, repetition.low, repetition.high});
  return repetition.end;
}

Reading ReadTerm(std::string_view term) {
  Reading reading;
  std::size_t depth = 0;
  const auto open_group = [&] { reading.nesting = std::max(reading.nesting, ++depth); };
  // At "(?": a named group (?P<name> or (?<name>, a flag group (?i-s: or a flag setting
  // (?i). The engine takes a name up to the first '>' and judges it there; (?<= and (?<!
  // are look-behind, which it refuses.
  const auto perl_group_end = [&](std::size_t open) {
    const std::size_t after = open + 2;
    const bool python_name = term.substr(after, 2) == "P<" && term.size() - after > 2;
    const bool perl_name = At(term, after, '<') && !At(term, after + 1, '=') && !At(term, after + 1, '!');
    if (python_name || perl_name) {
      if (perl_name) reading.perl_names.push_back(after);
      const auto close = term.find('>', after + (python_name ? 2 : 1));
      if (close == kNpos) return term.size();
      open_group();
      return close + 1;
    }
    std::size_t i = after;
    while (i < term.size() && std::string_view("imsU-").find(term[i]) != kNpos) ++i;
    if (At(term, i, ':')) {
      open_group();
      return i + 1;
    }
    return At(term, i, ')') ? i + 1 : i;
  };

  std::size_t i = 0;
  while (i < term.size()) {
    switch (term[i]) {
      case '\\':
        if (At(term, i + 1, 'Q')) {
          // Inside a quoted run only \E is special; an unterminated run quotes the rest.
          const auto end = term.find("\\E", i + 2);
          i = end == kNpos ? term.size() : end + 2;
        } else {
          i = EscapeEnd(term, i);
        }
        break;
      case '[': i = ClassEnd(term, i); break;
      case '(':
        if (At(term, i + 1, '?')) {
          i = perl_group_end(i);
        } else {
          open_group();
          ++i;
        }
        break;
      case ')':
        if (depth > 0) --depth;
        ++i;
        break;
      case '{': i = RepetitionEnd(term, i, reading.largest_count); break;
      default: i = RuneEnd(term, i);
    }
  }
  return reading;
}

// Bounds that saturate: a bound at the cap is no smaller than any name.
constexpr std::size_t kShapeCap = std::size_t{1} << 40;
std::size_t Plus(std::size_t a, std::size_t b) { return std::min(a + b, kShapeCap); }
std::size_t Times(std::size_t a, std::size_t b) { return b != 0 && a > kShapeCap / b ? kShapeCap : a * b; }

// The shortest match as the engine parses the term: alternatives take the least of their
// branches, a concatenation the sum of its parts, a repetition its least count of what it
// repeats (the last part before it). A term that compiles is read; for any other the result
// only has to come out without overrunning the term.
class ShapeReader {
 public:
  // With `branches`, the reading also gives each alternative at the top with the ASCII bytes
  // its atoms can match, asked of the engine for each atom with the flags in force there.
  explicit ShapeReader(std::string_view term, std::vector<TermBranch>* branches = nullptr)
      : term_(term), frames_(1), branches_(branches) {}

  TermShape Read() {
    const std::size_t n = term_.size();
    std::size_t i = 0;
    while (i < n) {
      switch (term_[i]) {
        case '\\': i = Escape(i); break;
        case '[': {
          Part(1);
          const std::size_t end = ClassEnd(term_, i);
          Atom(term_.substr(i, end - i));
          i = end;
          break;
        }
        case '(': i = Open(i); break;
        case ')':
          Close();
          ++i;
          break;
        case '|':
          Alternative();
          ++i;
          break;
        case '*':
        case '?': i = Repeat(i + 1, 0); break;
        case '+': i = Repeat(i + 1, 1); break;
        case '{': {
          const Repetition repetition = ReadRepetition(term_, i);
          if (repetition.counted) {
            i = Repeat(repetition.end, repetition.low);
          } else {
            Part(1);
            Literal("{");
            i = repetition.end;
          }
          break;
        }
        case '^':
        case '$':
          Part(0);
          ++i;
          break;
        default: {
          Part(1);
          const std::size_t end = RuneEnd(term_, i);
          if (term_[i] == '.') {
            Atom(".");
          } else {
            Literal(term_.substr(i, end - i));
          }
          i = end;
        }
      }
    }
    while (frames_.size() > 1) Close();
    if (branches_ != nullptr) branches_->push_back({frames_.back().sum, ascii_});
    TermShape shape;
    shape.shortest = std::min(frames_.back().best, frames_.back().sum);
    const std::size_t anchor = term_.starts_with('^') ? 1 : term_.starts_with("\\A") ? 2 : 0;
    const std::size_t after = anchor == 0 ? 0 : PastNothing(anchor);
    shape.anchored_start = anchor != 0 && !top_alternative_ && (after == n || !IsRepeat(term_[after]));
    // Only right after the anchor: a flag setting there may read the characters in either case.
    if (shape.anchored_start && after == anchor) shape.prefix = LiteralPrefix(anchor);
    return shape;
  }

 private:
  // One group being read: the least of its finished alternatives, the sum of the parts of
  // the current one, and the last of those parts, which a repetition applies to.
  struct Frame {
    std::size_t best = kShapeCap;
    std::size_t sum = 0;
    std::size_t last = 0;
    // The flags in force, which a flag setting changes until the group ends.
    bool fold = false;    // (?i)
    bool dot_nl = false;  // (?s)
  };

  static bool IsRepeat(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

  // The characters from `at` on that stand for themselves, each once. A '{' after one ends
  // it too, though it may be a brace the engine reads as text.
  std::string LiteralPrefix(std::size_t at) const {
    const std::size_t n = term_.size();
    std::string prefix;
    while (at < n) {
      std::size_t end = 0;
      std::string_view character;
      if (term_[at] == '\\') {
        const bool punctuation = at + 1 < n && static_cast<unsigned char>(term_[at + 1]) < 0x80 &&
                                 std::ispunct(static_cast<unsigned char>(term_[at + 1])) != 0;
        if (!punctuation) break;
        character = term_.substr(at + 1, 1);
        end = at + 2;
      } else if (std::string_view("[](){}|^$.*+?").find(term_[at]) != kNpos) {
        break;
      } else {
        end = RuneEnd(term_, at);
        character = term_.substr(at, end - at);
      }
      if (end < n && IsRepeat(term_[end])) break;
      prefix.append(character);
      at = end;
    }
    return prefix;
  }

  // Past what adds no part at `at`: flag settings (?i) and empty quoted runs \Q\E, after
  // which a repetition repeats the part before them.
  std::size_t PastNothing(std::size_t at) const {
    while (true) {
      if (term_.substr(at, 4) == "\\Q\\E") {
        at += 4;
        continue;
      }
      if (!At(term_, at, '(') || !At(term_, at + 1, '?')) return at;
      std::size_t i = at + 2;
      while (i < term_.size() && std::string_view("imsU-").find(term_[i]) != kNpos) ++i;
      if (!At(term_, i, ')')) return at;
      at = i + 1;
    }
  }

  void Part(std::size_t shortest) {
    Frame& frame = frames_.back();
    frame.sum = Plus(frame.sum, shortest);
    frame.last = shortest;
  }

  // A repetition whose operator ends before `at`, at least `low` times; then the '?' that
  // makes it non-greedy, if one follows.
  std::size_t Repeat(std::size_t at, std::size_t low) {
    Frame& frame = frames_.back();
    const std::size_t repeated = Times(frame.last, low);
    frame.sum = Plus(frame.sum - std::min(frame.sum, frame.last), repeated);
    frame.last = repeated;
    return At(term_, at, '?') ? at + 1 : at;
  }

  void Alternative() {
    Frame& frame = frames_.back();
    if (frames_.size() == 1 && branches_ != nullptr) {
      branches_->push_back({frame.sum, ascii_});
      ascii_.reset();
    }
    frame.best = std::min(frame.best, frame.sum);
    frame.sum = 0;
    frame.last = 0;
    if (frames_.size() == 1) top_alternative_ = true;
  }

  void Close() {
    if (frames_.size() == 1) return;
    const Frame group = frames_.back();
    frames_.pop_back();
    Part(std::min(group.best, group.sum));
  }

  std::size_t Escape(std::size_t i) {
    if (At(term_, i + 1, 'Q')) {
      // Each quoted character is a part of its own: a repetition after \E repeats the last.
      const auto end = term_.find("\\E", i + 2);
      const std::size_t stop = end == kNpos ? term_.size() : end;
      for (std::size_t at = i + 2; at < stop; at = RuneEnd(term_, at)) {
        Part(1);
        Literal(term_.substr(at, RuneEnd(term_, at) - at));
      }
      return end == kNpos ? term_.size() : end + 2;
    }
    const bool assertion = i + 1 < term_.size() && std::string_view("bBAz").find(term_[i + 1]) != kNpos;
    Part(assertion ? 0 : 1);
    const std::size_t end = EscapeEnd(term_, i);
    if (!assertion) Atom(term_.substr(i, end - i));
    return end;
  }

  // A group opens with the flags in force.
  void Push() {
    Frame frame;
    frame.fold = frames_.back().fold;
    frame.dot_nl = frames_.back().dot_nl;
    frames_.push_back(frame);
  }

  // An ASCII character matches itself, and under (?i) a letter its other case too; any other
  // character, which only (?i) can put on an ASCII letter, is asked of the engine.
  void Literal(std::string_view character) {
    if (branches_ == nullptr) return;
    const auto c = static_cast<unsigned char>(character.front());
    if (character.size() == 1 && c < 0x80) {
      ascii_.set(c);
      if (frames_.back().fold && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) ascii_.set(c ^ 0x20);
    } else if (frames_.back().fold) {
      Atom(character);
    }
  }

  // The ASCII bytes that the engine matches with `atom` alone, under the flags in force.
  void Atom(std::string_view atom) {
    if (branches_ == nullptr) return;
    std::string text = "(?";
    if (frames_.back().fold) text += 'i';
    if (frames_.back().dot_nl) text += 's';
    text.append(":").append(atom).append(")");
    for (const auto& [known, bytes] : atoms_) {
      if (known == text) {
        ascii_ |= bytes;
        return;
      }
    }
    // Asking costs some microseconds an atom; past so many, an atom may match any byte.
    constexpr std::size_t kMostAsked = 64;
    if (atoms_.size() == kMostAsked) {
      ascii_.set();
      return;
    }
    const RE2 engine(text, PatternOptions());
    std::bitset<128> bytes;
    for (unsigned b = 0; b < 128; ++b) {
      const char byte = static_cast<char>(b);
      // What the engine cannot read out of its place may match any byte.
      bytes[b] = !engine.ok() || RE2::FullMatch(re2::StringPiece(&byte, 1), engine);
    }
    ascii_ |= bytes;
    atoms_.emplace_back(std::move(text), bytes);
  }

  // At '(': a group, a named group, a flag group (?i:...), or a flag setting (?i), which
  // opens nothing and is no part: a repetition after it repeats what came before.
  std::size_t Open(std::size_t open) {
    if (!At(term_, open + 1, '?')) {
      Push();
      return open + 1;
    }
    const std::size_t after = open + 2;
    const bool python_name = term_.substr(after, 2) == "P<" && term_.size() - after > 2;
    const bool perl_name = At(term_, after, '<') && !At(term_, after + 1, '=') && !At(term_, after + 1, '!');
    if (python_name || perl_name) {
      const auto close = term_.find('>', after + (python_name ? 2 : 1));
      if (close == kNpos) return term_.size();
      Push();
      return close + 1;
    }
    std::size_t i = after;
    bool fold = frames_.back().fold;
    bool dot_nl = frames_.back().dot_nl;
    for (bool clearing = false; i < term_.size() && std::string_view("imsU-").find(term_[i]) != kNpos; ++i) {
      clearing = clearing || term_[i] == '-';
      if (term_[i] == 'i') fold = !clearing;
      if (term_[i] == 's') dot_nl = !clearing;
    }
    if (At(term_, i, ':')) {
      Push();
      frames_.back().fold = fold;
      frames_.back().dot_nl = dot_nl;
      return i + 1;
    }
    if (At(term_, i, ')')) {
      frames_.back().fold = fold;
      frames_.back().dot_nl = dot_nl;
      return i + 1;
    }
    return i;
  }

  std::string_view term_;
  std::vector<Frame> frames_;
  bool top_alternative_ = false;
  std::vector<TermBranch>* branches_;
  std::bitset<128> ascii_;                                       // of the alternative at the top being read
  std::vector<std::pair<std::string, std::bitset<128>>> atoms_;  // asked of the engine already
};

// The term with a 'P' before the '<' of each (?<name> group: the spelling this engine knows.
std::string WithPythonNames(std::string_view term, const std::vector<std::size_t>& perl_names) {
  std::string spelled;
  spelled.reserve(term.size() + perl_names.size());
  std::size_t from = 0;
  for (const std::size_t at : perl_names) {
    spelled.append(term.substr(from, at - from)).push_back('P');
    from = at;
  }
  return spelled.append(term.substr(from));
}

class EngineCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "re2"; }

  std::string message(int value) const override {
    switch (static_cast<RE2::ErrorCode>(value)) {
      case RE2::NoError: return "no error";
      case RE2::ErrorInternal: return "unexpected error";
      case RE2::ErrorBadEscape: return "invalid escape sequence";
      case RE2::ErrorBadCharClass: return "invalid character class";
      case RE2::ErrorBadCharRange: return "invalid character class range";
      case RE2::ErrorMissingBracket: return "missing ]";
      case RE2::ErrorMissingParen: return "missing )";
      case RE2::ErrorUnexpectedParen: return "unexpected )";
      case RE2::ErrorTrailingBackslash: return "trailing \\";
      case RE2::ErrorRepeatArgument: return "no argument for repetition operator";
      case RE2::ErrorRepeatSize: return "invalid repetition size";
      case RE2::ErrorRepeatOp: return "bad repetition operator";
      case RE2::ErrorBadPerlOp: return "invalid perl operator";
      case RE2::ErrorBadUTF8: return "invalid UTF-8";
      case RE2::ErrorBadNamedCapture: return "invalid named capture group";
      case RE2::ErrorPatternTooLarge: return "pattern too large";
    }
    return "unknown error";
  }
};

boost::system::error_code EngineError(RE2::ErrorCode code) { return {code, PatternCategory()}; }

}  // namespace

RE2::Options PatternOptions(std::int64_t budget, RE2::Options::Encoding encoding) {
  RE2::Options options;
  options.set_encoding(encoding);
  // Perl mode: Perl classes, word boundaries and \A \z, with ^ and $ only at the very ends.
  options.set_posix_syntax(false);
  options.set_longest_match(false);
  options.set_literal(false);
  options.set_case_sensitive(true);
  options.set_dot_nl(false);
  options.set_never_nl(false);  // negated classes and \s may match a line feed
  options.set_max_mem(budget);
  options.set_log_errors(false);
  return options;
}

const boost::system::error_category& PatternCategory() {
  static const EngineCategory category;
  return category;
}

errors::Result<std::unique_ptr<const re2::RE2>> CompilePattern(std::string_view term) {
  if (term.size() > kMaxTermLength) return EngineError(RE2::ErrorPatternTooLarge);
  // The term is refused before the engine spends memory and time on it: the engine does not
  // bound nesting at all, and it reads a count of ten or more digits as literal text.
  const Reading reading = ReadTerm(term);
  if (reading.nesting > kMaxGroupNesting) return errors::Errc::kNestingTooDeep;
  if (reading.largest_count > kMaxRepeatCount) return EngineError(RE2::ErrorRepeatSize);
  std::string spelled;
  if (!reading.perl_names.empty()) spelled = WithPythonNames(term, reading.perl_names);
  const std::string_view text = reading.perl_names.empty() ? term : std::string_view(spelled);
  const re2::StringPiece piece(text.data(), text.size());
  auto pattern = std::make_unique<const RE2>(piece, PatternOptions());
  if (!pattern->ok()) return EngineError(pattern->error_code());
  return pattern;
}

// Compiled once more rather than at the larger budget at once: the budget also bounds the
// program, so which terms compile would change with it.
std::unique_ptr<const re2::RE2> RoomyPattern(std::unique_ptr<const re2::RE2> pattern) {
  const std::int64_t budget = WalkBudget(pattern->ProgramSize());
  if (budget == pattern->options().max_mem()) return pattern;
  auto roomy = std::make_unique<const RE2>(pattern->pattern(), PatternOptions(budget));
  return roomy->ok() ? std::move(roomy) : std::move(pattern);
}

std::size_t GroupNesting(std::string_view pattern) { return ReadTerm(pattern).nesting; }

TermShape ShapeOf(std::string_view term) { return ShapeReader(term).Read(); }

std::vector<TermBranch> BranchesOf(std::string_view term) {
  std::vector<TermBranch> branches;
  ShapeReader(term, &branches).Read();
  return branches;
}

}  // namespace models
