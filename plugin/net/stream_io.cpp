#include "net/stream_io.h"

#include <algorithm>
#include <exception>
#include <span>
#include <string>

#include "host/host_bridge.h"
#include "net/socket_engine.h"
#include "platform/clock.h"

namespace uvo::net {
namespace {

constexpr std::int64_t kMaxHandleBytes = 2147483647;

// Gives *handle exactly `size` bytes: a new handle when it holds none.
bool SizeHandle(abi::HostHandle* handle, std::int64_t size) {
  if (*handle == nullptr) {
    *handle = host::HostNewHandle(size);
    return *handle != nullptr;
  }
  return host::HostSetHandleSize(*handle, size);
}

// After `taken` more pending bytes were delivered: the pending input becomes
// none when nothing is left, unless keepEmpty and its delivered front is at
// most a chunk: then its room waits for the unused end of what was taken, which
// a receive looking for a terminator puts back at once. (The buffer
// reclaims a large delivered front by itself, so taking a line off a long
// pending input costs the line, not the whole input.)
void AdvancePendingInput(StreamRecord* record, std::int64_t taken, bool keepEmpty) {
  record->TakeInput(taken);
  const HostBuffer& in = record->PendingInput();
  if (in.empty() && !(keepEmpty && in.start() <= kMaxChunk)) record->DropInput();
}

// The first path of RawReceive: bytes put back earlier are delivered before
// anything is read. At most maximum (0 or less: kMaxChunk) of the pending
// bytes are copied out; when they are all wanted and start the pending
// buffer, its handle itself is handed over.
std::int32_t DeliverPendingInput(StreamRecord* record, std::int64_t pending, abi::HostHandle* handle,
                                 std::int32_t maximum) {
  const std::int64_t n = std::min<std::int64_t>(pending, maximum > 0 ? maximum : kMaxChunk);
  if (n == pending) {
    const abi::HostHandle whole = record->HandOverInput();
    if (whole != nullptr) {
      if (*handle != nullptr && *handle != whole) host::HostDisposeHandle(*handle);
      *handle = whole;
      return static_cast<std::int32_t>(pending);
    }
  }
  if (!SizeHandle(handle, n)) return 0;
  bool copied = false;
  {
    const LockedHandle to(*handle);
    copied = record->CopyInput(to.data(), n);
  }
  if (!copied) {
    host::HostSetHandleSize(*handle, 0);
    return 0;
  }
  AdvancePendingInput(record, n, false);
  return static_cast<std::int32_t>(n);
}

// Fills the handle from the top of the stream's transport chain: at most
// what one receive takes from that transport (a chunk from a socket,
// everything TLS has decrypted), growing the handle a chunk at a time while
// the transport fills it, and shrinking it to what came. An empty handle,
// not bytes of nothing, goes with "nothing", "the peer closed" and a
// failure (-1).
std::int32_t ReceiveFromTransport(StreamRecord* record, abi::HostHandle* handle, std::int32_t maximum) {
  Transport& transport = record->Top();
  const std::int64_t limit = transport.ReceiveLimit(maximum);
  std::int64_t size = std::min<std::int64_t>(limit, kMaxChunk);
  if (!SizeHandle(handle, size)) return 0;
  std::int64_t total = 0;
  IoResult r{0, IoStatus::kAgain, 0};
  for (;;) {
    {
      const LockedHandle locked(*handle);
      if (locked.data() == nullptr) break;
      r = transport.Receive(std::span<std::uint8_t>(locked.data() + total, static_cast<std::size_t>(size - total)));
    }
    if (r.status != IoStatus::kDone || r.bytes <= 0) break;
    total += r.bytes;
    if (total < size || total >= limit) break;
    size = total + std::min<std::int64_t>(limit - total, kMaxChunk);
    if (!host::HostSetHandleSize(*handle, size)) break;
  }
  if (total != size) host::HostSetHandleSize(*handle, total);
  if (total == 0 && r.status == IoStatus::kFailed) return -1;
  return static_cast<std::int32_t>(total);
}

// Whether the stream can move application bytes now. A TLS stream whose
// handshake has not finished (a connect with TLS or an upgrade before any
// wait, an accepted stream in 4) cannot: a send or receive issued then
// steps the handshake first, as a wait would, and finds nothing to move
// until it is done; a caller that waits (a send, a receive with a time-out)
// steps it again at every look. Once the handshake failed (20) the bytes
// meet the dead connection as on any aborted stream.
bool HandshakeDone(StreamRecord& record) {
  if (!record.Top().Handshakes() || (record.State() != kConnecting && record.State() != kTlsAccepting)) return true;
  const std::int32_t state = PollStream(&record, kStepOnly);
  return state != kConnecting && state != kTlsAccepting;
}

}  // namespace

IoResult SendSome(StreamRecord& record, const std::uint8_t* bytes, std::int64_t length) {
  if (record.PoolIndex() != 0) return {0, IoStatus::kFailed, platform::kErrNotConnected};
  if (length <= 0) return {};
  if (!HandshakeDone(record)) return {0, IoStatus::kAgain, platform::kErrWouldBlock};
  const std::int64_t piece = std::min<std::int64_t>(length, kMaxChunk);
  return record.Top().Send(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(piece)));
}

