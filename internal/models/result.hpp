#pragma once

#include <optional>
#include <string>

namespace models {

// Why an operation failed: a short message meant for logs and tests, never for clients.
struct Error {
  std::string message;
};

// A result together with an optional error; an absent error means success.
template <class T>
struct Result {
  T value{};
  std::optional<Error> error;
};

}  // namespace models
