/*
 * Keeps the process-wide layer pointer, null until registration, and returns sessions for freeing.
 */
#include "net/tls_seam.h"

namespace uvo::net {
namespace {

TlsLayer*& Registered() {
  static TlsLayer* layer = nullptr;
  return layer;
}

}  // namespace

void TlsSessionDeleter::operator()(TlsSession* session) const noexcept {
  // Uses the deleter's own layer, so registering another leaves existing sessions unaffected.
  if (session != nullptr && layer != nullptr) layer->FreeSession(session);
}

void TlsLayer::HandshakeLost(TlsSession& /*session*/, int /*error*/) {}

void RegisterTlsLayer(TlsLayer* layer) { Registered() = layer; }
TlsLayer* RegisteredTlsLayer() { return Registered(); }

}  // namespace uvo::net
