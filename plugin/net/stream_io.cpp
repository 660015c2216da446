#include "net/stream_io.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "host/host_bridge.h"
#include "net/socket_engine.h"
#include "net/stream_wait.h"
#include "net/tls_seam.h"
#include "platform/clock.h"

namespace uvo::net {
namespace {

constexpr std::int64_t kMaxHandleBytes = 2147483647;
constexpr std::int64_t kNanosPerSecond = 1000000000;

std::int64_t HandleSize(abi::HostHandle handle) {
  return handle != nullptr ? std::max<std::int64_t>(host::HostGetHandleSize(handle), 0) : 0;
}

// Gives *handle exactly `size` bytes: a new handle when it holds none.
bool SizeHandle(abi::HostHandle* handle, std::int64_t size) {
  if (*handle == nullptr) {
    *handle = host::HostNewHandle(size);
    return *handle != nullptr;
  }
  return host::HostSetHandleSize(*handle, size);
}

// Appends to pendingOutput, making it when there is none.
bool HoldOutput(StreamRecord* record, const void* bytes, std::int32_t length) {
  const std::int64_t held = HandleSize(record->pendingOutput.get());
  if (record->pendingOutput.get() == nullptr) {
    record->pendingOutput.Reset(host::HostNewHandle(length));
    if (record->pendingOutput.get() == nullptr) return false;
  } else if (!host::HostSetHandleSize(record->pendingOutput.get(), held + length)) {
    return false;
  }
  const LockedHandle locked(record->pendingOutput.get());
  if (locked.data() == nullptr) {
    host::HostSetHandleSize(record->pendingOutput.get(), held);
    return false;
  }
  std::memcpy(locked.data() + held, bytes, static_cast<std::size_t>(length));
  return true;
}

// Moves the undelivered bytes to the front of pendingInput and shrinks it
// to them. Delivery only advances pendingInputStart, and compacts once the
// delivered front is a chunk or more and as large as what is left, so every
// byte is moved at most about once: taking a line off a long pending input
// costs the line, not the whole input. Called only when the front is at
// least as large as what is left, so the bytes moved do not overlap their
// old place: when the host refuses the lock or the shrink, the record still
// describes them where they were (false).
bool CompactPendingInput(StreamRecord* record) {
  const std::int64_t start = record->pendingInputStart;
  if (start == 0) return true;
  const abi::HostHandle pending = record->pendingInput.get();
  const std::int64_t left = HandleSize(pending) - start;
  if (left > 0) {
    const LockedHandle locked(pending);
    if (locked.data() == nullptr) return false;
    std::memcpy(locked.data(), locked.data() + start, static_cast<std::size_t>(left));
  }
  if (!host::HostSetHandleSize(pending, left)) return false;
  record->pendingInputStart = 0;
  return true;
}

// After `taken` more pending bytes were delivered: pendingInput becomes none
// when nothing is left (unless keepEmpty and the handle is at most a chunk:
// then its room waits for the unused end of what was taken, which a receive
// looking for a terminator puts back at once), and is compacted now and
// then otherwise.
void AdvancePendingInput(StreamRecord* record, std::int64_t taken, bool keepEmpty) {
  record->pendingInputStart += taken;
  const std::int64_t start = record->pendingInputStart;
  const std::int64_t left = HandleSize(record->pendingInput.get()) - start;
  if (left <= 0 && keepEmpty && start <= kMaxChunk) return;
  if (left <= 0) {
    record->pendingInput.Reset();
    record->pendingInputStart = 0;
  } else if (start >= kMaxChunk && start >= left) {
    CompactPendingInput(record);
  }
}

// The first path of RawReceive: bytes put back earlier are delivered before
// anything is read. At most maximum (0 or less: kMaxChunk) of the pending
// bytes are copied out; when they are all wanted and fill the pending
// handle, the handle itself is handed over.
std::int32_t DeliverPendingInput(StreamRecord* record, std::int64_t pending, abi::HostHandle* handle,
                                 std::int32_t maximum) {
  const std::int64_t n = std::min<std::int64_t>(pending, maximum > 0 ? maximum : kMaxChunk);
  if (n == pending && record->pendingInputStart == 0) {
    if (*handle != nullptr && *handle != record->pendingInput.get()) host::HostDisposeHandle(*handle);
    *handle = record->pendingInput.Release();
    return static_cast<std::int32_t>(pending);
  }
  if (!SizeHandle(handle, n)) return 0;
  bool copied = false;
  {
    const LockedHandle to(*handle);
    const LockedHandle from(record->pendingInput.get());
    copied = to.data() != nullptr && from.data() != nullptr;
    if (copied) std::memcpy(to.data(), from.data() + record->pendingInputStart, static_cast<std::size_t>(n));
  }
  if (!copied) {
    host::HostSetHandleSize(*handle, 0);
    return 0;
  }
  AdvancePendingInput(record, n, false);
  return static_cast<std::int32_t>(n);
}

// The TLS path: reads until TLS has nothing more or maximum is reached,
// growing the handle a chunk at a time.
std::int32_t ReceiveTls(StreamRecord* record, TlsLayer& tls, abi::HostHandle* handle, std::int32_t maximum) {
  const std::int64_t limit = maximum > 0 ? maximum : kMaxHandleBytes;
  std::int64_t chunk = std::min<std::int64_t>(limit, kMaxChunk);
  if (!SizeHandle(handle, chunk)) return 0;
  std::int64_t total = 0;
  for (;;) {
    IoResult r;
    {
      const LockedHandle locked(*handle);
      if (locked.data() == nullptr) break;
      r = tls.Read(*record, std::span<std::uint8_t>(locked.data() + total, static_cast<std::size_t>(chunk - total)));
    }
    if (r.status != IoStatus::kDone || r.bytes <= 0) break;
    total += r.bytes;
    if (total == chunk) {
      if (total >= limit) break;
      chunk = total + std::min<std::int64_t>(limit - total, kMaxChunk);
      if (!host::HostSetHandleSize(*handle, chunk)) break;
    }
  }
  host::HostSetHandleSize(*handle, total);
  AddWrapping(record->tlsBytesReceived, total);
  return static_cast<std::int32_t>(total);
}

// The wire path: one receive. The handle is sized for a whole chunk and
// shrunk to what arrived: the same bytes as sizing it by the readable count
// first, one system call fewer per receive.
std::int32_t ReceiveWire(StreamRecord* record, abi::HostHandle* handle, std::int32_t maximum) {
  std::int64_t n = kMaxChunk;
  if (maximum > 0 && n > maximum) n = maximum;
  if (!SizeHandle(handle, n)) return 0;
  IoResult got{0, IoStatus::kAgain, 0};
  {
    const LockedHandle locked(*handle);
    if (locked.data() != nullptr) got = WireReceive(*record, locked.data(), n);
  }
  if (got.status == IoStatus::kDone) {
    if (got.bytes < n) host::HostSetHandleSize(*handle, got.bytes);
    return static_cast<std::int32_t>(got.bytes);
  }
  // An empty handle, not n bytes of nothing, goes with "nothing", "the peer
  // closed" and a failure.
  host::HostSetHandleSize(*handle, 0);
  return got.status == IoStatus::kFailed ? -1 : 0;
}

}  // namespace

IoResult SendSome(StreamRecord& record, const std::uint8_t* bytes, std::int64_t length) {
  if (record.poolIndex != 0) return {0, IoStatus::kFailed, platform::kErrNotConnected};
  if (length <= 0) return {};
  const std::int64_t piece = std::min<std::int64_t>(length, kMaxChunk);
  if (record.mode == kModeTls) {
    TlsLayer* tls = TlsLayerOf(record);
    if (tls == nullptr) return {0, IoStatus::kFailed, 0};
    const IoResult r = tls->Write(record, std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(piece)));
    if (r.status == IoStatus::kDone) AddWrapping(record.tlsBytesSent, r.bytes);
    return r;
  }
  return WireSend(record, bytes, piece);
}

