// HostBuffer: bytes kept in a host handle, with room at both ends. The
// bytes are those from start() on, size() of them; the handle may be
// longer (its capacity) so that appending many pieces grows it
// geometrically (each growth at least doubles it) instead of a piece at a
// time, which would let the host copy everything again for every piece.
// Bytes taken off the front only move the start; the front is reclaimed
// once it is as large as what is left, so every byte moves at most about
// once. Bytes put back in front go into the room before the start.
//
// One type for a stream's pending input and held output and for the BLOB a
// receive adds to. An owned buffer disposes its handle when it goes; a
// borrowed one (Borrow: a caller's BLOB) leaves it to the caller, cut to
// the bytes by Fit.
//
// Every operation that asks the host for memory or a lock reports a
// refusal (false) and then leaves the bytes as they were.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/marshal.h"

namespace uvo {

class HostBuffer {
 public:
  HostBuffer() = default;
  // The bytes of `handle` (null: none), which stays the caller's.
  static HostBuffer Borrow(HostHandle handle);
  ~HostBuffer();
  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;

  HostHandle handle() const { return handle_; }
  std::int64_t size() const { return size_; }
  std::int64_t start() const { return start_; }
  bool empty() const { return size_ == 0; }

  // Adds bytes behind (the buffer made when it has no handle). Growth is
  // geometric, never past `limit` unless the bytes need more, and falls
  // back to exactly the size needed when the host refuses the larger one.
  bool Append(const void* bytes, std::int64_t length, std::int64_t limit = kMaxBytes);
  // Adds bytes in front: into the room before the start when they fit,
  // else the bytes held move behind them.
  bool Prepend(const void* bytes, std::int64_t length);
  // Drops `count` bytes from the front (at most size()). The room they
  // leave stays for a Prepend until the front is reclaimed.
  void Consume(std::int64_t count);
  // Keeps the first `length` bytes (never more than held).
  void CutTo(std::int64_t length) {
    if (length < size_) size_ = length < 0 ? 0 : length;
  }
  // Removes bytes [from, to) of those held, while `locked` (made on
  // handle()) lives.
  void Erase(const LockedHandle& locked, std::int64_t from, std::int64_t to);
  // No bytes; the handle and its room stay.
  void Clear() {
    start_ = 0;
    size_ = 0;
  }

  // The bytes held, while `locked` (made on handle()) lives.
  std::uint8_t* Data(const LockedHandle& locked) const { return locked.data() + start_; }
  std::string_view View(const LockedHandle& locked) const {
    return {reinterpret_cast<const char*>(locked.data() + start_), static_cast<std::size_t>(size_)};
  }

  // The bytes held, read through a lock that the buffer keeps until it
  // must resize its handle, hand it over or go: a reader that comes back
  // for a little at a time (a line receive from a stream's pending input)
  // asks the host for the lock once, not at every read. Valid until the
  // next operation that changes the buffer. Empty when nothing is held or
  // the host refused the lock.
  std::string_view KeptView();

  // The handle becomes exactly the bytes held (moved to its front).
  bool Fit();
  // Fit, then the handle is the caller's and the buffer holds nothing and
  // no handle. Null when there is none, or when Fit was refused: the
  // buffer then keeps its bytes.
  HostHandle Release();
  // No bytes and no handle (an owned one is disposed).
  void Reset();

 private:
  // Moves the bytes to the front of the handle.
  bool Compact();
  // Makes the handle at least `needed` bytes long.
  bool Reserve(std::int64_t needed, std::int64_t limit);
  // Gives the lock KeptView keeps back (before the handle is resized,
  // handed over or disposed: the host does not move a locked handle).
  void DropKeptLock();

  HostHandle handle_ = nullptr;
  std::int64_t start_ = 0;
  std::int64_t size_ = 0;
  std::int64_t capacity_ = 0;
  bool owned_ = true;
  std::uint8_t* kept_ = nullptr;  // the handle's bytes while KeptView's lock is held
};

}  // namespace uvo
