// Rotates arbitrary bytes with a direction and key taken from the front of the input, and
// aborts unless the result is well-formed UTF-8 with one code point per repaired input code
// point, and unless a direction that moves nothing leaves well-formed text as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/cesar/cesar.hpp"
#include "tests/support/utf8_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 1 + sizeof(std::int64_t);
  if (size < kHeader) return 0;
  // A third of the inputs each go Left, go Right, or take the byte itself as another direction.
  const std::uint8_t selector = data[0];
  const cesar::Direction dir = selector % 3 == 0   ? cesar::Left
                               : selector % 3 == 1 ? cesar::Right
                                                   : static_cast<std::int8_t>(selector);
  std::int64_t key = 0;
  std::memcpy(&key, data + 1, sizeof key);
  const std::string_view input(reinterpret_cast<const char*>(data + kHeader), size - kHeader);

  const std::string output = cesar::Rotate(input, dir, key);
  if (utf8_reference::WellFormedCount(output) != utf8_reference::RepairedCount(input)) std::abort();
  const bool moves = dir == cesar::Left || dir == cesar::Right;
  if (!moves && utf8_reference::WellFormedCount(input) && output != input) std::abort();
  return 0;
}