namespace {

// Sends what pendingOutput holds as far as the socket takes it now, without
// waiting; what did not go stays in front, in order. A failure drops the
// held bytes (as a waiting flush does).
void FlushWithoutWaiting(StreamRecord* record) {
  const abi::HostHandle held = record->pendingOutput.get();
  const std::int64_t size = HandleSize(held);
  if (size <= 0) return;
  std::int64_t done = 0;
  bool failed = false;
  {
    const LockedHandle locked(held);
    if (locked.data() == nullptr) return;
    while (done < size) {
      const IoResult r = SendSome(*record, locked.data() + done, size - done);
      if (r.status != IoStatus::kDone || r.bytes <= 0) {
        failed = r.status == IoStatus::kFailed || r.status == IoStatus::kClosed;
        break;
      }
      done += r.bytes;
    }
    if (!failed && done > 0 && done < size) {
      std::memmove(locked.data(), locked.data() + done, static_cast<std::size_t>(size - done));
    }
  }
  if (failed || done >= size) {
    host::HostSetHandleSize(held, 0);
  } else if (done > 0) {
    host::HostSetHandleSize(held, size - done);
  }
}

// Bytes a TLS write took that have not reached the socket yet (0 on a
// plain stream).
std::int64_t UnfinishedTlsBytes(StreamRecord& record) {
  TlsLayer* tls = record.mode == kModeTls ? TlsLayerOf(record) : nullptr;
  return tls != nullptr ? tls->Unfinished(record) : 0;
}

// Sends every byte, waiting (StreamWait) while the socket is full: 0, or -1
// on failure, when the stream went away, or after sendTimeout seconds (0 =
// 240) without progress. The wait without progress is timed from the first
// Again after the last piece that went out. On a TLS stream the send is done
// once TLS has handed everything to the socket, as a plain one is.
std::int32_t SendWaiting(StreamWait& wait, const std::uint8_t* bytes, std::int64_t length) {
  StreamRecord* record = wait.Record();
  if (record == nullptr) return -1;
  std::int64_t waitingSince = 0;
  std::int64_t done = 0;
  while (done < length || UnfinishedTlsBytes(*record) > 0) {
    const bool finishing = done >= length;
    const IoResult r = finishing ? TlsLayerOf(*record)->Flush(*record) : SendSome(*record, bytes + done, length - done);
    if (r.status == IoStatus::kDone && (finishing || r.bytes > 0)) {
      waitingSince = 0;
      done += r.bytes;
      wait.Progress();
      if (finishing || done >= length) continue;
      if ((record = wait.Turn()) == nullptr) return -1;
      continue;
    }
    if (r.status != IoStatus::kAgain) {
      platform::SetLastSocketError(r.error);
      return -1;
    }
    const std::int64_t limit =
        std::int64_t{record->sendTimeout > 0 ? record->sendTimeout : kDefaultSendTimeout} * kNanosPerSecond;
    const std::int64_t now = platform::MonotonicNanos();
    if (waitingSince == 0) {
      waitingSince = now;
    } else if (now - waitingSince > limit) {
      platform::SetLastSocketError(platform::kErrWouldBlock);
      return -1;
    }
    if ((record = wait.Idle()) == nullptr) return -1;
    if (PollStream(record, 0) == kAborted) {
      platform::SetLastSocketError(platform::kErrConnectionReset);
      return -1;
    }
  }
  return 0;
}

// FlushPendingOutput for a wait already under way.
std::int32_t FlushHeld(StreamWait& wait) {
  StreamRecord* record = wait.Record();
  if (record == nullptr) return 0;
  // Nothing held here: what TLS took and the socket did not still goes out.
  if (HandleSize(record->pendingOutput.get()) <= 0) return SendWaiting(wait, nullptr, 0);
  // The buffer is taken off the record while it is sent: the send waits,
  // and a write made meanwhile starts a new buffer behind these bytes
  // instead of resizing a locked one.
  OwnedHandle held(record->pendingOutput.Release());
  std::int32_t result = 0;
  if (HandleSize(held.get()) > 0) {
    const LockedHandle locked(held.get());
    result = locked.data() != nullptr && locked.size() > 0
                 ? SendWaiting(wait, locked.data(), static_cast<std::int64_t>(locked.size()))
                 : -1;
  }
  host::HostSetHandleSize(held.get(), 0);
  record = wait.Record();
  if (record != nullptr && record->pendingOutput.get() == nullptr) record->pendingOutput.Reset(held.Release());
  return result;
}

}  // namespace

