/*
 * Holds one reply's header set and status, and its body. Header names match without regard to
 * ASCII case and are stored in canonical form. The set freezes once a status is fixed, by
 * WriteHeader or by the first Write, which fixes 200. Reset readies the next reply on the
 * connection and keeps the slot vector and the body's buffer.
 */
#include "internal/http/response_writer.hpp"

#include "internal/ascii/ascii.hpp"
#include "internal/http/buffer_reuse.hpp"

namespace http {
namespace {

// "content-type" -> "Content-Type": upper case at the start and after each hyphen.
void AssignCanonical(std::string& out, std::string_view name) {
  out.assign(name);
  bool word_start = true;
  for (char& c : out) {
    // Each byte is cased by whether a hyphen came just before it, so "x-FOO" becomes "X-Foo".
    c = word_start ? ascii::Upper(c) : ascii::Lower(c);
    word_start = c == '-';
  }
}

}  // namespace

void ResponseHeaders::Set(std::string_view name, std::string_view value) {
  if (frozen_) return;
  for (Field& field : std::span(fields_).first(size_)) {
    if (ascii::EqualsIgnoringCase(field.name, name)) {
      field.value.assign(value);
      return;
    }
  }
  // A slot past size_ is reused with its strings' capacity; the vector grows only when every slot
  // is live.
  if (size_ == fields_.size()) fields_.emplace_back();
  Field& field = fields_[size_++];
  AssignCanonical(field.name, name);
  field.value.assign(value);
}

std::string_view ResponseHeaders::Get(std::string_view name) const {
  for (const Field& field : All()) {
    if (ascii::EqualsIgnoringCase(field.name, name)) return field.value;
  }
  return {};
}

void ResponseHeaders::Clear() {
  size_ = 0;
  frozen_ = false;
}

void ResponseWriter::WriteHeader(int status) {
  // The first status wins, and it freezes the headers.
  if (status_ != 0) return;
  status_ = status;
  headers_.Freeze();
}

bool ResponseWriter::Write(std::string_view bytes) {
  WriteHeader(200);
  body_.append(bytes);
  return true;
}

void ResponseWriter::Reset() {
  headers_.Clear();
  status_ = 0;
  ClearKeepingLittle(body_);
}

}  // namespace http
