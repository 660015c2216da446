// What the socket engine and the I/O primitives need from the TLS layer.
//
// The TLS layer is the one unit that touches OpenSSL. It defines these
// functions; each is declared weak, so that in a build without the TLS unit
// they are null and the network code treats a TLS request as one it cannot
// serve: a connect or listen that needs TLS fails (no stream), instead of
// handing out a stream that only pretends to be secure.
//
// The record fields the TLS layer owns are in StreamRecord: mode/isTls,
// tlsContext, tlsConnection, lastTlsError, lastAcceptResult,
// certificateReady, certificateId, listenFlags, clientHandshake. Its adapter
// moves raw bytes with RawSend/RawReceive/FlushPendingOutput (stream_io.h)
// while the record's mode is 0, and tells would-block from failure with
// SocketErrorNumber (socket_engine.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "net/stream_table.h"

namespace uvo::tls {

// Makes the record a client TLS stream (mode 1, isTls 1, context and
// connection with the adapter attached) for the host name given to connect.
// False when that could not be done; the record is then left plain.
[[gnu::weak]] bool PrepareClientTls(net::StreamRecord& record, std::int32_t flags, std::string_view hostName);
// The same for a listening stream (server side, certificate by id/flags).
[[gnu::weak]] bool PrepareServerTls(net::StreamRecord& record, std::int32_t flags, std::int32_t certificateId);

// One server handshake step (SSL_accept) on an accepted TLS stream: the
// state it leads to, 8 (done), 4 (needs more) or 14 (failed).
[[gnu::weak]] std::int32_t ServerHandshakeStep(net::StreamRecord& record);
// One client handshake step (SSL_connect): 8 (done) or 6 (not yet); sets
// clientHandshake.
[[gnu::weak]] std::int32_t ClientHandshakeStep(net::StreamRecord& record);

// Application bytes through TLS (SSL_write once, all or nothing): 0, or -1
// with lastTlsError set.
[[gnu::weak]] std::int32_t WriteTls(net::StreamRecord& record, const std::uint8_t* bytes, std::int32_t length);
// One SSL_read of at most capacity bytes: its result (0 or less = nothing).
[[gnu::weak]] std::int32_t ReadTls(net::StreamRecord& record, std::uint8_t* buffer, std::int32_t capacity);
// Decrypted bytes TLS holds now (after letting it process arrived records).
[[gnu::weak]] std::int64_t TlsBytesBuffered(net::StreamRecord& record);

// Sends the TLS close alert once, without waiting for the peer's.
[[gnu::weak]] void SendCloseAlert(net::StreamRecord& record);
// Frees the connection and the context reference; mode and isTls become 0.
[[gnu::weak]] void FreeTls(net::StreamRecord& record);
// Unload: the adapter method and the server certificate table go.
[[gnu::weak]] void ReleaseTlsGlobals();

}  // namespace uvo::tls
