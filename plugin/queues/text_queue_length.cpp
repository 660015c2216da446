// UVO_TextQueueLength: how many texts wait under a text queue key.
#include <algorithm>

#include "host/commands.h"
#include "queues/text_queue.h"

namespace uvo::commands {

// Any key is allowed; a key without a queue, or with an emptied one, gives 0.
void UVO_TextQueueLength(CommandCall& call) {
  const std::int64_t length = transfer::TextQueues().Length(call.Longint(1));
  call.ReturnLongint(static_cast<std::int32_t>(std::min<std::int64_t>(length, 2147483647)));
}

}  // namespace uvo::commands
