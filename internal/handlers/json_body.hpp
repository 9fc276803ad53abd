#pragma once

#include <string>

#include "internal/errors/errors.hpp"
#include "internal/http/api/request.hpp"
#include "internal/http/api/response_writer.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"

namespace handlers {

// Reads the request body as one JSON value into `record`. A body cut at the server's
// bound or broken in transit fails only if the value needs the missing bytes.
template <json::Record R>
[[nodiscard]] errors::Result<void> ReadJson(const http::Request& request, R& record) {
  return json::ReadValue(request.Body().Bytes(), record);
}

// Writes one record, or a list of records, as a compact JSON body and a line feed: one
// write, built straight in the reply's body.
template <class T>
void WriteJson(http::ResponseWriter& writer, const T& value) {
  std::string& body = writer.BodyBuffer();
  json::AppendValue(body, value);
  body.push_back('\n');
}

// Writes a list of `count` records of type R, their texts given by `texts(k)` as
// json::AppendList takes them, like WriteJson writes a list of R.
template <json::Record R, class Texts>
void WriteJsonList(http::ResponseWriter& writer, std::size_t count, const Texts& texts) {
  std::string& body = writer.BodyBuffer();
  json::AppendList<R>(body, count, texts);
  body.push_back('\n');
}

}  // namespace handlers
