// The server layer on the test route table, for tests that need real sockets.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/http/server.hpp"
#include "tests/http/test_routes.hpp"

int main() {
  const char* const port = std::getenv("PORT");
  const std::string line = std::string("test server on port: ") + port + "\n";
  [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, line.data(), line.size());
  const http::Router router = http::testing::MakeTestRouter();
  const std::string error = http::ListenAndServe(port, router).Describe(port);
  [[maybe_unused]] const auto failed = ::write(STDERR_FILENO, error.data(), error.size());
  return 2;
}
