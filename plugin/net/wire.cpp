#include "net/wire.h"

#include <algorithm>

#include "net/stream_state.h"

namespace uvo::net {

IoResult WireSend(StreamRecord& record, const std::uint8_t* bytes, std::int64_t length) {
  if (length <= 0) return {};
  const std::int64_t n = platform::Send(record.Socket(), bytes, length);
  if (n > 0) {
    record.CountWireSent(n);
    AddWrapping(Statistics().wireBytesSent, n);
    return {n, IoStatus::kDone, 0};
  }
  int error = n == 0 ? 0 : platform::LastSocketError();
  // A reset met by a send after the peer's end is a broken pipe: the peer
  // closed, and the bytes sent since were refused. Linux says so itself
  // (EPIPE for a reset in CLOSE_WAIT); Windows reports the reset.
  if (error == platform::kErrConnectionReset && record.State() == kClosedByPeer) error = platform::kErrBrokenPipe;
  // Under a SendLossHold a connection found gone is the caller's news alone.
  const bool lost = error == platform::kErrBrokenPipe || error == platform::kErrConnectionReset ||
                    error == platform::kErrConnectionAborted;
  if (lost && record.SendLossHeld()) {
    platform::SetLastSocketError(error);
    return {0, IoStatus::kFailed, error};
  }
  switch (error) {
    case 0:
    case platform::kErrInterrupted:
    case platform::kErrWouldBlock: return {0, IoStatus::kAgain, platform::kErrWouldBlock};
    case platform::kErrBrokenPipe: Transition(record, StreamEvent::kBrokenPipe); break;
    case platform::kErrConnectionAborted:
    case platform::kErrConnectionReset:
    case platform::kErrNetworkDown:
    case platform::kErrNetworkReset: Transition(record, StreamEvent::kConnectionLost); break;
    default: break;
  }
  // A broken pipe is the reason even where it changed no state (a TLS
  // alert to a connection that is gone: stream_state.h's BrokenPipeHold).
  const bool ended = record.State() == kNotConnected || record.State() == kAborted;
  if (ended || error == platform::kErrBrokenPipe) record.NoteSocketError(error);
  platform::SetLastSocketError(error);
  return {0, IoStatus::kFailed, error};
}

IoResult WireReceive(StreamRecord& record, std::uint8_t* buffer, std::int64_t capacity) {
  const std::int64_t got = platform::Receive(record.Socket(), buffer, capacity);
  if (got > 0) {
    record.CountWireReceived(got);
    AddWrapping(Statistics().wireBytesReceived, got);
    return {got, IoStatus::kDone, 0};
  }
  if (got == 0) {
    Transition(record, StreamEvent::kPeerEnd);
    platform::SetLastSocketError(0);
    return {0, IoStatus::kClosed, 0};
  }
  const int error = platform::LastSocketError();
  platform::SetLastSocketError(error);
  switch (error) {
    case 0:
    case platform::kErrInterrupted:
    case platform::kErrWouldBlock: return {0, IoStatus::kAgain, platform::kErrWouldBlock};
    // A reset is an abort in every command, as the probe reports it.
    case platform::kErrConnectionAborted:
    case platform::kErrConnectionReset:
      Transition(record, StreamEvent::kConnectionLost);
      record.NoteSocketError(error);
      break;
    default: break;
  }
  return {0, IoStatus::kFailed, error};
}

std::int64_t WireReadable(const StreamRecord& record) {
  // Handle 0 stands for no socket.
  return record.Socket() != 0 ? platform::ReadableBytes(record.Socket()) : 0;
}

// --- The socket transport: this layer, as the bottom of every chain ---

IoResult SocketTransport::Send(std::span<const std::uint8_t> bytes) {
  return WireSend(record_, bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

IoResult SocketTransport::Receive(std::span<std::uint8_t> buffer) {
  return WireReceive(record_, buffer.data(), static_cast<std::int64_t>(buffer.size()));
}

std::int64_t SocketTransport::ReceiveLimit(std::int32_t maximum) const {
  return maximum > 0 ? std::min<std::int64_t>(maximum, kMaxChunk) : kMaxChunk;
}

std::int64_t SocketTransport::Pending() { return WireReadable(record_); }

// Lingering off first: the close that follows returns at once and the
// system still sends what is left.
bool SocketTransport::Shutdown() {
  platform::SetLingerOff(record_.Socket());
  return platform::ShutdownSend(record_.Socket());
}

}  // namespace uvo::net
