// Working memory that the codec entry points keep between calls. A buffer
// of many megabytes freshly allocated for every call costs the kernel's
// zeroing of every page the first time it is written, often more than the
// work done in it; a kept one costs that once. Kept buffers are bounded
// (kMaxKeptBytes of capacity in all, in at most kKeptSlots buffers) and
// freed at unload (ReleaseKeptBuffers, on the host's deinit event). The
// bound is one of address space: a buffer's capacity is often far more than
// a call writes (a text's UTF-8 room is three bytes a unit), and only the
// pages written take memory.
#pragma once

#include <cstddef>

namespace uvo {

inline constexpr std::size_t kKeptSlots = 4;
inline constexpr std::size_t kMaxKeptBytes = std::size_t{1} << 30;

// At least `bytes` bytes (uninitialised) for as long as it lives: a kept
// buffer when one is free and large enough, else a new one, which is kept
// afterwards while the bound allows. data() is null when no memory could
// be had. Buffers are taken and given back atomically, so two calls at the
// same time never share one.
class KeptBuffer {
 public:
  explicit KeptBuffer(std::size_t bytes);
  ~KeptBuffer();
  KeptBuffer(const KeptBuffer&) = delete;
  KeptBuffer& operator=(const KeptBuffer&) = delete;
  char* data() const { return data_; }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// Frees every kept buffer not in use (the deinit event; buffers in use are
// freed when they are given back).
void ReleaseKeptBuffers();

// The capacity kept now, for tests.
std::size_t KeptBytes();

}  // namespace uvo
