#include "platform/memory.h"

namespace uvo::platform {

// Windows gives large pages only to a mapping made for them by a process
// holding the "lock pages in memory" right; a buffer already allocated is
// left as it is.
void PreferLargePages(void*, std::size_t) {}

}  // namespace uvo::platform
