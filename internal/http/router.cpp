/*
 * Registers handlers, with "/" kept apart as the catch-all. Serve answers the "*" target itself,
 * redirects any unclean path that is not a CONNECT target, and otherwise calls the handler or
 * answers 404.
 */
#include "internal/http/router.hpp"

#include "internal/http/error_reply.hpp"
#include "internal/http/path.hpp"
#include "internal/http/redirect.hpp"
#include "internal/http/target.hpp"

namespace http {

void Router::Handle(std::string_view pattern, Handler handler) {
  if (pattern == "/") {
    catch_all_ = handler;
  } else {
    routes_.push_back({std::string(pattern), handler});
  }
}

Handler Router::Find(std::string_view path) const {
  for (const Route& route : routes_) {
    // Routes are tried in registration order, so the first matching pattern wins.
    if (PathNames(path, route.pattern)) return route.handler;
  }
  return catch_all_;
}

bool Router::Serve(ResponseWriter& writer, Request& request) const {
  if (request.target == "*") {
    if (request.method == "OPTIONS") return true;
    writer.WriteHeader(400);
    // Only a "*" target with a method other than OPTIONS returns false.
    return false;
  }
  const TargetParts target = SplitTarget(request.target);
  // A tunnel's target is an authority, not a path: it is routed as sent.
  if (request.method != "CONNECT") {
    // One buffer per thread, reused from request to request.
    thread_local std::string clean;
    CleanPath(target.path, clean);
    if (clean != target.path) {
      Redirect(writer, request.method, clean, target.query);
      return true;
    }
  }
  if (const Handler handler = Find(target.path)) {
    handler(writer, request);
  } else {
    ErrorReply(writer, "Not Found", 404);
  }
  return true;
}

}  // namespace http
