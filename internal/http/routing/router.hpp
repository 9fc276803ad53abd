#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/http/api/handler.hpp"

namespace http {

// Routes each request to a handler: exact patterns plus the catch-all "/". Built before
// serving and only read afterwards, so any number of threads may share it.
class Router {
 public:
  void Handle(std::string_view pattern, Handler handler);

  // Answers the request: the "*" target, the redirect of an unclean path, else the handler
  // whose pattern the path names.
  void Serve(ResponseWriter& writer, const Request& request) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };

  const Handler* Find(std::string_view path) const;

  std::vector<Route> routes_;
  Handler catch_all_;
};

}  // namespace http
