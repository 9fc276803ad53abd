#include "internal/models/users_file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace models {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

LoadError SystemFault(LoadError::Step step) {
  return LoadError{step, boost::system::error_code(errno, boost::system::system_category()), {}};
}

// The whole file, or the system's reason why it cannot be had.
boost::system::result<std::string, LoadError> ReadFile(const std::string& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return SystemFault(LoadError::Step::kOpen);
  std::string text;
  char chunk[16384];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
  if (std::ferror(file.get())) return SystemFault(LoadError::Step::kRead);
  return text;
}

}  // namespace

std::string LoadError::Describe(std::string_view path) const {
  std::string out = "users file \"" + std::string(path) + "\": ";
  switch (step) {
    case Step::kOpen: return out + "cannot open: " + code.message();
    case Step::kRead: return out + "cannot read: " + code.message();
    case Step::kParse: break;
  }
  if (document.entry) out += "entry " + std::to_string(*document.entry + 1) + ": ";
  out += document.Message();
  if (document.line != 0) {
    out += " at line " + std::to_string(document.line) + ", column " + std::to_string(document.column);
  }
  return out;
}

boost::system::result<Users, LoadError> ReadUsersFile(const std::string& path) {
  const auto text = ReadFile(path);
  if (!text) return text.error();
  auto entries = json::ReadDocument<PlainUser>(*text);
  if (!entries) return LoadError{LoadError::Step::kParse, {}, entries.error()};
  return Users::FromPlainPasswords(std::move(*entries));
}

}  // namespace models
