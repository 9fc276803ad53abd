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

template <class R>
concept Record = requires {
  R::Fields();
};

// Type-erased views of a record's fields, so the reader and writer are not templates.
struct MutableMember {
  std::string_view key;
  std::string* text;
};
struct ConstMember {
  std::string_view key;
  const std::string* text;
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
  for (std::size_t i = 0; i < fields.size(); ++i) out[i] = {fields[i].key, &(record.*fields[i].member)};
  return out;
}

}  // namespace json
