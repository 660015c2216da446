#include "net/stream_io.h"

#include <algorithm>
#include <cstring>

#include "host/host_bridge.h"
#include "net/socket_engine.h"
#include "net/tls_hooks.h"
#include "platform/clock.h"

namespace uvo::net {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kMaxHandleBytes = 2147483647;

std::int64_t HandleSize(abi::HostHandle handle) {
  return handle != nullptr ? std::max<std::int64_t>(host::HostGetHandleSize(handle), 0) : 0;
}

// An application call on the record (not one of the TLS adapter's raw ones).
bool IsApplicationCall(const StreamRecord* record) {
  return (record->mode == kModePlain && record->isTls == 0) || record->mode == kModeTls;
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
  const std::int64_t held = HandleSize(record->pendingOutput);
  if (record->pendingOutput == nullptr) {
    record->pendingOutput = host::HostNewHandle(length);
    if (record->pendingOutput == nullptr) return false;
  } else if (!host::HostSetHandleSize(record->pendingOutput, held + length)) {
    return false;
  }
  std::uint8_t* data = host::HostLockHandle(record->pendingOutput);
  if (data == nullptr) {
    host::HostSetHandleSize(record->pendingOutput, held);
    return false;
  }
  std::memcpy(data + held, bytes, static_cast<std::size_t>(length));
  host::HostUnlockHandle(record->pendingOutput);
  return true;
}

// The plain path of RawSend: MaxChunk bytes per send, yielding between
// pieces and while the socket is full.
std::int32_t SendPlain(StreamRecord* record, const std::uint8_t* bytes, std::int32_t length) {
  const std::int64_t limit =
      std::int64_t{record->sendTimeout > 0 ? record->sendTimeout : kDefaultSendTimeout} * kNanosPerSecond;
  // The wait without progress is timed from the first would-block after the
  // last piece that went out (a moment later than that piece, by one round):
  // the clock is read only while the socket is full.
  std::int64_t waitingSince = 0;
  std::int32_t done = 0;
  while (done < length) {
    const std::int32_t piece = std::min(length - done, kMaxChunk);
    const std::int64_t n = platform::Send(record->socket, bytes + done, piece);
    if (n > 0) {
      waitingSince = 0;
      done += static_cast<std::int32_t>(n);
      AddWrapping(record->wireBytesSent, n);
      AddWrapping(Statistics().wireBytesSent, n);
      if (done >= length) break;
    } else {
      const int error = n == 0 ? 0 : SocketErrorNumber();
      switch (error) {
        case 0: return 0;
        case platform::kErrWouldBlock:
          host::HostYield();
          if (PollStream(record, 0) == kAborted) {
            platform::SetLastSocketError(error);
            return -1;
          }
          if (waitingSince == 0) {
            waitingSince = platform::MonotonicNanos();
          } else if (platform::MonotonicNanos() - waitingSince > limit) {
            platform::SetLastSocketError(error);
            return -1;
          }
          break;
        case platform::kErrBrokenPipe:
          record->state = kNotConnected;
          return -1;
        case platform::kErrConnectionAborted:
        case platform::kErrConnectionReset:
        case platform::kErrNetworkDown:
        case platform::kErrNetworkReset:
          PollStream(record, kAborted);
          platform::SetLastSocketError(error);
          return -1;
        default: return -1;
      }
    }
    host::HostYield();
  }
  return 0;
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
  if (flushFirst && HandleSize(record->pendingOutput) > 0 && IsApplicationCall(record)) {
    // Held bytes that could not go out must not be overtaken by later ones.
    if (FlushPendingOutput(record) != 0) return -1;
  }
  if (record->mode == kModeTls) {
    AddWrapping(record->tlsBytesSent, length);
    if (!tls::WriteTls) return -1;
    return tls::WriteTls(*record, static_cast<const std::uint8_t*>(bytes), length) >= 0 ? 0 : -1;
  }
  return SendPlain(record, static_cast<const std::uint8_t*>(bytes), length);
}

std::int32_t BufferedSend(StreamRecord* record, const void* bytes, std::int32_t length, std::int32_t threshold) {
  if (record == nullptr) return 0;
  if (bytes == nullptr || length <= 0) {
    length = 0;
    threshold = 0;
  }
  const std::int64_t held = HandleSize(record->pendingOutput);
  bool buffered = false;
  std::int32_t result = 0;
  if (length > 0 && (threshold != 0 || held > 0)) {
    if (record->pendingOutput != nullptr && held + length > kMaxChunk) {
      if (FlushPendingOutput(record) == -1) return -1;
    }
    buffered = HoldOutput(record, bytes, length);
    if (!buffered) {
      // The host could not hold the bytes: send what was held, then these,
      // in order, rather than lose them.
      if (FlushPendingOutput(record) == -1) return -1;
      return RawSend(record, bytes, length, false);
    }
  }
  if (threshold != 0) {
    const std::int64_t now = HandleSize(record->pendingOutput);
    if (now > kBufferedSendFlushAbove || (threshold > 255 && now >= threshold)) {
      return FlushPendingOutput(record) == -1 ? -1 : 0;
    }
    return static_cast<std::int32_t>(now);
  }
  if (held > 0) return FlushPendingOutput(record);
  if (!buffered) return RawSend(record, bytes, length, false);
  return result;
}

std::int32_t FlushPendingOutput(StreamRecord* record) {
  if (record == nullptr || record->pendingOutput == nullptr) return 0;
  // The buffer is taken off the record while it is sent: RawSend yields, and
  // a write made meanwhile starts a new buffer behind these bytes instead of
  // resizing a locked one.
  abi::HostHandle held = record->pendingOutput;
  record->pendingOutput = nullptr;
  std::int32_t result = 0;
  const std::int64_t size = HandleSize(held);
  if (size > 0) {
    std::uint8_t* data = host::HostLockHandle(held);
    result = data != nullptr ? RawSend(record, data, static_cast<std::int32_t>(size), false) : -1;
    host::HostUnlockHandle(held);
  }
  host::HostSetHandleSize(held, 0);
  if (record->pendingOutput == nullptr) {
    record->pendingOutput = held;
  } else {
    host::HostDisposeHandle(held);
  }
  return result;
}

std::int32_t RawReceive(StreamRecord* record, abi::HostHandle* handle, std::int32_t maximum) {
  if (record == nullptr || handle == nullptr) return 0;
  if (record->poolIndex != 0) return -1;
  if (HandleSize(record->pendingOutput) > 0 && !(record->mode == kModePlain && record->isTls != 0)) {
    FlushPendingOutput(record);
  }

  const std::int64_t pending = HandleSize(record->pendingInput);
  const bool deliversPending = (record->mode == kModePlain && record->isTls == 0) ||
                               (record->mode == kModeTls && record->isTls != 0);
  if (pending > 0 && deliversPending) {
    const std::int64_t n = maximum > 0 ? maximum : kMaxChunk;
    if (pending > n) {
      if (!SizeHandle(handle, n)) return 0;
      std::uint8_t* to = host::HostLockHandle(*handle);
      std::uint8_t* from = host::HostLockHandle(record->pendingInput);
      const bool copied = to != nullptr && from != nullptr;
      if (copied) {
        std::memcpy(to, from, static_cast<std::size_t>(n));
        std::memmove(from, from + n, static_cast<std::size_t>(pending - n));
      }
      host::HostUnlockHandle(record->pendingInput);
      host::HostUnlockHandle(*handle);
      if (!copied) {
        host::HostSetHandleSize(*handle, 0);
        return 0;
      }
      host::HostSetHandleSize(record->pendingInput, pending - n);
      return static_cast<std::int32_t>(n);
    }
    if (*handle != nullptr && *handle != record->pendingInput) host::HostDisposeHandle(*handle);
    *handle = record->pendingInput;
    record->pendingInput = nullptr;
    return static_cast<std::int32_t>(pending);
  }

  if (record->mode == kModeTls) {
    if (!tls::ReadTls) return 0;
    const std::int64_t limit = maximum > 0 ? maximum : 2147483647;
    std::int64_t chunk = std::min<std::int64_t>(limit, kMaxChunk);
    if (!SizeHandle(handle, chunk)) return 0;
    std::int64_t total = 0;
    for (;;) {
      std::uint8_t* data = host::HostLockHandle(*handle);
      if (data == nullptr) break;
      const std::int32_t r =
          tls::ReadTls(*record, data + total, static_cast<std::int32_t>(chunk - total));
      host::HostUnlockHandle(*handle);
      if (r <= 0) break;
      total += r;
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

  // The handle is sized for a whole chunk and shrunk to what arrived: the
  // same bytes as sizing it by the readable count first, one system call
  // fewer per receive.
  std::int64_t n = kMaxChunk;
  if (maximum > 0 && n > maximum) n = maximum;
  if (!SizeHandle(handle, n)) return 0;
  std::uint8_t* data = host::HostLockHandle(*handle);
  if (data == nullptr) {
    host::HostSetHandleSize(*handle, 0);
    return 0;
  }
  const std::int64_t got = platform::Receive(record->socket, data, n);
  const int error = got < 0 ? SocketErrorNumber() : 0;
  host::HostUnlockHandle(*handle);
  if (got == 0) {
    // An empty handle, not n bytes of nothing, goes with "the peer closed".
    host::HostSetHandleSize(*handle, 0);
    PollStream(record, kClosedByPeer);
    platform::SetLastSocketError(0);
    return 0;
  }
  if (got > 0) {
    if (got < n) host::HostSetHandleSize(*handle, got);
    AddWrapping(record->wireBytesReceived, got);
    AddWrapping(Statistics().wireBytesReceived, got);
    return static_cast<std::int32_t>(got);
  }
  host::HostSetHandleSize(*handle, 0);
  switch (error) {
    case platform::kErrConnectionAborted: PollStream(record, kAborted); break;
    case platform::kErrConnectionReset: PollStream(record, kClosedByPeer); break;
    case platform::kErrWouldBlock: return 0;
    default: break;
  }
  platform::SetLastSocketError(error);
  return error == 0 ? 0 : -1;
}

std::int32_t PushBackInput(StreamRecord* record, const void* bytes, std::int32_t length, bool prepend) {
  if (record == nullptr) return 0;
  std::int64_t held = HandleSize(record->pendingInput);
  if (bytes == nullptr || length <= 0) return static_cast<std::int32_t>(held);
  if (record->pendingInput == nullptr) {
    record->pendingInput = host::HostNewHandle(0);
    if (record->pendingInput == nullptr) return 0;
    held = 0;
  }
  const std::int64_t add = std::min<std::int64_t>(length, kMaxHandleBytes - held);
  if (add <= 0 || !host::HostSetHandleSize(record->pendingInput, held + add)) {
    return static_cast<std::int32_t>(held);
  }
  std::uint8_t* data = host::HostLockHandle(record->pendingInput);
  if (data == nullptr) {
    host::HostSetHandleSize(record->pendingInput, held);
    return static_cast<std::int32_t>(held);
  }
  if (prepend && held > 0) {
    std::memmove(data + add, data, static_cast<std::size_t>(held));
    std::memcpy(data, bytes, static_cast<std::size_t>(add));
  } else {
    std::memcpy(data + held, bytes, static_cast<std::size_t>(add));
  }
  host::HostUnlockHandle(record->pendingInput);
  return static_cast<std::int32_t>(held + add);
}

std::int64_t BytesAvailable(StreamRecord* record) {
  if (record == nullptr) return 0;
  if (record->mode == kModeTls) {
    const std::int64_t decrypted = tls::TlsBytesBuffered ? tls::TlsBytesBuffered(*record) : 0;
    return HandleSize(record->pendingInput) + std::max<std::int64_t>(decrypted, 0);
  }
  const std::int64_t readable = record->socket != 0 ? platform::ReadableBytes(record->socket) : 0;
  if (record->mode == kModePlain && record->isTls == 0) return HandleSize(record->pendingInput) + readable;
  return readable;
}

}  // namespace uvo::net
