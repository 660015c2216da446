// Keyed queues of texts that host processes hand to each other: any process
// pushes a text under a 32-bit key, and any process takes the key's texts out
// again in the order they were pushed.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace uvo::transfer {

// One process-wide table from key to first-in, first-out queue. The commands
// never yield to the host, so no process sees another's command half done.
class TextQueueTable {
 public:
  // Appends a copy of the text (up to 2147483647 keys and texts per key).
  void Push(std::int32_t key, std::u16string_view text);
  // The front text of the key's queue, or null when there is none. The
  // pointer stays valid until the next change of the table.
  const std::u16string* Front(std::int32_t key) const;
  // The key's queue, or null when the key has none (one look-up for a pop
  // that reads the front text and then drops it).
  std::deque<std::u16string>* Find(std::int32_t key);
  // Drops the front text; an emptied queue stays under its key.
  void PopFront(std::int32_t key);
  void Delete(std::int32_t key);
  // Texts waiting under the key, 0 for a key without a queue.
  std::int64_t Length(std::int32_t key) const;
  bool Has(std::int32_t key) const { return queues_.count(key) != 0; }

 private:
  std::unordered_map<std::int32_t, std::deque<std::u16string>> queues_;
};

// The table the commands use; it lives until the plug-in is unloaded.
TextQueueTable& TextQueues();

}  // namespace uvo::transfer
