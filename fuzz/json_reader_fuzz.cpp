// Feeds arbitrary bytes to both reader entry points. Whatever the reader stores must be
// valid UTF-8, a stored text written out and read back must come back unchanged, and the
// scans under the reader and the writer must agree with their scalar bodies on the input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/scan_agreement.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"
#include "tests/support/utf8_reference.hpp"

namespace {

struct Login {
  std::string Username;
  std::string Password;
  static constexpr auto Fields() {
    return std::array{json::Field{"username", &Login::Username}, json::Field{"password", &Login::Password}};
  }
};

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz_support::CheckScansAgree(input);

  const auto valid = [](std::string_view text) { return utf8_reference::WellFormedCount(text).has_value(); };
  Login login;
  const bool read = static_cast<bool>(json::ReadValue(input, login));
  Check(valid(login.Username) && valid(login.Password));
  if (read) {
    std::string body;
    json::AppendValue(body, login);
    Login again;
    Check(static_cast<bool>(json::ReadValue(body, again)));
    Check(again.Username == login.Username && again.Password == login.Password);
  }

  if (const auto rows = json::ReadDocument<Login>(input)) {
    for (const auto& row : *rows) Check(valid(row.Username) && valid(row.Password));
  }
  return 0;
}