void FlushSome(StreamRecord& record) {
  const HostBuffer& out = record.HeldOutput();
  const std::int64_t size = out.size();
  if (size <= 0) return;
  std::int64_t done = 0;
  bool failed = false;
  {
    const LockedHandle locked(out.handle());
    if (locked.data() == nullptr) return;
    const std::uint8_t* data = out.Data(locked);
    while (done < size) {
      const IoResult r = SendSome(record, data + done, size - done);
      if (r.status != IoStatus::kDone || r.bytes <= 0) {
        failed = r.status == IoStatus::kFailed || r.status == IoStatus::kClosed;
        break;
      }
      done += r.bytes;
    }
  }
  if (failed || done >= size) {
    record.ClearHeldOutput();
  } else {
    record.OutputSent(done);
  }
}

std::int32_t RawReceive(StreamRecord* record, abi::HostHandle* handle, std::int32_t maximum) {
  if (record == nullptr || handle == nullptr) return 0;
  if (record->PoolIndex() != 0) return -1;
  // Bytes held for sending go out first (through TLS on a TLS stream): the
  // peer may be waiting for them before it answers.
  if (!record->HeldOutput().empty()) FlushSome(*record);
  const std::int64_t pending = PendingInputSize(record);
  if (pending > 0 && record->Mode() != kModeUdp) return DeliverPendingInput(record, pending, handle, maximum);
  if (!HandshakeDone(*record)) return 0;
  return ReceiveFromTransport(record, handle, maximum);
}

std::int32_t RawReceiveAppending(StreamRecord* record, std::string& out, std::int32_t maximum) {
  if (record == nullptr) return 0;
  if (record->PoolIndex() != 0) return -1;
  if (!record->HeldOutput().empty()) FlushSome(*record);
  const std::int64_t held = PendingInputSize(record);
  if (held > 0 && record->Mode() != kModeUdp) {
    // The bytes RawReceive would deliver, copied out of the pending buffer
    // instead of into (or as) a new handle; an emptied pending buffer of at
    // most a chunk keeps its handle (it goes with the stream).
    const std::int64_t n = std::min<std::int64_t>(held, maximum > 0 ? maximum : kMaxChunk);
    if (!record->AppendInput(out, n)) return 0;
    AdvancePendingInput(record, n, true);
    return static_cast<std::int32_t>(n);
  }
  if (!HandshakeDone(*record)) return 0;
  // From the transport straight into `out`, as ReceiveFromTransport fills a
  // handle: no host handle between, whose refused lock would lose bytes
  // already taken off the socket.
  Transport& transport = record->Top();
  const std::int64_t limit = transport.ReceiveLimit(maximum);
  const std::size_t base = out.size();
  std::int64_t size = std::min<std::int64_t>(limit, kMaxChunk);
  std::int64_t total = 0;
  IoResult r{0, IoStatus::kAgain, 0};
  for (;;) {
    try {
      out.resize(base + static_cast<std::size_t>(size));
    } catch (const std::exception&) {
      break;  // no memory: what came so far, the rest stays in the socket
    }
    r = transport.Receive(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()) + base + total,
                                                  static_cast<std::size_t>(size - total)));
    if (r.status != IoStatus::kDone || r.bytes <= 0) break;
    total += r.bytes;
    if (total < size || total >= limit) break;
    size = total + std::min<std::int64_t>(limit - total, kMaxChunk);
  }
  out.resize(base + static_cast<std::size_t>(total));
  if (total == 0 && r.status == IoStatus::kFailed) return -1;
  return static_cast<std::int32_t>(total);
}

PendingInputPeek::PendingInputPeek(StreamRecord* record, std::int32_t maximum) {
  if (record == nullptr || record->PoolIndex() != 0 || record->Mode() == kModeUdp) return;
  if (!record->HeldOutput().empty()) FlushSome(*record);
  const std::int64_t held = PendingInputSize(record);
  if (held <= 0) return;
  // The pending buffer's kept lock: a line read at a time from it asks the
  // host for no lock per line.
  const std::string_view bytes = record->PeekInput();
  if (bytes.empty()) return;
  record_ = record;
  const std::int64_t n = std::min<std::int64_t>(held, maximum > 0 ? maximum : kMaxChunk);
  bytes_ = bytes.substr(0, static_cast<std::size_t>(n));
}

PendingInputPeek::~PendingInputPeek() {
  if (record_ != nullptr && taken_ > 0) AdvancePendingInput(record_, static_cast<std::int64_t>(taken_), true);
}

void PendingInputPeek::Take(std::string& out, std::size_t n) {
  n = std::min(n, bytes_.size() - taken_);
  out.append(bytes_.substr(taken_, n));
  taken_ += n;
}

std::int32_t PushBackInput(StreamRecord* record, const void* bytes, std::int32_t length, bool prepend) {
  if (record == nullptr) return 0;
  const std::int64_t held = PendingInputSize(record);
  if (bytes == nullptr || length <= 0) return static_cast<std::int32_t>(held);
  // Cut to what still fits the largest handle.
  const std::int64_t add = std::min<std::int64_t>(length, kMaxHandleBytes - held);
  if (add <= 0) return static_cast<std::int32_t>(held);
  // The usual case, a receive putting back the part of what it was just
  // given that it did not use, goes into the room that delivery left.
  const bool added = record->PutBackInput(bytes, add, prepend);
  return static_cast<std::int32_t>(added ? held + add : held);
}

std::int64_t PendingInputSize(const StreamRecord* record) {
  return record != nullptr ? record->PendingInput().size() : 0;
}

std::int64_t HeldOutputSize(const StreamRecord* record) {
  return record != nullptr ? record->HeldOutput().size() : 0;
}

std::int64_t BytesAvailable(StreamRecord* record) {
  if (record == nullptr) return 0;
  // A datagram socket's pending input is never delivered by a receive.
  if (record->Mode() == kModeUdp) return record->Wire().Pending();
  return PendingInputSize(record) + record->Top().Pending();
}

}  // namespace uvo::net
