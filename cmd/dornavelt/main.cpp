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
#include "internal/process/output.hpp"

namespace {

// Each connection holds a descriptor: allow as many as the system lets this process have.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  models::LoadAuthorizedUsers();

  RaiseOpenFileLimit();
  const char* const port_setting = std::getenv("PORT");
  const std::string port = port_setting != nullptr && *port_setting != '\0' ? port_setting : "8080";
  process::WriteUnchecked(STDOUT_FILENO, "starting dornavelt on port: " + port + "\n");

  http::Router router;
  router.Handle("/", handlers::Banner);
  router.Handle("/login", handlers::Login);
  router.Handle("/references", handlers::References);

  const std::string error = http::ListenAndServe(port, router);
  process::WriteUnchecked(STDERR_FILENO, "panic: " + error + "\n");
  return 2;
}