std::int32_t RawSend(StreamRecord* record, const void* bytes, std::int32_t length, bool flushFirst) {
  if (record == nullptr) return -1;
  if (bytes == nullptr || length <= 0) return 0;
  // A listening stream's socket belongs to its ListenerEntry: nothing is
  // ever sent on it.
  if (record->poolIndex != 0) {
    platform::SetLastSocketError(platform::kErrNotConnected);
    return -1;
  }
  StreamWait wait(record);
  if (flushFirst && HandleSize(record->pendingOutput.get()) > 0) {
    // Held bytes that could not go out must not be overtaken by later ones.
    if (FlushHeld(wait) != 0) return -1;
  }
  return SendWaiting(wait, static_cast<const std::uint8_t*>(bytes), length);
}

std::int32_t BufferedSend(StreamRecord* record, const void* bytes, std::int32_t length, std::int32_t threshold) {
  if (record == nullptr) return 0;
  if (bytes == nullptr || length <= 0) {
    length = 0;
    threshold = 0;
  }
  StreamWait wait(record);
  const std::int64_t held = HandleSize(record->pendingOutput.get());
  if (length > 0 && (threshold != 0 || held > 0)) {
    if (record->pendingOutput.get() != nullptr && held + length > kMaxChunk) {
      if (FlushHeld(wait) == -1 || (record = wait.Record()) == nullptr) return -1;
    }
    if (!HoldOutput(record, bytes, length)) {
      // The host could not hold the bytes: send what was held, then these,
      // in order, rather than lose them.
      if (FlushHeld(wait) == -1) return -1;
      return SendWaiting(wait, static_cast<const std::uint8_t*>(bytes), length);
    }
  }
  if (threshold != 0) {
    const std::int64_t now = HandleSize(record->pendingOutput.get());
    if (now > kBufferedSendFlushAbove || (threshold > 255 && now >= threshold)) {
      return FlushHeld(wait) == -1 ? -1 : 0;
    }
    return static_cast<std::int32_t>(now);
  }
  // Threshold 0: what was held goes out with the new bytes behind it, or the
  // new bytes go out directly when nothing was held.
  if (held > 0) return FlushHeld(wait);
  return SendWaiting(wait, static_cast<const std::uint8_t*>(bytes), length);
}

