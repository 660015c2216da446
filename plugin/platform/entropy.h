// Sources of extra entropy for seeding the random generator, the part that
// differs between operating systems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace uvo::platform {

// The C library's processor-time count (clock()).
std::clock_t ProcessorTime();

// The current calendar time broken down in UTC, as the C library does it.
std::tm CurrentUtcFields();

// The process id.
std::uint32_t ProcessId();

// The machine's memory status record (on Windows MEMORYSTATUSEX, here
// sysinfo), copied into out: the bytes written, at most capacity.
std::size_t MemoryStatus(void* out, std::size_t capacity);

}  // namespace uvo::platform
