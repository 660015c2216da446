// The TLS layer's start while UVO is built without one: nothing registers,
// so every connect or listen that asks for TLS gives no stream (tls_seam.h).
// The TLS layer replaces this unit with its own StartTls, which registers
// its TlsLayer.
#include "net/tls_seam.h"

namespace uvo::tls {

void StartTls() {}

}  // namespace uvo::tls
