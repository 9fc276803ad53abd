// The server layer on the test route table, for tests that need real sockets.
//   REQUEST_BUDGET=N         the memory budget of unfinished requests, in bytes
// and "/budget" tells what the budget has given and how many connections wait for it:
// "used U waiting W\n"; "/thread" names the thread that serves the connection; "/ring"
// tells how many ring completions no operation waited for: "unexpected N\n"; "/fail"
// fails allocations of what follows (below). It is armed by a request once the server is
// up, since start-up itself needs memory that a failing allocator would refuse.
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "internal/http/transport/memory_budget.hpp"
#include "internal/http/transport/ring.hpp"
#include "internal/http/transport/server.hpp"
#include "internal/process/memory.hpp"
#include "tests/http/test_routes.hpp"
#include "tests/support/failing_allocation.hpp"

namespace {

std::size_t SizeSetting(const char* name, std::size_t fallback) {
  const char* const value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

}  // namespace

int main() {
  process::SetAllocationPolicy();
  const char* const port = std::getenv("PORT");
  const std::string line = std::string("test server on port: ") + port + "\n";
  [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, line.data(), line.size());
  http::MemoryBudget budget(SizeSetting("REQUEST_BUDGET", http::kRequestBudget));
  http::Router router = http::testing::MakeTestRouter();
  router.Handle("/budget", [&budget](http::ResponseWriter& writer, const http::Request&) {
    writer.Write("used " + std::to_string(budget.Used()) + " waiting " + std::to_string(budget.Waiting()) + "\n");
  });
  // "/fail?n=N": the N-th allocation from the reply to this request on fails; "/fail?from=N":
  // from then on every allocation of N bytes or more fails; "/fail" disarms the first and
  // tells whether it came: "hit\n" or "missed\n".
  router.Handle("/fail", [](http::ResponseWriter& writer, const http::Request& request) {
    if (request.Query().starts_with("n=")) {
      writer.Write("armed\n");
      test_support::FailNthAllocation(std::strtol(std::string(request.Query().substr(2)).c_str(), nullptr, 10));
    } else if (request.Query().starts_with("from=")) {
      writer.Write("armed\n");
      test_support::FailAllocationsFrom(std::strtoull(std::string(request.Query().substr(5)).c_str(), nullptr, 10));
    } else {
      const bool hit = test_support::NthAllocationFailed();
      test_support::FailNthAllocation(-1);
      writer.Write(hit ? "hit\n" : "missed\n");
    }
  });
  router.Handle("/ring", [](http::ResponseWriter& writer, const http::Request&) {
    writer.Write("unexpected " + std::to_string(http::Ring::UnexpectedCompletions()) + "\n");
  });
  router.Handle("/thread", [](http::ResponseWriter& writer, const http::Request&) {
    writer.Write(std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())) + "\n");
  });
  const std::string error = http::ListenAndServe(port, router, budget).Describe(port);
  [[maybe_unused]] const auto failed = ::write(STDERR_FILENO, error.data(), error.size());
  return 2;
}
