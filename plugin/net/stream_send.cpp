#include "net/stream_send.h"

#include <cstdint>
#include <utility>

#include "host/host_buffer.h"
#include "net/socket_engine.h"
#include "net/stream_io.h"
#include "platform/clock.h"

namespace uvo::net {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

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
  while (done < length || record->Top().Unsent() > 0) {
    const bool finishing = done >= length;
    const IoResult r = finishing ? record->Top().Flush() : SendSome(*record, bytes + done, length - done);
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
        std::int64_t{record->SendTimeout() > 0 ? record->SendTimeout() : kDefaultSendTimeout} * kNanosPerSecond;
    const std::int64_t now = platform::MonotonicNanos();
    if (waitingSince == 0) {
      waitingSince = now;
    } else if (now - waitingSince > limit) {
      platform::SetLastSocketError(platform::kErrWouldBlock);
      return -1;
    }
    if ((record = wait.Idle(0, StreamWait::Awaits::Writing)) == nullptr) return -1;
    if (PollStream(record, kStepOnly) == kAborted) {
      platform::SetLastSocketError(platform::kErrConnectionReset);
      return -1;
    }
  }
  return 0;
}

// FlushPendingOutput for a wait already under way: 0 when the stream went
// away with nothing to send.
std::int32_t FlushHeld(StreamWait& wait) {
  StreamRecord* record = wait.Record();
  if (record == nullptr) return 0;
  // Nothing held here: what TLS took and the socket did not still goes out.
  if (record->HeldOutput().empty()) return SendWaiting(wait, nullptr, 0);
  // The buffer is taken off the record while it is sent: the send waits,
  // and a write made meanwhile starts a new buffer behind these bytes
  // instead of growing a locked one.
  HostBuffer held = record->TakeHeldOutput();
  std::int32_t result = -1;
  {
    const LockedHandle locked(held.handle());
    if (locked.data() != nullptr) result = SendWaiting(wait, held.Data(locked), held.size());
  }
  held.Clear();
  record = wait.Record();
  if (record != nullptr) record->ReturnOutputRoom(std::move(held));
  return result;
}

}  // namespace

std::int32_t RawSend(StreamWait& wait, const void* bytes, std::int32_t length, bool flushFirst) {
  StreamRecord* record = wait.Record();
  if (record == nullptr) return -1;
  if (bytes == nullptr || length <= 0) return 0;
  // A listening stream's socket belongs to its ListenerEntry: nothing is
  // ever sent on it.
  if (record->PoolIndex() != 0) {
    platform::SetLastSocketError(platform::kErrNotConnected);
    return -1;
  }
  if (flushFirst && !record->HeldOutput().empty()) {
    // Held bytes that could not go out must not be overtaken by later ones.
    if (FlushHeld(wait) != 0) return -1;
  }
  return SendWaiting(wait, static_cast<const std::uint8_t*>(bytes), length);
}

std::int32_t RawSend(StreamRecord* record, const void* bytes, std::int32_t length, bool flushFirst) {
  if (record == nullptr) return -1;
  StreamWait wait(record);
  return RawSend(wait, bytes, length, flushFirst);
}

std::int32_t BufferedSend(StreamWait& wait, const void* bytes, std::int32_t length, std::int32_t threshold) {
  StreamRecord* record = wait.Record();
  if (record == nullptr) return 0;
  if (bytes == nullptr || length <= 0) {
    length = 0;
    threshold = 0;
  }
  const std::int64_t held = record->HeldOutput().size();
  if (length > 0 && (threshold != 0 || held > 0)) {
    if (record->HeldOutput().handle() != nullptr && held + length > kMaxChunk) {
      if (FlushHeld(wait) == -1 || (record = wait.Record()) == nullptr) return -1;
    }
    if (!record->HoldOutput(bytes, length)) {
      // The host could not hold the bytes: send what was held, then these,
      // in order, rather than lose them.
      if (FlushHeld(wait) == -1) return -1;
      return SendWaiting(wait, static_cast<const std::uint8_t*>(bytes), length);
    }
  }
  if (threshold != 0) {
    const std::int64_t now = record->HeldOutput().size();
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

std::int32_t BufferedSend(StreamRecord* record, const void* bytes, std::int32_t length, std::int32_t threshold) {
  if (record == nullptr) return 0;
  StreamWait wait(record);
  return BufferedSend(wait, bytes, length, threshold);
}

std::int32_t FlushPendingOutput(StreamWait& wait) {
  StreamRecord* record = wait.Record();
  if (record == nullptr || (record->HeldOutput().handle() == nullptr && record->Top().Unsent() == 0)) return 0;
  return FlushHeld(wait);
}

std::int32_t FlushPendingOutput(StreamRecord* record) {
  if (record == nullptr || (record->HeldOutput().handle() == nullptr && record->Top().Unsent() == 0)) return 0;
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
  AddWrapping(Statistics().gracefulCloses, 1);
  const bool shut = record->Top().Shutdown();
  PollStream(record, kClosing);
  return shut;
}

}  // namespace uvo::net
