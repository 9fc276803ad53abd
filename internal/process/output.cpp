/*
 * Decides whether standard error is the journal stream that JOURNAL_STREAM names. If so, each line
 * gets a syslog priority prefix before the single unchecked write.
 */
#include "internal/process/output.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace process {
namespace {

constexpr int kErrorPriority = 3;  // syslog's LOG_ERR

}  // namespace

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  const std::string_view text = journal_stream;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  const char* const end = text.data() + text.size();
  const auto [device_end, device_error] = std::from_chars(text.data(), text.data() + colon, device);
  const auto [inode_end, inode_error] = std::from_chars(text.data() + colon + 1, end, inode);
  // Both numbers must fill their parts exactly, so "8:12x", ":12" and "8:" all fail and the text
  // goes out unprefixed.
  if (device_error != std::errc() || device_end != text.data() + colon || inode_error != std::errc() ||
      inode_end != end)
    return false;
  struct stat status {};
  return ::fstat(fd, &status) == 0 && static_cast<std::uint64_t>(status.st_dev) == device &&
         static_cast<std::uint64_t>(status.st_ino) == inode;
}

std::string WithPriority(std::string_view text, int priority) {
  std::string prefix(1, '<');
  prefix += std::to_string(priority);
  prefix += '>';
  std::string prefixed;
  prefixed.reserve(text.size() + prefix.size());
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t newline = text.find('\n', start);
    // A line keeps its newline, and a last line without one still gets a prefix: "a\nb" at
    // priority 3 becomes "<3>a\n<3>b". Empty text yields an empty string.
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    prefixed += prefix;
    prefixed += text.substr(start, end - start);
    start = end;
  }
  return prefixed;
}

void WriteErrorLines(std::string_view text) noexcept {
  if (IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"))) {
    try {
      // Building the prefixed copy may throw bad_alloc; the catch then falls through to write the
      // plain text.
      WriteUnchecked(STDERR_FILENO, WithPriority(text, kErrorPriority));
      return;
    } catch (...) {  // no memory for the prefixes: the line matters more than its priority
    }
  }
  WriteUnchecked(STDERR_FILENO, text);
}

}  // namespace process
