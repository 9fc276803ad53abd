#include "internal/http/request.hpp"

#include "internal/ascii/ascii.hpp"

namespace http {

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const HeaderField& field : fields_) {
    if (ascii::EqualsIgnoringCase(field.name, name)) return field.value;
  }
  return std::nullopt;
}

}  // namespace http
