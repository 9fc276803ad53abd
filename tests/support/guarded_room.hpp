#pragma once

// Room for a text between two pages that no access may touch: a text put at the end of the
// room ends exactly where readable memory ends, one put at its start begins exactly where it
// begins, so a read of a single byte outside the text faults. Header-only, for the fuzz
// replay too.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace test_support {

class GuardedRoom {
 public:
  // Room for `capacity` bytes at least; Mapped() tells whether the mapping could be made.
  explicit GuardedRoom(std::size_t capacity)
      : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))),
        room_((capacity + page_ - 1) / page_ * page_ + (capacity == 0 ? page_ : 0)) {
    void* const base = ::mmap(nullptr, room_ + 2 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char*>(base);
    if (::mprotect(base_ + page_, room_, PROT_READ | PROT_WRITE) != 0) Unmap();
  }
  ~GuardedRoom() { Unmap(); }
  GuardedRoom(const GuardedRoom&) = delete;
  GuardedRoom& operator=(const GuardedRoom&) = delete;

  [[nodiscard]] bool Mapped() const { return base_ != nullptr; }

  // Each placement overwrites what the room held; `bytes` must fit.
  std::string_view AtEnd(std::string_view bytes) { return Put(base_ + page_ + room_ - bytes.size(), bytes); }
  std::string_view AtStart(std::string_view bytes) { return Put(base_ + page_, bytes); }

 private:
  static std::string_view Put(char* at, std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    return {at, bytes.size()};
  }
  void Unmap() {
    if (base_ != nullptr) ::munmap(base_, room_ + 2 * page_);
    base_ = nullptr;
  }

  std::size_t page_;
  std::size_t room_;
  char* base_ = nullptr;
};

}  // namespace test_support
