#pragma once

#include <string>

#include "internal/models/result.hpp"
#include "internal/models/user.hpp"

namespace models {

// The directory file: USERS_FILE, or "users.json" in the working directory when that is
// unset or empty.
std::string UsersFilePath();

// Reads a directory file: a JSON array of objects holding exactly the string members
// "username", "password" (plain) and "token", in directory order. The error is one line
// naming the file, the entry and the fault; it never holds a password or a token.
Result<Users> ReadUsersFile(const std::string& path);

// Fills AuthorizedUsers from UsersFilePath(). A file that cannot be loaded ends the
// process with its error line on standard error and status 1.
void LoadAuthorizedUsers();

}  // namespace models
