/*
 * Maps three paths to handlers; the login and references handlers are both built from the one
 * directory passed in.
 */
#include "cmd/dornavelt/routes.hpp"

#include "internal/handlers/banner.hpp"
#include "internal/handlers/login.hpp"
#include "internal/handlers/references.hpp"

namespace dornavelt {

void RegisterRoutes(http::Router& router, const models::Users& users) {
  router.Handle("/", handlers::Banner);
  router.Handle("/login", handlers::Login(users));
  router.Handle("/references", handlers::References(users));
}

}  // namespace dornavelt
