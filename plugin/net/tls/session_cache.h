// The process-wide cache of client TLS sessions: a client stream whose
// handshake begins offers the session of an earlier stream to the same
// server (host name, port) made with the same TLS settings (connect flags,
// trust, pinned key, cipher lists), so that a second connect resumes
// without a full handshake.
//
// - On by default; UVO_TLSSetSessionCache turns it off (which empties it)
//   and on again.
// - Streams that present a client certificate neither take nor give
//   sessions: a resumed session would carry the earlier stream's identity.
// - A TLS 1.3 ticket is offered once (RFC 8446 8.1): taking it removes it,
//   and the stream that resumed leaves its own new tickets. A TLS 1.2
//   session stays until it expires or is replaced.
// - A session that expired is dropped rather than offered; past
//   kMaxCachedSessions servers the least recently kept one goes.
// - A resumed session is not verified again: it was verified when first
//   made, under the same trust, name and pin (they are in its key).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

#include "net/tls/openssl_owners.h"

namespace uvo::tls {

inline constexpr std::size_t kMaxCachedSessions = 100;

bool SessionCacheOn();
// Turns the cache on or off (off empties it); gives the previous setting.
bool SetSessionCache(bool on);

// The session to offer for a key, one reference the caller owns; null when
// there is none (or the cache is off).
SslSessionPtr TakeCachedSession(const std::string& key);
// Keeps a session under a key (takes one more reference of its own).
void KeepSession(const std::string& key, SSL_SESSION* session);
// How many sessions are kept.
std::size_t CachedSessions();
// Every session goes (unload, trust set again).
void ForgetSessions();

}  // namespace uvo::tls
