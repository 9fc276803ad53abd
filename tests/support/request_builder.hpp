#pragma once

// A request as the parser would leave it, for tests that call a router or a handler
// directly, without a connection.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "internal/http/api/request.hpp"
#include "internal/http/routing/target.hpp"

namespace test_support {

class BuiltRequest {
 public:
  using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  BuiltRequest(std::string_view method, std::string_view target, Fields fields = {}, std::string_view body = {},
               http::BodyEnd end = http::BodyEnd::kComplete, unsigned version = 11)
      : end_(end), version_(version) {
    text_.method = text_.Keep(method);
    text_.target = text_.Keep(target);
    http::SplitTarget(text_);
    for (const auto& [name, value] : fields) text_.KeepField(name, value);
    text_.body = body;
  }

  http::Request View() const { return http::Request(text_, version_, end_); }

 private:
  http::RequestText text_;
  http::BodyEnd end_;
  unsigned version_;
};

}  // namespace test_support