std::int32_t FlushPendingOutput(StreamRecord* record) {
  if (record == nullptr || (record->pendingOutput.get() == nullptr && UnfinishedTlsBytes(*record) == 0)) return 0;
  StreamWait wait(record);
  return FlushHeld(wait);
}

bool CloseGracefully(StreamRecord* record) {
  if (record == nullptr) return false;
  {
    StreamWait wait(record);
    FlushHeld(wait);
    if ((record = wait.Record()) == nullptr) return false;
  }
  if (TlsLayer* tls = TlsLayerOf(*record)) tls->SendCloseAlert(*record);
  AddWrapping(Statistics().gracefulCloses, 1);
  platform::SetLingerOff(record->socket);
  const bool shut = platform::ShutdownSend(record->socket);
  PollStream(record, kClosing);
  return shut;
}

std::int32_t RawReceive(StreamRecord* record, abi::HostHandle* handle, std::int32_t maximum) {
  if (record == nullptr || handle == nullptr) return 0;
  if (record->poolIndex != 0) return -1;
  // Bytes held for sending go out first (through TLS on a TLS stream): the
  // peer may be waiting for them before it answers.
  if (HandleSize(record->pendingOutput.get()) > 0) FlushWithoutWaiting(record);
  const std::int64_t pending = PendingInputSize(record);
  if (pending > 0 && record->mode != kModeUdp) return DeliverPendingInput(record, pending, handle, maximum);
  if (record->mode == kModeTls) {
    TlsLayer* tls = TlsLayerOf(*record);
    return tls != nullptr ? ReceiveTls(record, *tls, handle, maximum) : 0;
  }
  return ReceiveWire(record, handle, maximum);
}

std::int32_t RawReceiveAppending(StreamRecord* record, std::string& out, std::int32_t maximum) {
  if (record == nullptr) return 0;
  if (record->poolIndex != 0) return -1;
  if (HandleSize(record->pendingOutput.get()) > 0) FlushWithoutWaiting(record);
  const abi::HostHandle pending = record->pendingInput.get();
  const std::int64_t size = HandleSize(pending);
  const std::int64_t held = size - record->pendingInputStart;
  if (held > 0 && record->mode != kModeUdp) {
    // The bytes RawReceive would deliver, copied out of the pending handle
    // instead of into (or as) a new one; an emptied pending handle of at
    // most a chunk stays with the stream (it goes with the stream).
    const std::int64_t n = std::min<std::int64_t>(held, maximum > 0 ? maximum : kMaxChunk);
    const std::uint8_t* data = host::HostLockHandle(pending);
    if (data == nullptr) return 0;
    out.append(reinterpret_cast<const char*>(data) + record->pendingInputStart, static_cast<std::size_t>(n));
    host::HostUnlockHandle(pending);
    AdvancePendingInput(record, n, true);
    return static_cast<std::int32_t>(n);
  }
  abi::HostHandle scratch = nullptr;
  const std::int32_t got = RawReceive(record, &scratch, maximum);
  if (got > 0) {
    const LockedHandle locked(scratch);
    out.append(locked.View());
  }
  if (scratch != nullptr) host::HostDisposeHandle(scratch);
  return got;
}

