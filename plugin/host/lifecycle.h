// What the subsystems do on the host's life-cycle events: plain calls that
// the entry point makes in the order the events need (a missing one fails
// the link). The TLS layer's start, tls::StartTls, is declared with the seam
// it registers (net/tls_seam.h).
#pragma once

namespace uvo::net {
// Init event: empty the stream table and the listener pool, zero the
// statistics, make the resolver's channel (the system's settings).
void ResetNetworkState();
// Deinit event: release every stream, destroy the resolver's channel (a
// look-up still in flight ends as failed), then the global network clean-up
// (the registered TLS layer's globals go and it is unregistered).
void ShutdownNetwork();
}  // namespace uvo::net

namespace uvo::crypto {
// Deinit event: free every key of the key table (their private numbers are
// cleared as OpenSSL frees them).
void ForgetKeys();
}  // namespace uvo::crypto
