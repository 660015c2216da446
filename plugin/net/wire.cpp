#include "net/wire.h"

#include <algorithm>

#include "host/host_bridge.h"
#include "net/socket_engine.h"
#include "platform/clock.h"

namespace uvo::net {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

}  // namespace

std::int32_t WireSend(StreamRecord& record, const std::uint8_t* bytes, std::int32_t length) {
  // The yields below let other processes run while this one still uses the
  // record, whichever command got here: a status poll that drives a TLS
  // handshake holds no busy count of its own. A release meanwhile gets -2.
  const BusyGuard busy(record.handle);
  const std::int64_t limit =
      std::int64_t{record.sendTimeout > 0 ? record.sendTimeout : kDefaultSendTimeout} * kNanosPerSecond;
  // The wait without progress is timed from the first would-block after the
  // last piece that went out (a moment later than that piece, by one round):
  // the clock is read only while the socket is full.
  std::int64_t waitingSince = 0;
  std::int32_t done = 0;
  while (done < length) {
    const std::int32_t piece = std::min(length - done, kMaxChunk);
    const std::int64_t n = platform::Send(record.socket, bytes + done, piece);
    if (n > 0) {
      waitingSince = 0;
      done += static_cast<std::int32_t>(n);
      AddWrapping(record.wireBytesSent, n);
      AddWrapping(Statistics().wireBytesSent, n);
      if (done >= length) break;
    } else {
      const int error = n == 0 ? 0 : SocketErrorNumber();
      switch (error) {
        case 0: return 0;
        case platform::kErrWouldBlock:
          host::HostYield();
          if (PollStream(&record, 0) == kAborted) {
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
          record.state = kNotConnected;
          return -1;
        case platform::kErrConnectionAborted:
        case platform::kErrConnectionReset:
        case platform::kErrNetworkDown:
        case platform::kErrNetworkReset:
          PollStream(&record, kAborted);
          platform::SetLastSocketError(error);
          return -1;
        default: return -1;
      }
    }
    host::HostYield();
  }
  return 0;
}

std::int64_t WireReceive(StreamRecord& record, std::uint8_t* buffer, std::int64_t capacity) {
  const std::int64_t got = platform::Receive(record.socket, buffer, capacity);
  if (got > 0) {
    AddWrapping(record.wireBytesReceived, got);
    AddWrapping(Statistics().wireBytesReceived, got);
    return got;
  }
  if (got == 0) {
    PollStream(&record, kClosedByPeer);
    platform::SetLastSocketError(0);
    return 0;
  }
  const int error = SocketErrorNumber();
  switch (error) {
    case platform::kErrConnectionAborted: PollStream(&record, kAborted); break;
    case platform::kErrConnectionReset: PollStream(&record, kClosedByPeer); break;
    default: break;
  }
  platform::SetLastSocketError(error);
  if (error == platform::kErrWouldBlock || error == 0) return 0;
  return -1;
}

std::int64_t WireReadable(const StreamRecord& record) {
  return record.socket != 0 ? platform::ReadableBytes(record.socket) : 0;
}

}  // namespace uvo::net
