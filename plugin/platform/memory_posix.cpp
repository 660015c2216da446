#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace uvo::platform {

// Linux backs 2 MB blocks with huge pages when asked (transparent huge pages
// in "madvise" mode); only the blocks wholly inside the buffer are advised.
void PreferLargePages(void* buffer, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  if (buffer == nullptr || bytes < 2 * kHuge) return;
  const auto start = (reinterpret_cast<std::uintptr_t>(buffer) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(buffer) + bytes) & ~(kHuge - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace uvo::platform
