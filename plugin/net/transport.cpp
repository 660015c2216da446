/*
 * Each call is passed to the TLS layer held in the session's deleter, with the session as its
 * argument, and the outcome comes back as the chain's common results. The stream record is shared
 * with the transport below: this code adds the TLS byte counts and passes state changes on to it.
 * Without a session or layer, calls fall back to fixed answers.
 */
#include "net/transport.h"

#include <algorithm>

#include "net/stream_table.h"
#include "platform/socket.h"

namespace uvo::net {
namespace {

constexpr std::int64_t kMaxHandleBytes = 2147483647;

}  // namespace

// --- TLS ---

TlsTransport::TlsTransport(StreamRecord& record, Transport& below, TlsSessionPtr session)
    : record_(record), below_(below), session_(std::move(session)) {
  // The initialisers have already moved the session in, so Layer() can find its layer here.
  if (TlsLayer* layer = Layer()) layer->PlaceOver(*session_, *this);
}

// The session goes back to the layer that made it (TlsSessionDeleter).
TlsTransport::~TlsTransport() = default;

// A non-null result also proves there is a session, which is why callers dereference session_
// after testing the layer alone.
TlsLayer* TlsTransport::Layer() const { return session_ != nullptr ? session_.get_deleter().layer : nullptr; }
TlsSession* TlsTransport::Session() const { return session_.get(); }

StepResult TlsTransport::Handshake() {
  TlsLayer* layer = Layer();
  return layer != nullptr ? layer->Handshake(*session_) : StepResult::kFailed;
}

void TlsTransport::HandshakeLost(int error) {
  if (TlsLayer* layer = Layer()) layer->HandshakeLost(*session_, error);
}

bool TlsTransport::ReadyToServe() const {
  const TlsLayer* layer = Layer();
  return layer != nullptr && layer->ReadyToServe(*session_);
}

bool TlsTransport::PeerClosed() {
  TlsLayer* layer = Layer();
  return layer != nullptr && layer->PeerClosed(*session_);
}

IoResult TlsTransport::Send(std::span<const std::uint8_t> bytes) {
  TlsLayer* layer = Layer();
  if (layer == nullptr) return {0, IoStatus::kFailed, 0};
  const IoResult r = layer->Write(*session_, bytes);
  // Again, Closed and Failed add nothing, so bytes offered again later are not counted twice.
  if (r.status == IoStatus::kDone) record_.CountTlsSent(r.bytes);
  return r;
}

std::int64_t TlsTransport::Unsent() {
  TlsLayer* layer = Layer();
  return layer != nullptr ? layer->Unfinished(*session_) : 0;
}

IoResult TlsTransport::Flush() {
  TlsLayer* layer = Layer();
  return layer != nullptr ? layer->Flush(*session_) : IoResult{0, IoStatus::kFailed, 0};
}

IoResult TlsTransport::Receive(std::span<std::uint8_t> buffer) {
  TlsLayer* layer = Layer();
  if (layer == nullptr) return {0, IoStatus::kAgain, 0};
  std::size_t total = 0;
  IoResult r;
  while (total < buffer.size()) {
    r = layer->Read(*session_, buffer.subspan(total));
    // Done with no bytes must also stop the loop, or it would spin without filling the buffer.
    if (r.status != IoStatus::kDone || r.bytes <= 0) break;
    total += static_cast<std::size_t>(r.bytes);
  }
  record_.CountTlsReceived(static_cast<std::int64_t>(total));
  // With room for 100, reads of 60 then Again give Done with 60. A failure before the first byte
  // gives Done with 0; Again or Closed with nothing read goes out unchanged.
  if (total > 0 || r.status == IoStatus::kFailed) return {static_cast<std::int64_t>(total), IoStatus::kDone, 0};
  return r;
}

std::int64_t TlsTransport::ReceiveLimit(std::int32_t maximum) const {
  // 5000 stays 5000, not cut to kMaxChunk as on a bare socket; 0 or -1 gives 2147483647.
  return maximum > 0 ? maximum : kMaxHandleBytes;
}

std::int64_t TlsTransport::Pending() {
  TlsLayer* layer = Layer();
  return layer != nullptr ? std::max<std::int64_t>(layer->BytesBuffered(*session_), 0) : 0;
}

void TlsTransport::Farewell() {
  if (TlsLayer* layer = Layer()) layer->SendCloseAlert(*session_);
}

bool TlsTransport::Shutdown() {
  // The alert needs the sending side still open, so it precedes the half-close.
  Farewell();
  return below_.Shutdown();
}

void TlsTransport::Report(StreamEvent event) { Transition(record_, event); }
StreamState TlsTransport::State() const { return record_.State(); }
int TlsTransport::SocketError() const { return record_.SocketError(); }
platform::SocketHandle TlsTransport::Socket() const { return record_.Socket(); }
BrokenPipeHold TlsTransport::HoldBrokenPipe(bool active) { return BrokenPipeHold(record_, active); }
SendLossHold TlsTransport::HoldSendLoss(bool active) { return SendLossHold(record_, active); }

}  // namespace uvo::net
