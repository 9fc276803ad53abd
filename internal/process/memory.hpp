#pragma once

namespace process {

// How the service's memory comes from the system and goes back to it, in one place:
//   - SetAllocationPolicy, once at start, before any thread: blocks below 32 MiB come from
//     the allocator's heaps, which keep up to 64 MiB free at their tops. A search's engine
//     takes scratch memory of its program's size (megabytes for a large term) at each name
//     it falls back to its slow matcher for; mapped anew for each and then given back, that
//     was two system calls and a page fault per 4 KiB, per name.
//   - ReturnFreeMemory, from an event loop a little after any of its connections closed:
//     what they left free lies in the heaps, resident, between what open ones still hold,
//     and the allocator gives it back only when asked.
//   - The service binary also keeps small freed blocks per thread for the next allocation
//     of their size (process::BlockCache, put in front of malloc by the operator new of
//     cmd/dornavelt/allocation.cpp), which it names with SetThreadCacheFlush: the calling
//     thread's kept blocks go back first in ReturnFreeMemory, as they would hold pages too.
// What a connection or an event loop keeps of its own buffers between requests is the
// HTTP layer's rule (internal/http/api/buffer_reuse.hpp).
void SetAllocationPolicy();
void ReturnFreeMemory();
void SetThreadCacheFlush(void (*flush)() noexcept) noexcept;

}  // namespace process
