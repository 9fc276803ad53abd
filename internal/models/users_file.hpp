#pragma once

#include <boost/system/result.hpp>
#include <string>

#include "internal/json/reader.hpp"
#include "internal/models/user.hpp"

namespace models {

// Why a directory file was refused.
struct LoadError {
  enum class Step { kOpen, kRead, kParse };

  Step step = Step::kOpen;
  boost::system::error_code code;  // the system's reason, when opening or reading failed
  json::DocumentError document;    // the fault, when the text was refused

  // One line naming the file, the entry and the fault; it never holds a password or a token:
  // `users file "x.json": entry 2: invalid UTF-8 in string at line 2, column 39`.
  std::string Describe(std::string_view path) const;
};

// Reads a directory file: a JSON array of objects holding exactly the string members
// "username", "password" (plain) and "token", in directory order.
[[nodiscard]] boost::system::result<Users, LoadError> ReadUsersFile(const std::string& path);

}  // namespace models