PendingInputPeek::PendingInputPeek(StreamRecord* record, std::int32_t maximum) {
  if (record == nullptr || record->poolIndex != 0 || record->mode == kModeUdp) return;
  if (HandleSize(record->pendingOutput.get()) > 0) FlushWithoutWaiting(record);
  const std::int64_t held = PendingInputSize(record);
  if (held <= 0) return;
  const std::uint8_t* data = host::HostLockHandle(record->pendingInput.get());
  if (data == nullptr) return;
  record_ = record;
  locked_ = record->pendingInput.get();
  const std::int64_t n = std::min<std::int64_t>(held, maximum > 0 ? maximum : kMaxChunk);
  bytes_ = std::string_view(reinterpret_cast<const char*>(data) + record->pendingInputStart, static_cast<std::size_t>(n));
}

PendingInputPeek::~PendingInputPeek() {
  if (locked_ == nullptr) return;
  host::HostUnlockHandle(locked_);
  if (taken_ > 0) AdvancePendingInput(record_, static_cast<std::int64_t>(taken_), true);
}

void PendingInputPeek::Take(std::string& out, std::size_t n) {
  n = std::min(n, bytes_.size() - taken_);
  out.append(bytes_.substr(taken_, n));
  taken_ += n;
}

std::int32_t PushBackInput(StreamRecord* record, const void* bytes, std::int32_t length, bool prepend) {
  if (record == nullptr) return 0;
  std::int64_t held = PendingInputSize(record);
  if (bytes == nullptr || length <= 0) return static_cast<std::int32_t>(held);
  if (record->pendingInput.get() == nullptr) {
    record->pendingInput.Reset(host::HostNewHandle(0));
    record->pendingInputStart = 0;
    if (record->pendingInput.get() == nullptr) return 0;
    held = 0;
  }
  const abi::HostHandle pending = record->pendingInput.get();
  const std::int64_t add = std::min<std::int64_t>(length, kMaxHandleBytes - held);
  if (add <= 0) return static_cast<std::int32_t>(held);
  const std::int64_t start = record->pendingInputStart;
  if (prepend && start >= add) {
    // The usual case: a receive puts back the part of what it was just
    // given that it did not use, into the room that delivery left.
    const LockedHandle locked(pending);
    if (locked.data() == nullptr) return static_cast<std::int32_t>(held);
    std::memcpy(locked.data() + start - add, bytes, static_cast<std::size_t>(add));
    record->pendingInputStart = start - add;
    return static_cast<std::int32_t>(held + add);
  }
  // Otherwise the handle grows: to held + add bytes with the new ones in
  // front, or by add bytes behind. A delivered front that would push the
  // handle past the largest size is dropped first when that can be done
  // safely (the front at least as large as what is left), else the bytes
  // are cut to what still fits.
  std::int64_t fits = add;
  if (!prepend && start + held + add > kMaxHandleBytes) {
    if (start < held || !CompactPendingInput(record)) fits = kMaxHandleBytes - start - held;
    if (fits <= 0) return static_cast<std::int32_t>(held);
  }
  const std::int64_t physical = record->pendingInputStart + held;
  const std::int64_t grown = prepend ? held + add : physical + fits;
  if (grown > physical && !host::HostSetHandleSize(pending, grown)) return static_cast<std::int32_t>(held);
  const LockedHandle locked(pending);
  if (locked.data() == nullptr) {
    if (grown > physical) host::HostSetHandleSize(pending, physical);
    return static_cast<std::int32_t>(held);
  }
  std::uint8_t* data = locked.data();
  if (prepend) {
    std::memmove(data + add, data + start, static_cast<std::size_t>(held));
    std::memcpy(data, bytes, static_cast<std::size_t>(add));
    record->pendingInputStart = 0;
  } else {
    std::memcpy(data + physical, bytes, static_cast<std::size_t>(fits));
  }
  return static_cast<std::int32_t>(held + (prepend ? add : fits));
}

std::int64_t PendingInputSize(const StreamRecord* record) {
  if (record == nullptr || record->pendingInput.get() == nullptr) return 0;
  return HandleSize(record->pendingInput.get()) - record->pendingInputStart;
}

std::int64_t BytesAvailable(StreamRecord* record) {
  if (record == nullptr) return 0;
  switch (record->mode) {
    case kModeTls: {
      TlsLayer* tls = TlsLayerOf(*record);
      const std::int64_t decrypted = tls != nullptr ? tls->BytesBuffered(*record) : 0;
      return PendingInputSize(record) + std::max<std::int64_t>(decrypted, 0);
    }
    case kModePlain: return PendingInputSize(record) + WireReadable(*record);
    case kModeUdp: return WireReadable(*record);
  }
  return 0;
}

}  // namespace uvo::net
