// The server layer on the test route table, for tests that need real sockets.
//   REQUEST_BUDGET=N         the memory budget of unfinished requests, in bytes
//   FAIL_ALLOCATIONS_FROM=N  every allocation of N bytes or more fails
// and "/budget" tells what the budget has given and how many connections wait for it:
// "used U waiting W\n". "/hold" keeps its event loop busy until "/release" comes on another
// connection, or 10 s pass; "/release" answers "released\n" when it ended a hold, else "none\n".
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "internal/http/memory_budget.hpp"
#include "internal/http/server.hpp"
#include "tests/http/test_routes.hpp"
#include "tests/support/failing_allocation.hpp"

namespace {

std::size_t SizeSetting(const char* name, std::size_t fallback) {
  const char* const value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

}  // namespace

int main() {
  const char* const port = std::getenv("PORT");
  const std::string line = std::string("test server on port: ") + port + "\n";
  [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, line.data(), line.size());
  http::MemoryBudget budget(SizeSetting("REQUEST_BUDGET", http::kRequestBudget));
  http::Router router = http::testing::MakeTestRouter();
  router.Handle("/budget", [&budget](http::ResponseWriter& writer, const http::Request&) {
    writer.Write("used " + std::to_string(budget.Used()) + " waiting " + std::to_string(budget.Waiting()) + "\n");
  });
  std::mutex hold_mutex;
  std::condition_variable hold_ended;
  bool holding = false;
  router.Handle("/hold", [&](http::ResponseWriter& writer, const http::Request&) {
    std::unique_lock lock(hold_mutex);
    holding = true;
    const bool released = hold_ended.wait_for(lock, std::chrono::seconds(10), [&] { return !holding; });
    holding = false;
    writer.Write(released ? "released\n" : "alone\n");
  });
  router.Handle("/release", [&](http::ResponseWriter& writer, const http::Request&) {
    const std::lock_guard lock(hold_mutex);
    writer.Write(holding ? "released\n" : "none\n");
    holding = false;
    hold_ended.notify_all();
  });
  test_support::FailAllocationsFrom(SizeSetting("FAIL_ALLOCATIONS_FROM", 0));
  const std::string error = http::ListenAndServe(port, router, budget).Describe(port);
  [[maybe_unused]] const auto failed = ::write(STDERR_FILENO, error.data(), error.size());
  return 2;
}
