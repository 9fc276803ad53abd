#include "internal/http/handlers/login.hpp"

#include "internal/http/handlers/banner.hpp"

namespace handlers {

// Placeholder until the login endpoint lands.
void Login(http::ResponseWriter& writer, http::Request& request) { Banner(writer, request); }

}  // namespace handlers
