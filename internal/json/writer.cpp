#include "internal/json/writer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "internal/scan/scan.hpp"
#include "internal/utf8/utf8.hpp"

namespace json {
namespace {

void AppendEscape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {  // other control bytes and the HTML-significant "<", ">", "&"
      constexpr std::string_view hex = "0123456789abcdef";
      out += "\\u00";
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0x0F]);
    }
  }
}

// The escape for the multi-byte sequence at text[i], if it needs one, and its length.
std::pair<std::string_view, std::size_t> MultiByteEscape(std::string_view text, std::size_t i) {
  const std::size_t length = utf8::SequenceLength(text, i);
  if (length == 0) return {"\\ufffd", 1};
  const std::string_view sequence = text.substr(i, length);
  if (sequence == "\xE2\x80\xA8") return {"\\u2028", length};
  if (sequence == "\xE2\x80\xA9") return {"\\u2029", length};
  return {{}, length};
}

// Writes `text` quoted at `at` and gives the end, if nothing in it needs an escape; gives
// nullptr if something does. `at` has room for the text and its quotes.
char* PutPlainString(char* at, std::string_view text) {
  if (scan::native::JsonCopyEnd(text, 0) != text.size()) return nullptr;
  *at++ = '"';
  at = std::copy(text.begin(), text.end(), at);
  *at++ = '"';
  return at;
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  std::size_t i = scan::native::JsonCopyEnd(text, 0);
  out.push_back('"');
  // Nothing to escape, the common case: the text in one piece between its quotes.
  if (i == text.size()) {
    out.append(text);
    out.push_back('"');
    return;
  }

  // Something to escape at `i`: go on piece by piece.
  std::size_t run = 0;  // start of the bytes that go out unchanged
  for (;;) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {  // a multi-byte sequence; any other byte the scan stops at is escaped
      const auto [escape, length] = MultiByteEscape(text, i);
      i += length;
      if (!escape.empty()) {
        out.append(text.data() + run, i - length - run);
        out.append(escape);
        run = i;
      }
    } else {
      out.append(text.data() + run, i - run);
      AppendEscape(out, byte);
      run = ++i;
    }
    i = scan::native::JsonCopyEnd(text, i);
    if (i == text.size()) break;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void AppendObject(std::string& out, std::span<const ConstMember> record) {
  out.push_back('{');
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i != 0) out.push_back(',');
    // A record's keys are its fields' lower-case names, which need no escape (Record checks).
    out.push_back('"');
    out.append(record[i].key);
    out.append("\":", 2);
    AppendString(out, record[i].text);
  }
  out.push_back('}');
}

std::size_t PlainObjectSize(std::span<const ConstMember> record) {
  // A comma before it, its braces, and for each field a comma, the key and the text in
  // quotes, and a colon.
  std::size_t size = 2 + record.size() * 6;
  for (const ConstMember& member : record) size += member.key.size() + member.text.size();
  return size;
}

char* PutPlainObject(char* at, const char* end, bool comma, std::span<const ConstMember> record) {
  if (static_cast<std::size_t>(end - at) < PlainObjectSize(record)) return nullptr;
  if (comma) *at++ = ',';
  *at++ = '{';
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i != 0) *at++ = ',';
    *at++ = '"';
    at = std::copy(record[i].key.begin(), record[i].key.end(), at);
    *at++ = '"';
    *at++ = ':';
    at = PutPlainString(at, record[i].text);
    if (at == nullptr) return nullptr;
  }
  *at++ = '}';
  return at;
}

void Reserve(std::string& out, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  constexpr std::uintptr_t kPage = 4096;
  const bool fresh = out.capacity() < out.size() + size;
  out.reserve(out.size() + size);
  if (!fresh || size < 2 * kHugePage) return;
  // Both are mere hints, so their failure changes nothing: huge pages where whole ones fit
  // in the new room, then every page of it mapped in one call instead of one fault each.
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data() + out.size());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  const std::uintptr_t page = begin & ~(kPage - 1);
  ::madvise(reinterpret_cast<void*>(page), begin + size - page, MADV_POPULATE_WRITE);
}

}  // namespace json
