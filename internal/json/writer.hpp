#pragma once

#include <algorithm>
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

// Writes `text` quoted at `at` and gives the end, if nothing in it needs an escape; gives
// nullptr, having written nothing, if something does. `at` has room for the text and quotes.
char* PutPlainString(char* at, std::string_view text);

// Appends `count` records of type R as a compact array, "[]" for none, where the texts are
// held elsewhere: `texts(k)` gives the k-th record's texts as one `const std::string*` a
// field, in R's field order. A large reply is built from where its texts already are.
template <Record R, class Texts>
void AppendList(std::string& out, std::size_t count, const Texts& texts) {
  static constexpr auto kFields = R::Fields();
  // The most a record without escapes takes: a comma before it, its braces, and for each
  // field a comma, the key and the text in quotes, and a colon.
  const auto plain_size = [&](const auto& record) {
    std::size_t size = 2 + kFields.size() * 6;
    for (std::size_t i = 0; i < kFields.size(); ++i) size += kFields[i].key.size() + record[i]->size();
    return size;
  };
  // Room for the whole text at once, unless escapes lengthen it: a large reply is not
  // copied again and again as it grows.
  std::size_t size = 2;
  for (std::size_t k = 0; k < count; ++k) size += plain_size(texts(k));
  Reserve(out, size);

  // Written in place while no text needs an escape (the common case), each record only
  // where its plain size still fits; from the first that does not, piece by piece.
  const std::size_t start = out.size();
  out.resize(start + size);
  char* at = out.data() + start;
  const char* const end = out.data() + out.size();
  *at++ = '[';
  std::size_t k = 0;
  for (; k < count; ++k) {
    const auto record = texts(k);
    if (static_cast<std::size_t>(end - at) < plain_size(record)) break;
    char* next = at;
    if (k != 0) *next++ = ',';
    *next++ = '{';
    for (std::size_t i = 0; i < kFields.size() && next != nullptr; ++i) {
      if (i != 0) *next++ = ',';
      *next++ = '"';
      next = std::copy(kFields[i].key.begin(), kFields[i].key.end(), next);
      *next++ = '"';
      *next++ = ':';
      next = PutPlainString(next, *record[i]);
    }
    if (next == nullptr) break;
    *next++ = '}';
    at = next;
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  for (; k < count; ++k) {
    if (k != 0) out.push_back(',');
    const auto record = texts(k);
    std::array<ConstMember, kFields.size()> members{};
    for (std::size_t i = 0; i < kFields.size(); ++i) members[i] = {kFields[i].key, record[i]};
    AppendObject(out, std::span<const ConstMember>(members));
  }
  out.push_back(']');
}

// Appends a list of records as a compact array; an empty list is "[]".
template <Record R>
void AppendValue(std::string& out, std::span<const R> records) {
  static constexpr auto kFields = R::Fields();
  AppendList<R>(out, records.size(), [records](std::size_t k) {
    std::array<const std::string*, kFields.size()> texts{};
    for (std::size_t i = 0; i < kFields.size(); ++i) texts[i] = &(records[k].*kFields[i].member);
    return texts;
  });
}

template <Record R>
void AppendValue(std::string& out, const std::vector<R>& records) {
  AppendValue(out, std::span<const R>(records));
}

}  // namespace json
