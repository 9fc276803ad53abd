// Feeds arbitrary bytes to both reader entry points. Whatever the reader stores must be
// valid UTF-8, and a stored text written out and read back must come back unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"

namespace {

struct Login {
  std::string Username;
  std::string Password;
  static constexpr auto Fields() {
    return std::array{json::Field{"username", &Login::Username}, json::Field{"password", &Login::Password}};
  }
};

// Decodes code point by code point, independently of the library's own check.
bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xE ? 3 : lead >> 3 == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next >> 6 != 0x2) return false;
      cp = cp << 6 | (next & 0x3F);
    }
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  Login login;
  const bool read = !json::ReadValue(input, login).has_value();
  Check(IsValidUtf8(login.Username) && IsValidUtf8(login.Password));
  if (read) {
    std::string body;
    json::AppendValue(body, login);
    Login again;
    Check(!json::ReadValue(body, again).has_value());
    Check(again.Username == login.Username && again.Password == login.Password);
  }

  std::vector<Login> rows;
  if (!json::ReadDocument(input, rows).has_value()) {
    for (const auto& row : rows) Check(IsValidUtf8(row.Username) && IsValidUtf8(row.Password));
  }
  return 0;
}
