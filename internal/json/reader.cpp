#include "internal/json/reader.hpp"

#include <algorithm>

#include "internal/ascii/ascii.hpp"
#include "internal/json/parser.hpp"
#include "internal/json/string_decode.hpp"
#include "internal/json/writer.hpp"

namespace json {
namespace {

using detail::BadText;
using detail::DecodeRepairing;
using detail::DecodeString;
using detail::Event;
using detail::Fault;
using detail::Parsed;
using detail::Parser;
using detail::Token;
using errors::Errc;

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
    DecodeRepairing(key.text, scratch);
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

std::string Quoted(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

// Reads a document, keeping what an error needs to say where it lies.
class DocumentReader {
 public:
  DocumentReader(std::string_view input, std::span<const std::string_view> keys)
      : input_(input), keys_(keys), parser_(input), row_(keys.size()) {}

  DocumentResult<void> Read(const RowSink& sink) {
    Event event;
    if (auto step = parser_.Next(event); !step) return Fail(step.error());
    if (event.token != Token::kBeginArray) return Fail(Errc::kNotAnArray, event.offset);
    for (std::size_t index = 0;; ++index) {
      if (auto step = parser_.Next(event); !step) return Fail(step.error());
      if (event.token == Token::kEndArray) break;
      entry_ = index;
      if (event.token != Token::kBeginObject) return Fail(Errc::kEntryNotObject, event.offset);
      if (auto entry = ReadEntry(); !entry) return entry.error();
      sink(row_);
      entry_.reset();
    }
    if (const std::size_t rest = parser_.SkipWhitespace(); rest != input_.size()) {
      return Fail(Errc::kTrailingCharacters, rest);
    }
    return {};
  }

 private:
  DocumentResult<void> ReadEntry() {
    seen_.assign(keys_.size(), false);
    Event event;
    for (;;) {
      if (auto step = parser_.Next(event); !step) return Fail(step.error());
      if (event.token == Token::kEndObject) break;
      const std::size_t key_offset = event.offset;
      std::string_view key = event.text;
      if (!event.plain) {
        key_.clear();
        if (auto step = Decode(event, key_); !step) return Fail(step.error());
        key = key_;
      }
      const auto found = std::find(keys_.begin(), keys_.end(), key);
      if (found == keys_.end()) return Fail(Errc::kUnknownMember, key_offset, key);
      const auto index = static_cast<std::size_t>(found - keys_.begin());
      if (seen_[index]) return Fail(Errc::kDuplicateMember, key_offset, key);
      seen_[index] = true;
      if (auto step = parser_.Next(event); !step) return Fail(step.error());
      if (event.token != Token::kString) return Fail(Errc::kMemberNotString, event.offset, key);
      // The sink may have moved the previous element's text out: start from empty.
      row_[index].clear();
      if (event.plain) {
        row_[index].assign(event.text);  // ASCII without escapes is its own decoding
      } else if (auto step = Decode(event, row_[index]); !step) {
        return Fail(step.error());
      }
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (!seen_[i]) return Fail(Errc::kMissingMember, event.offset, keys_[i]);
    }
    return {};
  }

  // Decodes a string event, placing a fault at its position in the whole input.
  Parsed Decode(const Event& event, std::string& out) const {
    auto decoded = DecodeString(event.text, out, BadText::kRefuse);
    if (decoded) return decoded;
    Fault fault = decoded.error();
    fault.offset += static_cast<std::size_t>(event.text.data() - input_.data());
    return fault;
  }

  DocumentError Fail(const Fault& fault) const { return Fail(fault.code, fault.offset); }

  // Lines and columns are 1-based; a column counts bytes from the start of its line.
  DocumentError Fail(Errc code, std::size_t offset, std::string_view member = {}) const {
    const std::string_view before = input_.substr(0, offset);
    const std::size_t line_start = before.rfind('\n') + 1;  // npos + 1 == 0: the first line
    return DocumentError{code, std::string(member), 1 + static_cast<std::size_t>(std::ranges::count(before, '\n')),
                         offset - line_start + 1, entry_};
  }

  std::string_view input_;
  std::span<const std::string_view> keys_;
  Parser parser_;
  std::optional<std::size_t> entry_;  // the element being read, if any
  std::vector<std::string> row_;      // the element's texts, in the order of keys_
  std::vector<bool> seen_;
  std::string key_;  // a key that needed decoding
};

}  // namespace

errors::Result<void> ReadValue(std::string_view input, std::span<const MutableMember> record) {
  const auto failed = [](const Fault& fault) { return errors::make_error_code(fault.code); };
  Parser parser(input);
  Event event;
  if (auto step = parser.Next(event); !step) return failed(step.error());
  if (event.token == Token::kNull) return {};
  if (event.token != Token::kBeginObject) return Errc::kNotAnObject;
  std::string scratch;
  for (;;) {
    if (auto step = parser.Next(event); !step) return failed(step.error());
    if (event.token == Token::kEndObject) return {};
    std::string* const field = FieldFor(record, event, scratch);
    if (auto step = parser.Next(event); !step) return failed(step.error());
    if (field == nullptr) {
      if (auto step = parser.Skip(event); !step) return failed(step.error());
    } else if (event.token == Token::kString) {
      field->clear();
      DecodeRepairing(event.text, *field);
    } else if (event.token != Token::kNull) {
      return Errc::kMemberNotText;
    }
  }
}

std::string DocumentError::Message() const {
  const std::string quoted = Quoted(member);
  if (code == Errc::kMemberNotString) return "member " + quoted + " is not a string";
  if (member.empty()) return code.message();
  return code.message() + " " + quoted;
}

DocumentResult<void> ReadDocument(std::string_view input, std::span<const std::string_view> keys, const RowSink& sink) {
  return DocumentReader(input, keys).Read(sink);
}

}  // namespace json
