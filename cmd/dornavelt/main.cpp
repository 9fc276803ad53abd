#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "cmd/dornavelt/routes.hpp"
#include "cmd/dornavelt/settings.hpp"
#include "internal/http/routing/router.hpp"
#include "internal/http/transport/server.hpp"
#include "internal/models/user.hpp"
#include "internal/models/users_file.hpp"
#include "internal/process/memory.hpp"
#include "internal/process/notify.hpp"
#include "internal/process/output.hpp"
#include "internal/process/termination.hpp"

namespace {

// Each connection holds a descriptor: allow as many as the system lets this process have.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The directory comes first: nothing else happens until every password is in stored form.
void LoadDirectory() {
  const std::string path = dornavelt::UsersFileSetting();
  auto loaded = models::ReadUsersFile(path);
  if (!loaded) {
    process::WriteErrorLines(loaded.error().Describe(path) + "\n");
    std::exit(1);
  }
  if (const auto installed = models::InstallAuthorizedUsers(std::move(*loaded)); !installed) {
    process::WriteErrorLines(installed.error().message() + "\n");
    std::exit(1);
  }
}

// Under systemd (Type=notify) the start is over only now, so that `systemctl start` returns
// once the port serves, and fails when the process ends before it does.
void NotifyServing() noexcept {
  if (const auto sent = process::NotifyServiceManager("READY=1"); !sent) {
    try {
      process::WriteErrorLines("notify the service manager: " + sent.error().message() + "\n");
    } catch (...) {  // no memory for the line; the manager's start timeout tells the rest
    }
  }
}

}  // namespace

int main() {
  process::KeepDefaultTermination();
  process::SetAllocationPolicy();
  LoadDirectory();

  RaiseOpenFileLimit();
  const std::string port = dornavelt::PortSetting();
  process::WriteUnchecked(STDOUT_FILENO, "starting dornavelt on port: " + port + "\n");

  http::Router router;
  dornavelt::RegisterRoutes(router, models::AuthorizedUsers);

  const http::ServeError error = http::ListenAndServe(port, router, NotifyServing);
  process::WriteErrorLines("panic: " + error.Describe(port) + "\n");
  return 2;
}
