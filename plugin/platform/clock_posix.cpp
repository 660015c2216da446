/*
 * Reads the system's monotonic clock and joins seconds and nanoseconds into one 64-bit count.
 */
#include <time.h>

#include "platform/clock.h"

namespace uvo::platform {

std::int64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace uvo::platform
