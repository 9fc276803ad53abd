#include "internal/models/users_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "internal/json/reader.hpp"
#include "internal/process/output.hpp"

namespace models {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The whole file, or the system's reason why it cannot be had.
Result<std::string> readFile(const std::string& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return {{}, Error{std::string("cannot open: ") + std::strerror(errno)}};
  Result<std::string> text;
  char chunk[16384];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.value.append(chunk, got);
  if (std::ferror(file.get())) return {{}, Error{std::string("cannot read: ") + std::strerror(errno)}};
  return text;
}

std::string describe(const json::DocumentError& err) {
  std::string out;
  if (err.entry) out += "entry " + std::to_string(*err.entry + 1) + ": ";
  out += err.message;
  if (err.line != 0) out += " at line " + std::to_string(err.line) + ", column " + std::to_string(err.column);
  return out;
}

}  // namespace

std::string UsersFilePath() {
  const char* const path = std::getenv("USERS_FILE");
  return path == nullptr || *path == '\0' ? "users.json" : path;
}

Result<Users> ReadUsersFile(const std::string& path) {
  const auto failure = [&path](std::string_view fault) {
    return Result<Users>{{}, Error{"users file \"" + path + "\": " + std::string(fault)}};
  };
  auto text = readFile(path);
  if (text.error) return failure(text.error->message);
  std::vector<User> entries;
  if (const auto err = json::ReadDocument(text.value, entries)) return failure(describe(*err));
  return {Users::FromPlainPasswords(std::move(entries)), std::nullopt};
}

void LoadAuthorizedUsers() {
  auto loaded = ReadUsersFile(UsersFilePath());
  if (loaded.error) {
    process::WriteUnchecked(STDERR_FILENO, loaded.error->message + "\n");
    std::exit(1);
  }
  AuthorizedUsers = std::move(loaded.value);
}

}  // namespace models
