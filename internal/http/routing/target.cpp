/*
 * Splits request targets into path and query, dropping the scheme and authority of an
 * absolute-form target, and checks percent-escapes and Host values. The RequestText overload
 * stores the parts as offsets into the text's target rather than as views.
 */
#include "internal/http/routing/target.hpp"

#include <algorithm>
#include <cctype>

#include "internal/ascii/ascii.hpp"

namespace http {
namespace {

// Length of "scheme://authority" at the start of an absolute-form target, or 0.
std::size_t AbsolutePrefix(std::string_view target) {
  const std::size_t colon = target.find("://");
  // A "://" at position 0 would leave an empty scheme.
  if (colon == 0 || colon == std::string_view::npos) return 0;
  const std::string_view scheme = target.substr(0, colon);
  const bool is_scheme =
      std::isalpha(static_cast<unsigned char>(scheme.front())) && std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  if (!is_scheme) return 0;
  return std::min(target.find_first_of("/?", colon + 3), target.size());
}

// Unreserved characters and sub-delimiters, the characters of a host name.
constexpr auto kHostChars =
    ascii::ByteSet("-._~!$&'()*+,;=0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");

constexpr bool IsHostChar(char c) { return kHostChars[static_cast<unsigned char>(c)]; }

}  // namespace

TargetParts SplitTarget(std::string_view target) {
  // An origin-form target skips the scheme check.
  if (!target.starts_with('/')) target.remove_prefix(AbsolutePrefix(target));
  const std::size_t question = target.find('?');
  // The query's data is then null, and that tells "no '?'" apart from an empty query after "?".
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

void SplitTarget(RequestText& text) {
  const std::string_view target = text.View(text.target);
  const TargetParts parts = SplitTarget(target);
  const auto span = [&](std::string_view part) {
    // A part's offset is its distance into the target plus the target's own offset in the text.
    return RequestText::Span{text.target.offset + static_cast<std::size_t>(part.data() - target.data()), part.size()};
  };
  text.path = span(parts.path);
  text.query =
      parts.query.data() == nullptr ? RequestText::Span{text.target.offset + target.size(), 0} : span(parts.query);
}

int EscapedByte(std::string_view text, std::size_t at) {
  // All three bytes must exist, so a trailing "%4" gives -1.
  if (at + 2 >= text.size() || text[at] != '%') return -1;
  const int high = ascii::HexValue(text[at + 1]);
  const int low = ascii::HexValue(text[at + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

bool HasValidEscapes(std::string_view text) {
  // The search resumes three bytes on, past a valid escape, so in "%25" the escaped '%' is not
  // looked at again.
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 3)) {
    if (EscapedByte(text, at) < 0) return false;
  }
  return true;
}

bool IsValidHost(std::string_view value) {
  std::size_t at = 0;
  if (value.starts_with('[')) {
    // IPv6 and the future forms use these characters and ":" alone.
    at = 1;
    while (at < value.size() && (IsHostChar(value[at]) || value[at] == ':')) ++at;
    // "[]", a missing ']' and any other byte inside the brackets are refused.
    if (at == 1 || at == value.size() || value[at] != ']') return false;
    ++at;
  } else {
    bool escaped = false;
    for (; at < value.size() && (IsHostChar(value[at]) || value[at] == '%'); ++at) escaped |= value[at] == '%';
    // Escapes are checked only over the host part, and only when a '%' was seen.
    if (escaped && !HasValidEscapes(value.substr(0, at))) return false;
  }
  // The host may be empty, so ":80" is accepted.
  if (at == value.size()) return true;
  if (value[at] != ':') return false;
  for (++at; at < value.size(); ++at) {
    // The port may have no digits, so "host:" is accepted.
    if (value[at] < '0' || value[at] > '9') return false;
  }
  return true;
}

}  // namespace http
