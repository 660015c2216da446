// Transports: how a stream's bytes reach the network. A stream holds a
// chain of them: the socket transport at the bottom (the wire layer,
// wire.h), and on a TLS stream the TLS transport over it. The stream layer
// (stream_io.h) sends and receives through the top of the chain only, so
// nothing above asks whether a stream is secure; the TLS transport's
// adapter reaches the socket through the transport below it, never through
// the record.
//
// TLS goes on top of the chain as soon as a stream is given its session
// (connect, listen, upgrade), not once the handshake is done: bytes a
// caller sends or reads meanwhile must pass through TLS (which finishes
// the handshake first), never raw over the socket.
//
// Every call answers at once: Again when nothing can move now. Nothing
// here yields, sleeps or steps the state machine (stream_wait.h is the one
// place that waits).
#pragma once

#include <cstdint>
#include <span>

#include "net/stream_state.h"
#include "net/tls_seam.h"
#include "platform/socket.h"

namespace uvo::net {

// One socket call moves at most this many bytes.
inline constexpr std::int32_t kMaxChunk = 32768;

// What one non-blocking transfer did: Done with the bytes moved (> 0 on a
// send of something), Again when nothing could move now, Closed when the
// peer ended the stream (receive: orderly end; TLS: its close alert),
// Failed with UVO's error number.
enum class IoStatus : std::uint8_t { kDone, kAgain, kClosed, kFailed };
struct IoResult {
  std::int64_t bytes = 0;
  IoStatus status = IoStatus::kDone;
  int error = 0;
};

// What one step of a transport's handshake did (curl's do_connect, with
// adjust_pollset's answer in the two agains): done, again once the socket
// is readable, again once it is writable, or failed for good.
enum class StepResult : std::uint8_t { kDone, kWantRead, kWantWrite, kFailed };

class Transport {
 public:
  virtual ~Transport() = default;
  // One non-blocking step of the handshake over a connected socket (TLS's;
  // a socket has none and is done at once).
  virtual StepResult Handshake() = 0;
  // True for a transport with a handshake of its own to run (TLS).
  virtual bool Handshakes() const = 0;
  // The socket under the handshake failed (`error`, UVO's number) or ended
  // (0) before it finished: the transport keeps the reason (TLS: for
  // UVO_TLSErrorText); the socket engine aborts the stream.
  virtual void HandshakeLost(int error) = 0;
  // A listening stream may take a connection (TLS: once it has its
  // certificate).
  virtual bool ReadyToServe() const = 0;
  // Lets the transport take in what arrived at the socket before a probe
  // looks at it (TLS reads records ahead, so the probe sees the end behind
  // the peer's close alert); nothing for a socket.
  virtual void TakeIn() = 0;
  // True once the peer said its end above the socket (TLS: its close
  // alert was read); never for a socket.
  virtual bool PeerClosed() = 0;
  // One non-blocking send of at most bytes.size() bytes: Done with the
  // bytes taken (possibly fewer), Again, Closed or Failed.
  virtual IoResult Send(std::span<const std::uint8_t> bytes) = 0;
  // Bytes a Send took that have not reached the socket yet; a send is
  // complete once this is 0.
  virtual std::int64_t Unsent() = 0;
  // Pushes what Unsent counts on as far as the socket takes it: Done once
  // nothing is left, else Again, Closed or Failed.
  virtual IoResult Flush() = 0;
  // As many bytes as can be had now, up to buffer.size(): Done with the
  // count, Again, Closed or Failed.
  virtual IoResult Receive(std::span<std::uint8_t> buffer) = 0;
  // The most bytes one receive of the stream takes through this transport
  // (maximum <= 0: no maximum given).
  virtual std::int64_t ReceiveLimit(std::int32_t maximum) const = 0;
  // Bytes a receive could take now (never negative).
  virtual std::int64_t Pending() = 0;
  // Says the end of sending above the socket (TLS: the close alert, once),
  // without ending the connection; nothing for a socket.
  virtual void Farewell() = 0;
  // Ends the sending side of the whole chain: Farewell, then the socket's
  // half-close. False when the socket refused the half-close.
  virtual bool Shutdown() = 0;
};

// The bottom of every chain: the wire layer on the stream's socket.
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(StreamRecord& record) : record_(record) {}
  StepResult Handshake() override { return StepResult::kDone; }
  bool Handshakes() const override { return false; }
  void HandshakeLost(int /*error*/) override {}
  bool ReadyToServe() const override { return true; }
  void TakeIn() override {}
  bool PeerClosed() override { return false; }
  IoResult Send(std::span<const std::uint8_t> bytes) override;
  std::int64_t Unsent() override { return 0; }
  IoResult Flush() override { return {}; }
  IoResult Receive(std::span<std::uint8_t> buffer) override;
  // One socket receive of at most a chunk.
  std::int64_t ReceiveLimit(std::int32_t maximum) const override;
  std::int64_t Pending() override;
  void Farewell() override {}
  bool Shutdown() override;

 private:
  StreamRecord& record_;
};

// TLS over the transport below: application bytes through the registered
// TLS layer (tls_seam.h), which owns the OpenSSL side; this owns the
// session (and with it everything TLS keeps about the stream) and counts
// the stream's TLS bytes. To the TLS layer it is the stream: the transport
// below, the state and the events (the methods after the transport's own).
class TlsTransport final : public Transport {
 public:
  TlsTransport(StreamRecord& record, Transport& below, TlsSessionPtr session);
  ~TlsTransport() override;
  StepResult Handshake() override;
  bool Handshakes() const override { return true; }
  void HandshakeLost(int error) override;
  // A listening stream's session has its certificate.
  bool ReadyToServe() const override;
  void TakeIn() override { Pending(); }
  bool PeerClosed() override;
  IoResult Send(std::span<const std::uint8_t> bytes) override;
  std::int64_t Unsent() override;
  IoResult Flush() override;
  // Reads until the buffer is full or TLS has nothing more. A read that
  // fails after some bytes gives those bytes; a failure shows in the
  // stream's state (the next poll), not as a failed read.
  IoResult Receive(std::span<std::uint8_t> buffer) override;
  // Everything TLS has decrypted, up to the maximum.
  std::int64_t ReceiveLimit(std::int32_t maximum) const override;
  // Decrypted bytes TLS holds, after letting it take in what arrived.
  std::int64_t Pending() override;
  // The close alert, sent once, after the handshake only.
  void Farewell() override;
  bool Shutdown() override;

  TlsLayer* Layer() const;
  TlsSession* Session() const;

  // --- The stream, as the TLS layer sees it ---
  // Where the session's records go: the transport under TLS.
  Transport& Below() { return below_; }
  // What TLS saw (the wire cut short, a fatal error), for the state's
  // one writer.
  void Report(StreamEvent event);
  StreamState State() const;
  // The first failure that stopped the stream (UVO_StreamStatus item 1).
  int SocketError() const;
  platform::SocketHandle Socket() const;
  // While the hold lives, a broken pipe below changes no state (a close
  // alert, or an alert about a connection that failed already).
  BrokenPipeHold HoldBrokenPipe(bool active);
  // While this hold lives, a send below that finds the connection gone
  // changes neither the state nor the reason (a TLS 1.3 session ticket).
  SendLossHold HoldSendLoss(bool active);

 private:
  StreamRecord& record_;
  Transport& below_;
  TlsSessionPtr session_;
};

}  // namespace uvo::net
