/*
 * Routes requests. Handle stores patterns, with "/" as the catch-all. Find returns a pointer into
 * the route list or to the catch-all, or null when neither applies. Serve answers "*" itself,
 * redirects unclean non-CONNECT paths, then calls the handler or answers 404.
 */
#include "internal/http/routing/router.hpp"

#include <utility>

#include "internal/http/api/error_reply.hpp"
#include "internal/http/routing/path.hpp"
#include "internal/http/routing/redirect.hpp"
#include "internal/http/routing/target.hpp"

namespace http {

void Router::Handle(std::string_view pattern, Handler handler) {
  if (pattern == "/") {
    // Registering "/" again replaces the catch-all; other patterns are appended, and when one
    // repeats, the first wins.
    catch_all_ = std::move(handler);
  } else {
    routes_.push_back({std::string(pattern), std::move(handler)});
  }
}

const Handler* Router::Find(std::string_view path) const {
  for (const Route& route : routes_) {
    // The pointer stays valid only while routes_ is not changed.
    if (PathNames(path, route.pattern)) return &route.handler;
  }
  return catch_all_ ? &catch_all_ : nullptr;
}

void Router::Serve(ResponseWriter& writer, const Request& request) const {
  const std::string_view method = request.Method();
  if (request.Target() == "*") {
    if (method == "OPTIONS") return;
    // A "*" target with any method but OPTIONS gets 400, and the connection closes after it.
    writer.CloseAfter(CloseReason::kRefused);
    writer.SetStatus(400);
    return;
  }
  const std::string_view path = request.Path();
  // A tunnel's target is an authority, not a path: it is routed as sent.
  if (method != "CONNECT") {
    const std::string clean = CleanPath(path);
    // "/a//b" is redirected to "/a/b", keeping the query.
    if (clean != path) return Redirect(writer, method, clean, request.Query());
  }
  if (const Handler* handler = Find(path)) {
    (*handler)(writer, request);
  } else {
    ErrorReply(writer, "Not Found", 404);
  }
}

}  // namespace http
