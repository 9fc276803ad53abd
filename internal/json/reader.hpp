#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/record.hpp"

namespace json {

struct ReadError {
  std::string message;
  // 1-based position of the fault; ReadValue leaves both 0 (DocumentError carries them).
  std::size_t line = 0;
  std::size_t column = 0;
};

// Reads exactly one JSON value from the start of `input` (a request body) into the
// record's fields, by the lenient body rules: keys matched exactly or by simple case
// folding, unknown keys skipped, null keeps a field, nothing after the value examined.
// Running out of bytes before the value ends is a failure. Absent result means success;
// after a failure the fields may hold strings read before the fault.
std::optional<ReadError> ReadValue(std::string_view input, std::span<const MutableMember> record);

template <Record R>
std::optional<ReadError> ReadValue(std::string_view input, R& record) {
  const auto members = MembersOf(record);
  return ReadValue(input, std::span<const MutableMember>(members));
}

// Reads a whole document (a file): one JSON array of objects followed only by whitespace.
// Each element must be an object holding exactly the record's keys (compared byte for
// byte), each once, each with a string value; invalid UTF-8 and lone surrogate escapes are
// refused, not repaired. Errors carry the 1-based line and column (in bytes) of the fault
// and, where it lies inside an element, the element's 0-based index in `entry`.
struct DocumentError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::optional<std::size_t> entry;
};

std::optional<DocumentError> ReadDocument(std::string_view input, std::span<const std::string_view> keys,
                                          std::vector<std::vector<std::string>>& rows);

template <Record R>
std::optional<DocumentError> ReadDocument(std::string_view input, std::vector<R>& out) {
  constexpr auto fields = R::Fields();
  std::array<std::string_view, fields.size()> keys{};
  for (std::size_t i = 0; i < fields.size(); ++i) keys[i] = fields[i].key;
  std::vector<std::vector<std::string>> rows;
  if (auto err = ReadDocument(input, std::span<const std::string_view>(keys), rows)) return err;
  out.clear();
  out.reserve(rows.size());
  for (auto& row : rows) {
    R record{};
    for (std::size_t i = 0; i < fields.size(); ++i) record.*fields[i].member = std::move(row[i]);
    out.push_back(std::move(record));
  }
  return std::nullopt;
}

}  // namespace json
