#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/record.hpp"

namespace json {

// Appends `text` as a JSON string, quotes included, with the service's escapes
// (HTML-significant characters, U+2028/U+2029, one \ufffd per invalid UTF-8 byte).
void AppendString(std::string& out, std::string_view text);

// Appends one record as a compact object, fields in record order. No trailing newline. The
// keys must be plain lower-case names, as every Record's are: they go out as they stand.
void AppendObject(std::string& out, std::span<const ConstMember> record);

template <Record R>
void AppendValue(std::string& out, const R& record) {
  const auto members = MembersOf(record);
  AppendObject(out, std::span<const ConstMember>(members));
}

// Appends a list of records as a compact array; an empty list is "[]".
template <Record R>
void AppendValue(std::string& out, std::span<const R> records) {
  // Room for the whole text at once, unless escapes lengthen it: a large reply is not
  // copied again and again as it grows.
  std::size_t size = 2;
  for (const R& record : records) {
    size += 2 + R::Fields().size() * 6;
    for (const auto& field : R::Fields()) size += field.key.size() + (record.*field.member).size();
  }
  out.reserve(out.size() + size);
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out.push_back(',');
    AppendValue(out, records[i]);
  }
  out.push_back(']');
}

template <Record R>
void AppendValue(std::string& out, const std::vector<R>& records) {
  AppendValue(out, std::span<const R>(records));
}

}  // namespace json
