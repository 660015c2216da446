#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

#include "platform/system_calls_posix.h"

namespace uvo::platform {

// Linux backs 2 MB blocks with huge pages when asked (transparent huge pages
// in "madvise" mode); only the blocks wholly inside the buffer are advised.
// Other systems are not asked (their large pages need a mapping of their own).
void PreferLargePages(void* buffer, std::size_t bytes) {
#if UVO_LINUX_CALLS
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  if (buffer == nullptr || bytes < 2 * kHuge) return;
  const auto start = (reinterpret_cast<std::uintptr_t>(buffer) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(buffer) + bytes) & ~(kHuge - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)buffer;
  (void)bytes;
#endif
}

}  // namespace uvo::platform
