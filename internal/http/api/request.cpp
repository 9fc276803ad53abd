/*
 * Keeps a request's text in one arena string and refers to its pieces by offset. Keep and
 * KeepField append to it, Clear empties it for the next request, and RequestHeaders::Get scans the
 * field lines in order.
 */
#include "internal/http/api/request.hpp"

#include <algorithm>

#include "internal/ascii/ascii.hpp"
#include "internal/http/api/buffer_reuse.hpp"

namespace http {

RequestText::Span RequestText::Keep(std::string_view text) {
  // The offset is taken before the append, so it marks where `text` begins: with arena "GET",
  // Keep("/a") gives {3, 2}.
  const Span span{arena.size(), text.size()};
  arena.append(text);
  return span;
}

void RequestText::KeepField(std::string_view name, std::string_view value) {
  // Only the first field sets the start, and every later field follows it in the arena.
  if (fields == std::string::npos) fields = arena.size();
  arena.append(name).append(1, ':').append(value).append(1, '\n');
}

void RequestText::Clear() { Clear(kKeptCapacity); }

void RequestText::Clear(std::size_t kept) {
  ClearKeepingLittle(arena, kept);
  method = {};
  target = {};
  path = {};
  query = {};
  fields = std::string::npos;
  ClearKeepingLittle(body, kept);
}

std::optional<std::string_view> RequestHeaders::Get(std::string_view name) const {
  if (text_->fields == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text_->arena).substr(text_->fields);
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    // The min keeps the cut in range if the last line has no line feed.
    rest.remove_prefix(std::min(line.size() + 1, rest.size()));
    const std::size_t colon = line.find(':');
    // The first match wins, and the value is what follows the colon: "Host:x" gives "x".
    if (ascii::EqualsIgnoringCase(line.substr(0, colon), name)) return line.substr(colon + 1);
  }
  return std::nullopt;
}

}  // namespace http
