/*
 * Both settings go through one helper, so they share the same fallback rule.
 */
#include "cmd/dornavelt/settings.hpp"

#include <cstdlib>

namespace dornavelt {
namespace {

std::string Setting(const char* name, const char* fallback) {
  const char* const value = std::getenv(name);
  // Either pointer is copied into the returned string, so no caller keeps a pointer into the
  // environment.
  return value == nullptr || *value == '\0' ? fallback : value;
}

}  // namespace

std::string UsersFileSetting() { return Setting("USERS_FILE", "users.json"); }

std::string PortSetting() { return Setting("PORT", "8080"); }

}  // namespace dornavelt
