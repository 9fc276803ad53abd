#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/http/handlers/banner.hpp"
#include "internal/http/handlers/login.hpp"
#include "internal/http/handlers/references.hpp"
#include "internal/http/router.hpp"
#include "internal/http/server.hpp"
#include "internal/models/users_file.hpp"

namespace {

// Each connection holds a descriptor: allow as many as the system lets this process have.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// One unbuffered write, so the text is out before anything that follows can fail.
void WriteAll(int fd, const std::string& text) {
  [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
}

}  // namespace

int main() {
  models::LoadAuthorizedUsers();

  RaiseOpenFileLimit();
  const char* const port_setting = std::getenv("PORT");
  const std::string port = port_setting != nullptr && *port_setting != '\0' ? port_setting : "8080";
  WriteAll(STDOUT_FILENO, "starting dornavelt on port: " + port + "\n");

  http::Router router;
  router.Handle("/", handlers::Banner);
  router.Handle("/login", handlers::Login);
  router.Handle("/references", handlers::References);

  const std::string error = http::ListenAndServe(port, router);
  WriteAll(STDERR_FILENO, "panic: " + error + "\n");
  return 2;
}
