#pragma once

#include <array>
#include <boost/system/result.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/json/record.hpp"

namespace json {

// Reads exactly one JSON value from the start of `input` (a request body) into the
// record's fields, by the lenient body rules: keys matched exactly or by simple case
// folding, unknown keys skipped, null keeps a field, nothing after the value examined.
// Running out of bytes before the value ends is a failure. After a failure the fields may
// hold strings read before the fault.
[[nodiscard]] errors::Result<void> ReadValue(std::string_view input, std::span<const MutableMember> record);

template <Record R>
[[nodiscard]] errors::Result<void> ReadValue(std::string_view input, R& record) {
  const auto members = MembersOf(record);
  return ReadValue(input, std::span<const MutableMember>(members));
}

// Why a document was refused, and where: the 1-based line and column (in bytes) of the
// fault and, where it lies inside an element, the element's 0-based index.
struct DocumentError {
  boost::system::error_code code;
  std::string member;  // the member name the fault is about, if it is about one
  std::size_t line = 0;
  std::size_t column = 0;
  std::optional<std::size_t> entry;

  // The fault without its place: `unknown member "role"`.
  std::string Message() const;
};

template <class T>
using DocumentResult = boost::system::result<T, DocumentError>;

// Receives each element of a document as soon as it is read: its texts in the order of
// the keys. It may move them out; the reader does not look at them again.
using RowSink = std::function<void(std::span<std::string> row)>;

// Reads a whole document (a file): one JSON array of objects followed only by whitespace.
// Each element must be an object holding exactly the given keys (compared byte for byte),
// each once, each with a string value; invalid UTF-8 and lone surrogate escapes are
// refused, not repaired. Elements reach `sink` in order.
[[nodiscard]] DocumentResult<void> ReadDocument(std::string_view input, std::span<const std::string_view> keys,
                                                const RowSink& sink);

template <Record R>
[[nodiscard]] DocumentResult<std::vector<R>> ReadDocument(std::string_view input) {
  static constexpr auto kFields = R::Fields();
  std::array<std::string_view, kFields.size()> keys{};
  for (std::size_t i = 0; i < kFields.size(); ++i) keys[i] = kFields[i].key;
  std::vector<R> out;
  const auto read = ReadDocument(input, keys, [&out](std::span<std::string> row) {
    R& record = out.emplace_back();
    for (std::size_t i = 0; i < kFields.size(); ++i) record.*kFields[i].member = std::move(row[i]);
  });
  if (!read) return read.error();
  return out;
}

}  // namespace json
