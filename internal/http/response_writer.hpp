#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  struct Field {
    std::string name;  // canonical form: "Content-Type"
    std::string value;
  };

  void Set(std::string_view name, std::string_view value);
  // The current value, or empty when unset.
  std::string_view Get(std::string_view name) const;

  // Server side: the fields in the order they were first set.
  std::span<const Field> All() const { return {fields_.data(), size_}; }
  // Once the status is out, the set is what the client gets: later changes are dropped.
  void Freeze() { frozen_ = true; }
  // Empties the set for the next reply; the storage is kept.
  void Clear();

 private:
  // Slots beyond size_ keep their capacity for later replies on the same connection.
  std::vector<Field> fields_;
  std::size_t size_ = 0;
  bool frozen_ = false;
};

class ResponseWriter {
 public:
  ResponseHeaders& Header() { return headers_; }
  void WriteHeader(int status);
  // Returns false when the client is gone; callers may ignore it. The server holds the
  // whole body until the handler ends, so this never fails.
  bool Write(std::string_view bytes);

  // Server side.
  const ResponseHeaders& Headers() const { return headers_; }
  // The status set, or 200 when none was.
  int Status() const { return status_ == 0 ? 200 : status_; }
  std::string_view Body() const { return body_; }
  // Starts the next reply, keeping the buffers.
  void Reset();

 private:
  ResponseHeaders headers_;
  int status_ = 0;
  std::string body_;
};

}  // namespace http
