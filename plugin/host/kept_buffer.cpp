#include "host/kept_buffer.h"

#include <mutex>
#include <new>

#include "platform/memory.h"

namespace uvo {
namespace {

struct Kept {
  char* data = nullptr;
  std::size_t capacity = 0;
};

// The kept buffers, taken and given back under the lock (a few pointer
// moves; no call holds it longer).
std::mutex g_lock;
Kept g_slots[kKeptSlots];
std::size_t g_kept = 0;

}  // namespace

KeptBuffer::KeptBuffer(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  {
    const std::lock_guard<std::mutex> hold(g_lock);
    // The smallest kept buffer that is large enough.
    Kept* best = nullptr;
    for (Kept& slot : g_slots) {
      if (slot.data != nullptr && slot.capacity >= bytes && (best == nullptr || slot.capacity < best->capacity)) {
        best = &slot;
      }
    }
    if (best != nullptr) {
      data_ = best->data;
      capacity_ = best->capacity;
      g_kept -= capacity_;
      *best = {};
      return;
    }
  }
  data_ = new (std::nothrow) char[bytes];
  if (data_ == nullptr) return;
  capacity_ = bytes;
  platform::PreferLargePages(data_, bytes);
}

KeptBuffer::~KeptBuffer() {
  if (data_ == nullptr) return;
  {
    const std::lock_guard<std::mutex> hold(g_lock);
    // Into a free slot, or in place of the smallest kept buffer when this
    // one is larger (that one is freed instead), while the bound allows.
    Kept* slot = nullptr;
    for (Kept& s : g_slots) {
      if (s.data == nullptr) {
        slot = &s;
        break;
      }
      if (s.capacity < capacity_ && (slot == nullptr || s.capacity < slot->capacity)) slot = &s;
    }
    if (slot != nullptr && g_kept - slot->capacity + capacity_ <= kMaxKeptBytes) {
      std::swap(slot->data, data_);
      std::swap(slot->capacity, capacity_);
      g_kept += slot->capacity - capacity_;
    }
  }
  delete[] data_;  // null when it was kept
}

void ReleaseKeptBuffers() {
  const std::lock_guard<std::mutex> hold(g_lock);
  for (Kept& slot : g_slots) {
    delete[] slot.data;
    slot = {};
  }
  g_kept = 0;
}

std::size_t KeptBytes() {
  const std::lock_guard<std::mutex> hold(g_lock);
  return g_kept;
}

}  // namespace uvo
