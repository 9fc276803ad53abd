#pragma once

#include <optional>
#include <span>
#include <string>

#include "internal/http/request.hpp"
#include "internal/http/response_writer.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"

namespace http {

// Reads the request body as one JSON value into `record`. A body cut at the server's
// bound or broken in transit fails only if the value needs the missing bytes.
template <json::Record R>
std::optional<json::ReadError> ReadJson(const Request& request, R& record) {
  return json::ReadValue(request.body.Bytes(), record);
}

// Writes one record, or a list of records, as a compact JSON body and a line feed, in one
// write. Returns false when the client is gone.
template <class T>
bool WriteJson(ResponseWriter& writer, const T& value) {
  thread_local std::string text;
  text.clear();
  json::AppendValue(text, value);
  text.push_back('\n');
  return writer.Write(text);
}

}  // namespace http
