// What differs between operating systems in how large buffers are paged.
#pragma once

#include <cstddef>

namespace uvo::platform {

// Asks for large pages behind a buffer of many megabytes before it is first
// written (a text of 170 MB is otherwise tens of thousands of page faults,
// which cost more than filling it). A hint: nothing changes when the system
// declines, and small buffers are left alone.
void PreferLargePages(void* buffer, std::size_t bytes);

}  // namespace uvo::platform
