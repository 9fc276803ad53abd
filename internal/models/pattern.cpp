#include "internal/models/pattern.hpp"

#include <algorithm>
#include <string>

namespace models {
namespace {

// The index just past the character class whose '[' is at `open`. A ']' right after the
// opening (or after '^') is a literal, and [:name:] holds a ']' of its own.
std::size_t SkipClass(std::string_view pattern, std::size_t open) {
  std::size_t i = open + 1;
  if (i < pattern.size() && pattern[i] == '^') ++i;
  if (i < pattern.size() && pattern[i] == ']') ++i;
  while (i < pattern.size() && pattern[i] != ']') {
    if (pattern[i] == '\\') {
      i += 2;
    } else if (pattern.substr(i, 2) == "[:") {
      const auto end = pattern.find(":]", i + 2);
      i = end == std::string_view::npos ? i + 1 : end + 2;
    } else {
      ++i;
    }
  }
  return i + 1;
}

// Whether the '(' at `open` only sets flags, as in (?i) or (?s-m): it opens no group.
bool SetsFlagsOnly(std::string_view pattern, std::size_t open) {
  if (pattern.substr(open + 1, 1) != "?") return false;
  const std::size_t end = pattern.find_first_not_of("imsU-", open + 2);
  return end != std::string_view::npos && end > open + 2 && pattern[end] == ')';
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

RE2::Options PatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  // Perl mode: Perl classes, word boundaries and \A \z, with ^ and $ only at the very ends.
  options.set_posix_syntax(false);
  options.set_longest_match(false);
  options.set_literal(false);
  options.set_case_sensitive(true);
  options.set_dot_nl(false);
  options.set_never_nl(false);  // negated classes and \s may match a line feed
  options.set_log_errors(false);
  return options;
}

}  // namespace

const boost::system::error_category& PatternCategory() {
  static const EngineCategory category;
  return category;
}

errors::Result<std::unique_ptr<const re2::RE2>> CompilePattern(std::string_view term) {
  // The engine itself does not bound nesting, so deep patterns are refused before it
  // spends memory and time on them.
  if (GroupNesting(term) > kMaxGroupNesting) return errors::Errc::kNestingTooDeep;
  auto pattern = std::make_unique<const RE2>(re2::StringPiece(term.data(), term.size()), PatternOptions());
  if (!pattern->ok()) return boost::system::error_code(pattern->error_code(), PatternCategory());
  return pattern;
}

std::size_t GroupNesting(std::string_view pattern) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\' && pattern.substr(i + 1, 1) == "Q") {
      // Inside a quoted run only \E is special; an unterminated run quotes the rest.
      const auto end = pattern.find("\\E", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 2;
    } else if (c == '\\') {
      i += 2;
    } else if (c == '[') {
      i = SkipClass(pattern, i);
    } else if (c == '(' && SetsFlagsOnly(pattern, i)) {
      i = pattern.find(')', i) + 1;
    } else {
      if (c == '(') deepest = std::max(deepest, ++depth);
      if (c == ')' && depth > 0) --depth;
      ++i;
    }
  }
  return deepest;
}

}  // namespace models
