#include "internal/http/request.hpp"

#include "internal/http/ascii.hpp"

namespace http {

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const HeaderField& field : fields_) {
    if (EqualsIgnoringCase(field.name, name)) return field.value;
  }
  return std::nullopt;
}

}  // namespace http
