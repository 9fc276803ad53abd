#pragma once

#include <string>
#include <string_view>

namespace http {

// What a handler writes to: a header set, a status and a body. The server frames it;
// the handler never sees the connection.
//
// Handler-facing contract:
//   writer.Header().Set("Content-Type", "application/json");  // replaces earlier values
//   writer.WriteHeader(405);                                   // first call wins
//   writer.Write(bytes);                                       // implies 200 if no status yet
// Headers set after the status or the first body byte do not reach the client.
class ResponseHeaders {
 public:
  void Set(std::string_view name, std::string_view value);
  // The current value, or empty when unset.
  std::string_view Get(std::string_view name) const;
  // (implementation-defined storage follows)
};

class ResponseWriter {
 public:
  ResponseHeaders& Header();
  void WriteHeader(int status);
  // Returns false when the client is gone; callers may ignore it.
  bool Write(std::string_view bytes);
};

}  // namespace http
