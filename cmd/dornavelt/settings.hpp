#pragma once

#include <string>

namespace dornavelt {

// The service's settings, each read once from the environment at start.

// USERS_FILE: the directory file; "users.json" in the working directory when unset or empty.
std::string UsersFileSetting();

// PORT: the port text, unchanged; "8080" when unset or empty.
std::string PortSetting();

}  // namespace dornavelt
