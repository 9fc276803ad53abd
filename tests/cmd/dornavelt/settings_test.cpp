/*
 * Checks that each setting reads its environment variable, gives its default when the variable is
 * unset or set to an empty string, and passes any other value through unchanged.
 */
#include "cmd/dornavelt/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace dornavelt {
namespace {

TEST(Settings, ComeFromTheEnvironmentWithDefaults) {
  const struct {
    const char* name;
    std::string (*read)();
    const char* fallback;
  } settings[] = {{"USERS_FILE", UsersFileSetting, "users.json"}, {"PORT", PortSetting, "8080"}};
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.name);
    ::unsetenv(setting.name);
    EXPECT_EQ(setting.read(), setting.fallback);
    ::setenv(setting.name, "", 1);
    // An empty value counts as unset.
    EXPECT_EQ(setting.read(), setting.fallback);
    ::setenv(setting.name, " dir/other file.json ", 1);  // unchanged: nothing is trimmed
    EXPECT_EQ(setting.read(), " dir/other file.json ");
    ::unsetenv(setting.name);
  }
}

}  // namespace
}  // namespace dornavelt
