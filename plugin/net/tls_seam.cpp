#include "net/tls_seam.h"

#include "net/stream_table.h"
#include "net/wire.h"

namespace uvo::net {
namespace {

TlsLayer*& Registered() {
  static TlsLayer* layer = nullptr;
  return layer;
}

}  // namespace

void TlsSessionDeleter::operator()(TlsSession* session) const noexcept {
  if (session != nullptr && layer != nullptr) layer->FreeSession(session);
}

void TlsLayer::HandshakeLost(StreamRecord& record, int /*error*/) { RaiseState(record, kAborted); }

void RegisterTlsLayer(TlsLayer* layer) { Registered() = layer; }
TlsLayer* RegisteredTlsLayer() { return Registered(); }

TlsLayer* TlsLayerOf(const StreamRecord& record) {
  return record.SessionLayer();
}

}  // namespace uvo::net
