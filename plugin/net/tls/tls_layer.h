// The TLS layer: OpenSSL objects for client and server streams, the adapter
// BIO through which every TLS record passes, the handshake steps, and
// application bytes through TLS. This unit (plugin/net/tls/) is the only
// code that includes OpenSSL's TLS headers.
//
// Decisions the layer takes:
// - Clients verify the server against OpenSSL's default trust locations
//   (SSL_CERT_FILE and SSL_CERT_DIR choose them) or UVO_TLSSetTrust's,
//   loaded once into one store that every client stream shares
//   (certificates.h), when the first handshake needs it, and never for a
//   pinned stream; a host name given to connect is checked against the
//   certificate and sent as the server name indication, a dotted address is
//   checked as an address and not sent. An empty name (this machine) is
//   checked for the chain only.
// - A session whose connection ends, by its end or a reset, without the
//   peer's close alert after the handshake is aborted (20) with
//   kTruncatedError: a cut-short transfer never looks like a clean close.
// - 14 is the peer's clean close alone. A handshake that cannot finish is
//   aborted (20) on either side, client or server, with its reason: the
//   alert or error OpenSSL gives, else the socket's (the system error of a
//   reset, kTruncatedError for the peer's end). A fatal alert or error on
//   an established session (an alert, a record that does not belong to
//   it) aborts it too, whether or not TCP stays open.
// - Verification is always on, and a server that sends no certificate (an
//   anonymous suite) fails it: clients never offer anonymous suites, and a
//   handshake that ends without a server certificate all the same is
//   refused.
// - Trust files and the files of trusted folders are read by UVO with an
//   open that never waits, never opened by OpenSSL (certificates.h).
// - A stream's own certificate replaces whatever its connection held (the
//   default's): it is loaded on a connection of its own first.
// - The host-name call-back finds its session through the connection (the
//   SSL's ex_data), never through the context, which several listening
//   streams may share. It is installed on every server context and answers
//   "no acknowledgement" for streams listening without 0x100000/0x200000,
//   which is what a context without the call-back answers: removing it from
//   a shared context would take it from the other streams too.
// - Client sessions are cached process-wide (session_cache.h) and offered
//   when a later stream's handshake begins; client sockets send small
//   writes at once (TCP_NODELAY).
// - Flushing the adapter does nothing: the adapter writes through at once,
//   and the stream's held output is application bytes, which go through
//   TLS, never raw onto the wire.
// - An OpenSSL call never runs inside another one on the same connection:
//   the adapter never waits (a socket that takes or gives nothing now is a
//   retry for OpenSSL), so no poll can happen in the middle of an OpenSSL
//   call.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "net/stream_table.h"
#include "net/tls/certificates.h"
#include "net/tls/openssl_owners.h"
#include "net/tls/tls_session.h"

namespace uvo::tls {

inline constexpr const char* kDefaultServerCiphers = "ALL:!COMPLEMENTOFDEFAULT:!eNULL";
inline constexpr const char* kAdapterLabel = "net.quillmark.UVO";

// The error a TLS stream keeps when its connection ended (end or reset)
// after the handshake without the peer's close alert: OpenSSL's "unexpected
// eof while reading". Such a stream is aborted (20), never closed (14).
inline const std::int32_t kTruncatedError =
    static_cast<std::int32_t>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING));

// Certificate for a stream (null record: the default of listening streams
// made later): 0, -2 not a TLS stream, -3 no certificate or chain, -4 no
// matching key.
std::int32_t LoadCertificate(net::StreamRecord* record, std::string_view certificate, std::string_view key,
                             std::string_view password, std::string_view chain);

// The session a client stream can have another stream offer (the latest it
// holds: under TLS 1.3 its latest ticket); null when it has none that can
// be resumed.
SslSessionPtr OfferableSession(const net::StreamRecord& record);

// The application protocols (ALPN, wire format: length-prefixed names) a
// client offers or a server chooses from, in order of preference; empty
// removes them. 0; -2 not a TLS stream; -3 refused by OpenSSL; -4 a client
// whose handshake has begun.
std::int32_t SetApplicationProtocols(net::StreamRecord& record, const std::vector<unsigned char>& wire);

// Unload: the OpenSSL providers that PKCS#12 loading loaded go.
void UnloadLegacyProvider();

// The record's session (what TLS keeps about the stream), null for a stream
// without TLS or with a session another layer made.
net::TlsSession* SessionOf(const net::StreamRecord& record);
// The record's connection, null for a stream without TLS.
SSL* ConnectionOf(const net::StreamRecord& record);
// A client stream's handshake has begun (its first step was taken): what
// goes into its hello can no longer be set.
bool HandshakeBegun(const net::StreamRecord& record);

}  // namespace uvo::tls
