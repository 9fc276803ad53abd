#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <string>

#include "internal/json/reader.hpp"
#include "internal/models/user.hpp"

namespace models {

// The largest directory file the loader takes, 1 GiB: far above any real directory (200,000
// users take about 17 MiB), and low enough that a wrong path fails at once and plainly.
inline constexpr std::uint64_t kMaxUsersFileBytes = std::uint64_t{1} << 30;

// Why a directory file was refused.
struct LoadError {
  enum class Step { kOpen, kRead, kNotRegularFile, kTooLarge, kParse, kOutOfMemory };

  Step step = Step::kOpen;
  boost::system::error_code code;  // the system's reason, when opening or reading failed
  json::DocumentError document;    // the fault, when the text was refused
  std::uint64_t size = 0;          // the file's size, when it is too large

  // One line naming the file, the entry and the fault; it never holds a password or a token:
  // `users file "x.json": entry 2: invalid UTF-8 in string at line 2, column 39`.
  std::string Describe(std::string_view path) const;
};

// Reads a directory file: a JSON array of objects holding exactly the string members
// "username", "password" (plain) and "token", in directory order. Only a regular file of at
// most kMaxUsersFileBytes is read; it is parsed in place as its pages come in, so a fault is
// reported without reading what follows it. Running out of memory fails the load.
[[nodiscard]] boost::system::result<Users, LoadError> ReadUsersFile(const std::string& path);

}  // namespace models
