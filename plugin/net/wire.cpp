#include "net/wire.h"

#include "net/socket_engine.h"

namespace uvo::net {

void RaiseState(StreamRecord& record, StreamState state) {
  if (record.state < state) record.state = state;
}

IoResult WireSend(StreamRecord& record, const std::uint8_t* bytes, std::int64_t length) {
  if (length <= 0) return {};
  const std::int64_t n = platform::Send(record.Socket(), bytes, length);
  if (n > 0) {
    AddWrapping(record.wireBytesSent, n);
    AddWrapping(Statistics().wireBytesSent, n);
    return {n, IoStatus::kDone, 0};
  }
  int error = n == 0 ? 0 : SocketErrorNumber();
  // A reset met by a send after the peer's end is a broken pipe: the peer
  // closed, and the bytes sent since were refused. Linux says so itself
  // (EPIPE for a reset in CLOSE_WAIT); Windows reports the reset.
  if (error == platform::kErrConnectionReset && record.state == kClosedByPeer) error = platform::kErrBrokenPipe;
  switch (error) {
    case 0:
    case platform::kErrInterrupted:
    case platform::kErrWouldBlock: return {0, IoStatus::kAgain, platform::kErrWouldBlock};
    case platform::kErrBrokenPipe: record.state = kNotConnected; break;
    case platform::kErrConnectionAborted:
    case platform::kErrConnectionReset:
    case platform::kErrNetworkDown:
    case platform::kErrNetworkReset: RaiseState(record, kAborted); break;
    default: break;
  }
  if (record.socketError == 0 && (record.state == kNotConnected || record.state == kAborted)) {
    record.socketError = error;
  }
  platform::SetLastSocketError(error);
  return {0, IoStatus::kFailed, error};
}

IoResult WireReceive(StreamRecord& record, std::uint8_t* buffer, std::int64_t capacity) {
  const std::int64_t got = platform::Receive(record.Socket(), buffer, capacity);
  if (got > 0) {
    AddWrapping(record.wireBytesReceived, got);
    AddWrapping(Statistics().wireBytesReceived, got);
    return {got, IoStatus::kDone, 0};
  }
  if (got == 0) {
    RaiseState(record, kClosedByPeer);
    platform::SetLastSocketError(0);
    return {0, IoStatus::kClosed, 0};
  }
  const int error = SocketErrorNumber();
  platform::SetLastSocketError(error);
  switch (error) {
    case 0:
    case platform::kErrInterrupted:
    case platform::kErrWouldBlock: return {0, IoStatus::kAgain, platform::kErrWouldBlock};
    // A reset is an abort in every command, as the probe reports it.
    case platform::kErrConnectionAborted:
    case platform::kErrConnectionReset:
      RaiseState(record, kAborted);
      if (record.socketError == 0) record.socketError = error;
      break;
    default: break;
  }
  return {0, IoStatus::kFailed, error};
}

std::int64_t WireReadable(const StreamRecord& record) {
  return record.Socket() != 0 ? platform::ReadableBytes(record.Socket()) : 0;
}

}  // namespace uvo::net
