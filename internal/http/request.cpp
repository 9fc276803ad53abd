/*
 * Keeps request text in one arena, named by offset and length, and finds headers by
 * case-insensitive name.
 */
#include "internal/http/request.hpp"

#include "internal/ascii/ascii.hpp"
#include "internal/http/buffer_reuse.hpp"

namespace http {

// The span is taken before appending, so its offsets stay good after the arena reallocates.
RequestText::Span RequestText::Keep(std::string_view text) {
  const Span span{arena.size(), text.size()};
  arena.append(text);
  return span;
}

void RequestText::Clear() {
  ClearKeepingLittle(arena);
  method = {};
  target = {};
  fields.clear();
  ClearKeepingLittle(body);
}

std::optional<std::string_view> RequestHeaders::Get(std::string_view name) const {
  for (const auto& field : text_->fields) {
    if (ascii::EqualsIgnoringCase(text_->View(field.name), name)) return text_->View(field.value);
  }
  return std::nullopt;
}

}  // namespace http
