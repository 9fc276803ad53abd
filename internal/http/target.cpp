#include "internal/http/target.hpp"

#include <algorithm>
#include <cctype>

#include "internal/ascii/ascii.hpp"

namespace http {
namespace {

// Length of "scheme://authority" at the start of an absolute-form target, or 0.
std::size_t AbsolutePrefix(std::string_view target) {
  const std::size_t colon = target.find("://");
  if (colon == 0 || colon == std::string_view::npos) return 0;
  const std::string_view scheme = target.substr(0, colon);
  const bool is_scheme =
      std::isalpha(static_cast<unsigned char>(scheme.front())) && std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  if (!is_scheme) return 0;
  return std::min(target.find_first_of("/?", colon + 3), target.size());
}

}  // namespace

TargetParts SplitTarget(std::string_view target) {
  if (!target.starts_with('/')) target.remove_prefix(AbsolutePrefix(target));
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

bool HasValidEscapes(std::string_view path) {
  for (std::size_t at = path.find('%'); at != std::string_view::npos; at = path.find('%', at + 3)) {
    if (at + 2 >= path.size() || ascii::HexValue(path[at + 1]) < 0 || ascii::HexValue(path[at + 2]) < 0) return false;
  }
  return true;
}

}  // namespace http
