#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>

namespace http {

// Room for the one asynchronous operation its owner has pending at a time, kept with the
// owner, so that starting that operation needs no memory from the heap and cannot fail
// when memory runs out: a connection can still send its error reply, and accepting and
// waking go on. An operation that does not fit, or a second one at once, gets heap memory.
// Used from one thread at a time. HandlerMemory<Size> is one with Size bytes of room.
class HandlerSlot {
 public:
  HandlerSlot(const HandlerSlot&) = delete;
  HandlerSlot& operator=(const HandlerSlot&) = delete;

  void* Allocate(std::size_t size) {
    if (!in_use_ && size <= size_) {
      in_use_ = true;
      return storage_;
    }
    return ::operator new(size);
  }

  void Deallocate(void* pointer) noexcept {
    if (pointer == storage_) {
      assert(in_use_);
      in_use_ = false;
    } else {
      ::operator delete(pointer);
    }
  }

 protected:
  HandlerSlot(std::byte* storage, std::size_t size) noexcept : storage_(storage), size_(size) {}
  ~HandlerSlot() = default;

 private:
  std::byte* storage_;
  std::uint32_t size_;
  bool in_use_ = false;
};

template <std::size_t Size = 512>
class HandlerMemory : public HandlerSlot {
 public:
  HandlerMemory() noexcept : HandlerSlot(storage_, Size) {}

 private:
  alignas(std::max_align_t) std::byte storage_[Size];
};

// The allocator that hands operations their owner's HandlerMemory, for asio::bind_allocator.
template <class T>
class HandlerAllocator {
 public:
  using value_type = T;

  explicit HandlerAllocator(HandlerSlot& memory) noexcept : memory_(&memory) {}
  template <class U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(memory_->Allocate(sizeof(T) * n)); }
  void deallocate(T* pointer, std::size_t) noexcept { memory_->Deallocate(pointer); }

  template <class U>
  bool operator==(const HandlerAllocator<U>& other) const noexcept {
    return memory_ == other.memory_;
  }

 private:
  template <class>
  friend class HandlerAllocator;

  HandlerSlot* memory_;
};

}  // namespace http
