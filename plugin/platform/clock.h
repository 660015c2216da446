// Clocks, the part of time-keeping that differs between operating systems.
#pragma once

#include <cstdint>

namespace uvo::platform {

// Nanoseconds on a clock that never goes back; only differences mean anything.
std::int64_t MonotonicNanos();

// Ticks of 1/60 second on the same clock.
inline std::int64_t MonotonicTicks() { return MonotonicNanos() * 60 / 1000000000; }

}  // namespace uvo::platform
