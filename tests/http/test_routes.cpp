#include "tests/http/test_routes.hpp"

#include <charconv>
#include <new>
#include <string>

#include "internal/http/handlers/banner.hpp"
#include "internal/http/target.hpp"

namespace http::testing {
namespace {

void Login(ResponseWriter& writer, const Request&) { writer.Write("login\n"); }

void References(ResponseWriter& writer, const Request&) { writer.Write("references\n"); }

void Echo(ResponseWriter& writer, const Request& request) {
  static constexpr const char* kEnds[] = {"Complete", "Cut", "Broken"};
  const std::string_view body = request.Body().Bytes();
  writer.Write(std::string(request.Method()) + " " + kEnds[static_cast<int>(request.Body().End())] + " " +
               std::to_string(body.size()) + "\n");
  writer.Write(body);
}

void Bytes(ResponseWriter& writer, const Request& request) {
  const std::string_view query = SplitTarget(request.Target()).query;
  std::size_t size = 0;
  if (query.starts_with("n=")) std::from_chars(query.data() + 2, query.data() + query.size(), size);
  writer.Write(std::string(size, 'a'));
}

// A handler that runs out of memory half-way through its reply.
void Throw(ResponseWriter& writer, const Request&) {
  writer.Write("partial");
  throw std::bad_alloc();
}

}  // namespace

Router MakeTestRouter() {
  Router router;
  router.Handle("/", handlers::Banner);
  router.Handle("/login", Login);
  router.Handle("/references", References);
  router.Handle("/echo", Echo);
  router.Handle("/bytes", Bytes);
  router.Handle("/throw", Throw);
  return router;
}

}  // namespace http::testing
