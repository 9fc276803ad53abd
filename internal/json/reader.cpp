#include "internal/json/reader.hpp"

#include <algorithm>

#include "internal/ascii/ascii.hpp"
#include "internal/json/parser.hpp"
#include "internal/json/string_decode.hpp"
#include "internal/json/writer.hpp"

namespace json {
namespace {

using detail::BadText;
using detail::DecodeString;
using detail::Event;
using detail::Fault;
using detail::Parser;
using detail::Token;

// Equality under Unicode simple case folding, for an ASCII `key`. The only code points
// outside ASCII that simple folding maps onto an ASCII letter are U+017F LONG S (onto "s")
// and U+212A KELVIN SIGN (onto "k"), so ASCII case-insensitivity plus these two is exact.
bool FoldEqual(std::string_view text, std::string_view key) {
  std::size_t i = 0;
  for (const char k : key) {
    const char folded = ascii::Lower(k);
    const std::string_view rest = text.substr(i);
    if (!rest.empty() && ascii::Lower(rest.front()) == folded) {
      i += 1;
    } else if (folded == 's' && rest.starts_with("\xC5\xBF")) {
      i += 2;
    } else if (folded == 'k' && rest.starts_with("\xE2\x84\xAA")) {
      i += 3;
    } else {
      return false;
    }
  }
  return i == text.size();
}

// The field a member's key names: equal bytes first, then equal under case folding.
std::string* FieldFor(std::span<const MutableMember> record, const Event& key, std::string& scratch) {
  std::string_view name = key.text;
  if (!key.plain) {
    scratch.clear();
    DecodeString(key.text, scratch, BadText::Repair);
    name = scratch;
  }
  for (const auto& member : record) {
    if (member.key == name) return member.text;
  }
  for (const auto& member : record) {
    if (FoldEqual(name, member.key)) return member.text;
  }
  return nullptr;
}

std::optional<ReadError> Failed(std::string_view message) { return ReadError{std::string(message)}; }

std::string Quoted(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

// Reads a document, keeping what an error needs to say where it lies.
class DocumentReader {
 public:
  DocumentReader(std::string_view input, std::span<const std::string_view> keys)
      : input_(input), keys_(keys), parser_(input) {}

  std::optional<DocumentError> Read(std::vector<std::vector<std::string>>& rows) {
    Event event;
    if (auto fault = parser_.Next(event)) return Fail(*fault);
    if (event.token != Token::BeginArray) return Fail("document is not an array", event.offset);
    for (;;) {
      if (auto fault = parser_.Next(event)) return Fail(*fault);
      if (event.token == Token::EndArray) break;
      entry_ = rows.size();
      if (event.token != Token::BeginObject) return Fail("entry is not an object", event.offset);
      if (auto error = ReadEntry(rows.emplace_back(keys_.size()))) return error;
      entry_.reset();
    }
    if (const std::size_t rest = parser_.SkipWhitespace(); rest != input_.size()) {
      return Fail("trailing characters after the value", rest);
    }
    return std::nullopt;
  }

 private:
  std::optional<DocumentError> ReadEntry(std::vector<std::string>& row) {
    seen_.assign(keys_.size(), false);
    Event event;
    for (;;) {
      if (auto fault = parser_.Next(event)) return Fail(*fault);
      if (event.token == Token::EndObject) break;
      const std::size_t key_offset = event.offset;
      key_.clear();
      if (auto fault = Decode(event, key_)) return Fail(*fault);
      const auto found = std::find(keys_.begin(), keys_.end(), key_);
      if (found == keys_.end()) return Fail("unknown member " + Quoted(key_), key_offset);
      const auto index = static_cast<std::size_t>(found - keys_.begin());
      if (seen_[index]) return Fail("duplicate member " + Quoted(key_), key_offset);
      seen_[index] = true;
      if (auto fault = parser_.Next(event)) return Fail(*fault);
      if (event.token != Token::String) return Fail("member " + Quoted(key_) + " is not a string", event.offset);
      if (auto fault = Decode(event, row[index])) return Fail(*fault);
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (!seen_[i]) return Fail("missing member " + Quoted(keys_[i]), event.offset);
    }
    return std::nullopt;
  }

  // Decodes a string event, placing a fault at its position in the whole input.
  std::optional<Fault> Decode(const Event& event, std::string& out) const {
    auto fault = DecodeString(event.text, out, BadText::Refuse);
    if (fault) fault->offset += static_cast<std::size_t>(event.text.data() - input_.data());
    return fault;
  }

  std::optional<DocumentError> Fail(const Fault& fault) const { return Fail(std::string(fault.message), fault.offset); }

  // Lines and columns are 1-based; a column counts bytes from the start of its line.
  std::optional<DocumentError> Fail(std::string message, std::size_t offset) const {
    const std::string_view before = input_.substr(0, offset);
    const std::size_t line_start = before.rfind('\n') + 1;  // npos + 1 == 0: the first line
    return DocumentError{std::move(message), 1 + static_cast<std::size_t>(std::ranges::count(before, '\n')),
                         offset - line_start + 1, entry_};
  }

  std::string_view input_;
  std::span<const std::string_view> keys_;
  Parser parser_;
  std::optional<std::size_t> entry_;  // the element being read, if any
  std::vector<bool> seen_;
  std::string key_;
};

}  // namespace

std::optional<ReadError> ReadValue(std::string_view input, std::span<const MutableMember> record) {
  Parser parser(input);
  Event event;
  if (auto fault = parser.Next(event)) return Failed(fault->message);
  if (event.token == Token::Null) return std::nullopt;
  if (event.token != Token::BeginObject) return Failed("value is not an object");
  std::string scratch;
  for (;;) {
    if (auto fault = parser.Next(event)) return Failed(fault->message);
    if (event.token == Token::EndObject) return std::nullopt;
    std::string* const field = FieldFor(record, event, scratch);
    if (auto fault = parser.Next(event)) return Failed(fault->message);
    if (field == nullptr) {
      if (auto fault = parser.Skip(event)) return Failed(fault->message);
    } else if (event.token == Token::String) {
      field->clear();
      DecodeString(event.text, *field, BadText::Repair);
    } else if (event.token != Token::Null) {
      return Failed("member value is neither a string nor null");
    }
  }
}

std::optional<DocumentError> ReadDocument(std::string_view input, std::span<const std::string_view> keys,
                                          std::vector<std::vector<std::string>>& rows) {
  rows.clear();
  return DocumentReader(input, keys).Read(rows);
}

}  // namespace json
