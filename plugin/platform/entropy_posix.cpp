/*
 * Gathers values that differ between runs and machines (processor time, UTC time, process id,
 * memory figures) from the C library and the system, each function standing alone and keeping no
 * state.
 */
#include "platform/entropy.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/system_calls_posix.h"

#if UVO_LINUX_CALLS
#include <sys/sysinfo.h>
#endif

namespace uvo::platform {

std::clock_t ProcessorTime() { return std::clock(); }

std::tm CurrentUtcFields() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return utc;
}

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(::getpid()); }

// Copies the record's raw bytes, cut to capacity, so their layout depends on the form built.
// Returns 0 and leaves out untouched when the system call fails.
std::size_t MemoryStatus(void* out, std::size_t capacity) {
#if UVO_LINUX_CALLS
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
#else
  // The portable form: the machine's page counts and this process's use.
  struct {
    long pages;
    long pageSize;
    rusage usage;
  } info{};
  info.pages = ::sysconf(_SC_PHYS_PAGES);
  info.pageSize = ::sysconf(_SC_PAGESIZE);
  if (::getrusage(RUSAGE_SELF, &info.usage) != 0) return 0;
#endif
  const std::size_t n = std::min(capacity, sizeof info);
  std::memcpy(out, &info, n);
  return n;
}

}  // namespace uvo::platform
