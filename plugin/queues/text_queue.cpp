#include "queues/text_queue.h"

#include <new>

#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::transfer {
namespace {
constexpr std::size_t kLimit = 2147483647;
}

void TextQueueTable::Push(std::int32_t key, std::u16string_view text) {
  try {
    auto found = queues_.find(key);
    if (found == queues_.end()) {
      if (queues_.size() >= kLimit) return;
      found = queues_.emplace(key, std::deque<std::u16string>()).first;
    }
    if (found->second.size() >= kLimit) return;
    // The whole text is kept, a 0 character included; the host's text ends
    // at the first 0 when it is handed back.
    found->second.emplace_back(text);
  } catch (const std::bad_alloc&) {
    // Out of memory: the push is dropped, as at the limits.
  }
}

const std::u16string* TextQueueTable::Front(std::int32_t key) const {
  const auto found = queues_.find(key);
  if (found == queues_.end() || found->second.empty()) return nullptr;
  return &found->second.front();
}

std::deque<std::u16string>* TextQueueTable::Find(std::int32_t key) {
  const auto found = queues_.find(key);
  return found == queues_.end() ? nullptr : &found->second;
}

void TextQueueTable::PopFront(std::int32_t key) {
  const auto found = queues_.find(key);
  if (found != queues_.end() && !found->second.empty()) found->second.pop_front();
}

void TextQueueTable::Delete(std::int32_t key) { queues_.erase(key); }

std::int64_t TextQueueTable::Length(std::int32_t key) const {
  const auto found = queues_.find(key);
  return found == queues_.end() ? 0 : static_cast<std::int64_t>(found->second.size());
}

TextQueueTable& TextQueues() {
  static TextQueueTable table;
  return table;
}

}  // namespace uvo::transfer

namespace uvo::commands {

void UVO_TextQueuePush(CommandCall& call) { transfer::TextQueues().Push(call.Longint(1), TextView(call.Text(2))); }

void UVO_TextQueuePop(CommandCall& call) {
  // HostSetUnistring gives no other process a turn, so the queue found here
  // is still the key's queue after it.
  std::deque<std::u16string>* queue = transfer::TextQueues().Find(call.Longint(1));
  const std::u16string* front = queue != nullptr && !queue->empty() ? &queue->front() : nullptr;
  // The host copies the stored units up to their first 0 unit.
  host::HostSetUnistring(call.ResultText(), front != nullptr && !front->empty() ? front->c_str() : nullptr);
  // A text the host could not take stays at the front, so that it is not lost.
  if (front != nullptr && call.Longint(2) == 0 && host::LastHostError() == 0) queue->pop_front();
}

void UVO_TextQueueDelete(CommandCall& call) { transfer::TextQueues().Delete(call.Longint(1)); }

}  // namespace uvo::commands
