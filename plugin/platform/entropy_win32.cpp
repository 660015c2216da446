// Sources of seeding entropy on Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <time.h>

#include "platform/entropy.h"

namespace uvo::platform {

std::clock_t ProcessorTime() { return std::clock(); }

std::tm CurrentUtcFields() {
  const __time64_t now = _time64(nullptr);
  std::tm utc{};
  _gmtime64_s(&utc, &now);
  return utc;
}

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

// MEMORYSTATUSEX: 64 bytes of the machine's memory load and sizes.
std::size_t MemoryStatus(void* out, std::size_t capacity) {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  const std::size_t n = std::min(capacity, sizeof status);
  std::memcpy(out, &status, n);
  return n;
}

}  // namespace uvo::platform
