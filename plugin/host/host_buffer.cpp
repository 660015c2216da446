/*
 * Keeps a run of bytes inside a host handle as a window: start_ is the offset of the first byte
 * held, size_ their number, capacity_ the handle's size. Consume only moves the front forward,
 * Prepend reuses the room this leaves, and Append slides the bytes down or grows the handle when
 * the tail runs out. A lock taken by KeptView stays until a resize, Reset or Release drops it.
 */
#include "host/host_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "host/host_bridge.h"

namespace uvo {
namespace {

// A front smaller than this is left in place: reclaiming it would cost
// more copying than the room is worth.
constexpr std::int64_t kReclaimFrom = 32768;

}  // namespace

// Reset leaves a borrowed handle undisposed, though appending or fitting may still resize it.
HostBuffer HostBuffer::Borrow(HostHandle handle) {
  HostBuffer buffer;
  buffer.handle_ = handle;
  buffer.owned_ = false;
  buffer.size_ = handle != nullptr ? std::max<std::int64_t>(host::HostGetHandleSize(handle), 0) : 0;
  buffer.capacity_ = buffer.size_;
  return buffer;
}

HostBuffer::~HostBuffer() { Reset(); }

// The kept lock travels with its handle, so it is released once. The source ends up owning, so a
// handle it creates later is disposed.
HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), start_(std::exchange(other.start_, 0)),
      size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)),
      owned_(std::exchange(other.owned_, true)), kept_(std::exchange(other.kept_, nullptr)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    Reset();
    handle_ = std::exchange(other.handle_, nullptr);
    start_ = std::exchange(other.start_, 0);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    owned_ = std::exchange(other.owned_, true);
    kept_ = std::exchange(other.kept_, nullptr);
  }
  return *this;
}

void HostBuffer::DropKeptLock() {
  if (kept_ == nullptr) return;
  host::HostUnlockHandle(handle_);
  kept_ = nullptr;
}

// The view goes stale once the bytes move or the handle is resized. A refused lock gives the same
// empty view as an empty buffer.
std::string_view HostBuffer::KeptView() {
  if (size_ == 0) return {};
  if (kept_ == nullptr) kept_ = host::HostLockHandle(handle_);
  if (kept_ == nullptr) return {};
  return {reinterpret_cast<const char*>(kept_ + start_), static_cast<std::size_t>(size_)};
}

void HostBuffer::Reset() {
  DropKeptLock();
  if (handle_ != nullptr && owned_) host::HostDisposeHandle(handle_);
  handle_ = nullptr;
  start_ = size_ = capacity_ = 0;
  owned_ = true;
}

bool HostBuffer::Reserve(std::int64_t needed, std::int64_t limit) {
  if (needed <= capacity_) return true;
  if (needed > kMaxBytes) return false;
  // The limit caps only the spare room, never the need: capacity 100, needed 120 and limit 150 ask
  // for 150, then for 120 if that is refused.
  const std::int64_t grown = std::max(needed, std::min({capacity_ * 2, limit, std::int64_t{kMaxBytes}}));
  DropKeptLock();
  if (host::HostSetHandleSize(handle_, grown)) {
    capacity_ = grown;
  } else if (grown != needed && host::HostSetHandleSize(handle_, needed)) {
    capacity_ = needed;
  } else {
    return false;
  }
  return true;
}

// The capacity is unchanged, so the reclaimed front becomes room at the tail.
bool HostBuffer::Compact() {
  if (start_ == 0) return true;
  if (size_ > 0) {
    const LockedHandle locked(handle_);
    if (locked.data() == nullptr) return false;
    std::memmove(locked.data(), locked.data() + start_, static_cast<std::size_t>(size_));
  }
  start_ = 0;
  return true;
}

bool HostBuffer::Append(const void* bytes, std::int64_t length, std::int64_t limit) {
  if (length <= 0) return true;
  // Subtracting keeps a huge length from overflowing the sum.
  if (length > kMaxBytes - size_) return false;
  if (handle_ == nullptr) {
    handle_ = host::HostNewHandle(length);
    if (handle_ == nullptr) return false;
    start_ = size_ = 0;
    capacity_ = length;
  }
  if (size_ == 0) start_ = 0;
  if (start_ + size_ + length > capacity_) {
    // A front as large as the bytes held (or one that would push the
    // handle past the largest size) is reclaimed before the handle grows.
    if (start_ >= size_ || start_ + size_ + length > kMaxBytes) Compact();
    // Capacity 100, start_ 60, size_ 30 and length 20 need 110; after compacting, 50 fits without
    // growth. If compacting failed, start_ still counts here.
    if (!Reserve(start_ + size_ + length, limit)) return false;
  }
  const LockedHandle locked(handle_);
  if (locked.data() == nullptr) return false;
  std::memcpy(locked.data() + start_ + size_, bytes, static_cast<std::size_t>(length));
  size_ += length;
  return true;
}

bool HostBuffer::Prepend(const void* bytes, std::int64_t length) {
  if (length <= 0) return true;
  if (handle_ == nullptr) return Append(bytes, length);
  if (length > kMaxBytes - size_) return false;
  if (start_ >= length) {
    const LockedHandle locked(handle_);
    if (locked.data() == nullptr) return false;
    std::memcpy(locked.data() + start_ - length, bytes, static_cast<std::size_t>(length));
    start_ -= length;
    size_ += length;
    return true;
  }
  if (!Reserve(size_ + length, kMaxBytes)) return false;
  const LockedHandle locked(handle_);
  if (locked.data() == nullptr) return false;
  // The held bytes must move before the new ones overwrite the front.
  std::memmove(locked.data() + length, locked.data() + start_, static_cast<std::size_t>(size_));
  std::memcpy(locked.data(), bytes, static_cast<std::size_t>(length));
  start_ = 0;
  size_ += length;
  return true;
}

void HostBuffer::Consume(std::int64_t count) {
  count = std::clamp<std::int64_t>(count, 0, size_);
  start_ += count;
  size_ -= count;
  // Moving no more bytes than the front has given up keeps repeated small reads cheap. A failed
  // move loses nothing.
  if (size_ > 0 && start_ >= kReclaimFrom && start_ >= size_) Compact();
}

// Offsets count from the first byte held; a reversed range erases nothing.
void HostBuffer::Erase(const LockedHandle& locked, std::int64_t from, std::int64_t to) {
  from = std::clamp<std::int64_t>(from, 0, size_);
  to = std::clamp<std::int64_t>(to, from, size_);
  std::memmove(Data(locked) + from, Data(locked) + to, static_cast<std::size_t>(size_ - to));
  size_ -= to - from;
}

bool HostBuffer::Fit() {
  if (handle_ == nullptr) return true;
  if (!Compact()) return false;
  if (capacity_ == size_) return true;
  DropKeptLock();
  if (!host::HostSetHandleSize(handle_, size_)) return false;
  capacity_ = size_;
  return true;
}

// The receiver knows only the handle's size, hence the fitting. If that fails, null is returned
// and the buffer keeps its bytes.
HostHandle HostBuffer::Release() {
  if (!Fit()) return nullptr;
  DropKeptLock();
  const HostHandle handle = handle_;
  handle_ = nullptr;
  start_ = size_ = capacity_ = 0;
  owned_ = true;
  return handle;
}

}  // namespace uvo
