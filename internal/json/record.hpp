#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace json {

// One text field of a record, bound to its lower-case JSON key. A record type lists its
// fields once, in order, from a static member function:
//
//   struct LoginRequest {
//     std::string Username;
//     std::string Password;
//     static constexpr auto Fields() {
//       return std::array{json::Field{"username", &LoginRequest::Username},
//                         json::Field{"password", &LoginRequest::Password}};
//     }
//   };
template <class R>
struct Field {
  std::string_view key;
  std::string R::*member;
};
template <class R>
Field(const char*, std::string R::*) -> Field<R>;

// Keys are lower-case names (letters, digits, "_"): the writer puts them out without escapes.
template <class R>
constexpr bool HasPlainKeys() {
  for (const auto& field : R::Fields()) {
    if (field.key.empty()) return false;
    for (const char c : field.key) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
  }
  return true;
}

template <class R>
concept Record = requires {
  R::Fields();
}
&&HasPlainKeys<R>();

// Type-erased views of a record's fields, so the reader and writer are not templates.
struct MutableMember {
  std::string_view key;
  std::string* text;
};
struct ConstMember {
  std::string_view key;
  std::string_view text;
};

template <Record R>
auto MembersOf(R& record) {
  constexpr auto fields = R::Fields();
  std::array<MutableMember, fields.size()> out{};
  for (std::size_t i = 0; i < fields.size(); ++i) out[i] = {fields[i].key, &(record.*fields[i].member)};
  return out;
}

template <Record R>
auto MembersOf(const R& record) {
  constexpr auto fields = R::Fields();
  std::array<ConstMember, fields.size()> out{};
  for (std::size_t i = 0; i < fields.size(); ++i) out[i] = {fields[i].key, record.*fields[i].member};
  return out;
}

}  // namespace json
