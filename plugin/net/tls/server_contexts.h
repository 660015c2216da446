// Server contexts of listening streams that present the default certificate
// (UVO_TLSSetCertificate with handle 0), kept and shared between streams
// instead of being made and loaded from the files again for every stream.
//
// One context per set of listen flags (the flags decide its protocol
// options). A kept context carries the default certificate as it was when
// loaded; it is used again only while the certificate, key and chain files
// look as they did (device, inode, size, modification and
// change times). A certificate replaced on disk is thus the one presented to
// the next client, set again or not. A default that failed to load is kept
// as failed, with its error, under the same rule: a file that appears or
// changes is read again. Setting the default forgets every kept context.
//
// Sharing one context also gives the streams one session ticket key, so a
// client that resumes with a ticket from one stream's handshake is resumed
// by any other stream listening with the same flags (OpenSSL's default for
// servers: tickets on).
#pragma once

#include <cstdint>

#include "net/tls/openssl_owners.h"

namespace uvo::tls {

// How a new server context is set up before the certificate goes in.
using ConfigureServerContext = void (*)(SSL_CTX* context, std::int32_t flags);

struct DefaultServerContext {
  SslContextPtr context;         // one more reference to the kept context; null when none could be made
  bool certificateReady = false; // the default certificate is in it
  std::int32_t lastTlsError = 0; // the first OpenSSL error of a failed load
};

DefaultServerContext ServerContextForDefault(std::int32_t flags, ConfigureServerContext configure);

// Every kept context goes (unload, and a change of the default).
void ForgetServerContexts();

}  // namespace uvo::tls
