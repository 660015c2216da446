/*
 * Feeds the seeding with the process id and a raw byte copy of the kernel's sysinfo record.
 */
#include "platform/entropy.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace uvo::platform {

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::size_t MemoryStatus(void* out, std::size_t capacity) {
  struct sysinfo info {};
  // On failure out stays unwritten, so only the returned count tells.
  if (::sysinfo(&info) != 0) return 0;
  const std::size_t n = std::min(capacity, sizeof info);
  std::memcpy(out, &info, n);
  return n;
}

}  // namespace uvo::platform
