#include "internal/models/users_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "internal/process/descriptor.hpp"

namespace models {
namespace {

using Step = LoadError::Step;

// A read-only view of a whole file. Its pages are read only when the parser reaches them.
class Mapping {
 public:
  Mapping(const void* data, std::size_t size) : data_(data), size_(size) {}
  ~Mapping() {
    if (size_ != 0) ::munmap(const_cast<void*>(data_), size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  std::string_view Text() const { return {static_cast<const char*>(data_), size_}; }

 private:
  const void* data_;
  std::size_t size_;
};

LoadError Refused(Step step) {
  LoadError error;
  error.step = step;
  return error;
}

LoadError SystemFault(Step step, int code = errno) {
  LoadError error = Refused(step);
  error.code = boost::system::error_code(code, boost::system::system_category());
  return error;
}

// Parses the file in place, without a copy of its text. The trap: a file cut short while it
// loads ends the process with SIGBUS when the parser reaches a page past its new end, so a
// directory file is replaced by renaming a new one over it, never rewritten in place.
boost::system::result<Users, LoadError> Load(int fd, std::size_t size) {
  const void* data = nullptr;
  if (size != 0) {  // mmap refuses an empty length
    void* const mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      return errno == ENOMEM ? Refused(Step::kOutOfMemory) : SystemFault(Step::kRead);
    }
    ::madvise(mapped, size, MADV_SEQUENTIAL);  // read ahead; a mere hint
    data = mapped;
  }
  const Mapping mapping(data, size);
  // Straight into the directory, each password rotated as its entry is read: no table of
  // plain passwords is ever built.
  static constexpr auto kFields = PlainUser::Fields();
  static_assert(kFields[0].key == "username" && kFields[1].key == "password" && kFields[2].key == "token");
  static constexpr std::array<std::string_view, 3> kKeys{kFields[0].key, kFields[1].key, kFields[2].key};
  Users::Builder builder;
  const auto read = json::ReadDocument(mapping.Text(), kKeys,
                                       [&builder](std::span<std::string> row) { builder.Add(row[0], row[1], row[2]); });
  if (!read) {
    LoadError error = Refused(Step::kParse);
    error.document = read.error();
    return error;
  }
  return std::move(builder).Build();
}

}  // namespace

std::string LoadError::Describe(std::string_view path) const {
  std::string out = "users file \"" + std::string(path) + "\": ";
  switch (step) {
    case Step::kOpen: return out + "cannot open: " + code.message();
    case Step::kRead: return out + "cannot read: " + code.message();
    case Step::kNotRegularFile: return out + "not a regular file";
    case Step::kTooLarge:
      return out + "too large: " + std::to_string(size) + " bytes (at most " + std::to_string(kMaxUsersFileBytes) + ")";
    case Step::kOutOfMemory: return out + "out of memory";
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
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before it could be refused.
  const process::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return SystemFault(Step::kOpen);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return SystemFault(Step::kRead);
  if (S_ISDIR(info.st_mode)) return SystemFault(Step::kRead, EISDIR);
  if (!S_ISREG(info.st_mode)) return Refused(Step::kNotRegularFile);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kMaxUsersFileBytes) {
    LoadError error = Refused(Step::kTooLarge);
    error.size = size;
    return error;
  }
  // A load that runs out of memory is refused like any other bad file; only main ends the process.
  try {
    return Load(file.get(), static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return Refused(Step::kOutOfMemory);
  }
}

}  // namespace models
