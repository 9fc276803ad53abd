#include "internal/process/memory.hpp"

#include <malloc.h>

namespace process {

void SetAllocationPolicy() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void ReturnFreeMemory() { ::malloc_trim(0); }

}  // namespace process
