#pragma once

#include <array>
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

// Makes room for `size` more bytes in `out`. A text of megabytes is fresh memory from the
// system, so it is asked for in huge pages where the system lends them: writing it then
// takes a handful of page faults instead of one every 4 KiB.
void Reserve(std::string& out, std::size_t size);

template <Record R>
void AppendValue(std::string& out, const R& record) {
  const auto members = MembersOf(record);
  AppendObject(out, std::span<const ConstMember>(members));
}

// What AppendList needs to write a record in place. PlainObjectSize: the most it takes,
// comma before it included, when no text in it needs an escape. PutPlainObject: writes it at
// `at` (after a comma if asked) and gives the end, or gives nullptr if it does not fit
// before `end` or a text in it needs an escape; what it wrote then is to be discarded.
std::size_t PlainObjectSize(std::span<const ConstMember> record);
char* PutPlainObject(char* at, const char* end, bool comma, std::span<const ConstMember> record);

// Appends `count` records of type R as a compact array, "[]" for none, where the texts are
// held elsewhere: `texts(k)` gives the k-th record's texts as one `std::string_view` a
// field, in R's field order. A large reply is built from where its texts already are.
template <Record R, class Texts>
void AppendList(std::string& out, std::size_t count, const Texts& texts) {
  static constexpr auto kFields = R::Fields();
  const auto members = [&](std::size_t k) {
    const auto record = texts(k);
    std::array<ConstMember, kFields.size()> bound{};
    for (std::size_t i = 0; i < kFields.size(); ++i) bound[i] = {kFields[i].key, record[i]};
    return bound;
  };
  // Room for the whole text at once, unless escapes lengthen it: a large reply is not
  // copied again and again as it grows.
  std::size_t size = 2;
  for (std::size_t k = 0; k < count; ++k) size += PlainObjectSize(members(k));
  Reserve(out, size);

  // Written in place while no text needs an escape (the common case); from the first
  // record that has one, piece by piece.
  const std::size_t start = out.size();
  out.resize(start + size);
  char* at = out.data() + start;
  const char* const end = out.data() + out.size();
  *at++ = '[';
  std::size_t k = 0;
  for (; k < count; ++k) {
    char* const next = PutPlainObject(at, end, k != 0, members(k));
    if (next == nullptr) break;
    at = next;
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  for (; k < count; ++k) {
    if (k != 0) out.push_back(',');
    AppendObject(out, members(k));
  }
  out.push_back(']');
}

// Appends a list of records as a compact array; an empty list is "[]".
template <Record R>
void AppendValue(std::string& out, std::span<const R> records) {
  static constexpr auto kFields = R::Fields();
  AppendList<R>(out, records.size(), [records](std::size_t k) {
    std::array<std::string_view, kFields.size()> texts{};
    for (std::size_t i = 0; i < kFields.size(); ++i) texts[i] = records[k].*kFields[i].member;
    return texts;
  });
}

template <Record R>
void AppendValue(std::string& out, const std::vector<R>& records) {
  AppendValue(out, std::span<const R>(records));
}

}  // namespace json
