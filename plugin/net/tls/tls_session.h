// A TLS stream's session: its OpenSSL objects and everything TLS keeps
// about the stream. The stream's TLS transport owns it (tls_seam.h); inside
// the TLS layer (plugin/net/tls/) it is the one place a stream's TLS facts
// live, found from a record with SessionOf (tls_layer.h) and from a
// connection through the connection's ex_data.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/stream_state.h"
#include "net/tls/openssl_owners.h"
#include "net/transport.h"

namespace uvo::net {

class TlsSession {
 public:
  TlsSession(tls::SslContextPtr context, tls::SslPtr connection)
      : context_(std::move(context)), connection_(std::move(connection)) {}
  SSL* Connection() const { return connection_.get(); }

  // --- The stream, through the TLS transport that holds the session ---
  // (PlaceOver's; none before, when a session is only being prepared.)
  TlsTransport* stream = nullptr;
  void Report(StreamEvent event) {
    if (stream != nullptr) stream->Report(event);
  }
  StreamState State() const { return stream != nullptr ? stream->State() : kNotConnected; }

  // --- What TLS keeps ---
  // The first OpenSSL error (or system error, as OpenSSL's code) of the
  // latest failure, for UVO_TLSErrorText; 0 = none.
  std::int32_t lastTlsError = 0;
  // A server's: it has its certificate (it may accept), the certificate
  // table's id it presents (-1: asked for one the table lacks), and the
  // listen flags it was made with.
  bool certificateReady = false;
  std::int32_t certificateId = 0;
  std::int32_t listenFlags = 0;

  // The bytes of an SSL_write that wanted the socket and has not finished.
  // OpenSSL has already sealed (part of) them into a record, and its next
  // SSL_write must offer the same bytes again: the session keeps its own
  // copy and offers it before anything else, so no caller (a send that
  // gave up, another host process flushing held output) can break that
  // rule. Callers were told the bytes were taken.
  std::vector<std::uint8_t> unfinished;

  // A client's: the name it was given (the address when none), whether its
  // handshake has begun (trust and cached session go in before the first
  // step; settings that go into the hello are refused after), and the key
  // under which its sessions are cached (empty = none).
  std::string hostName;
  bool begun = false;
  std::string cacheKey;
  // A server's: the application protocols it chooses from (ALPN, wire
  // format), in its order of preference; empty = it takes part in none.
  std::vector<unsigned char> alpn;

 private:
  // The connection goes first: it holds its own reference to the context.
  tls::SslContextPtr context_;
  tls::SslPtr connection_;
};

}  // namespace uvo::net
