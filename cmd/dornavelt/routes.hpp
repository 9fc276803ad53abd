#pragma once

#include "internal/http/routing/router.hpp"
#include "internal/models/user.hpp"

namespace dornavelt {

// The service's route table, in its order: "/" the banner, "/login" and "/references" the
// two endpoints over `users`, which must outlive the router.
void RegisterRoutes(http::Router& router, const models::Users& users);

}  // namespace dornavelt
