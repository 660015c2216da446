// The wire layer: bytes between a stream's socket and memory, nothing else.
// No pending buffers, no TLS: the stream layer (stream_io.h) builds on it
// for plain streams, and the TLS adapter calls it directly for the
// encrypted bytes of a TLS stream.
//
// Contract for the TLS adapter (OpenSSL's custom BIO):
// - WireSend returns only when every byte is on the socket (0) or the send
//   failed for good (-1): would-block is waited out inside, yielding to the
//   host, so the adapter's write either succeeds whole or fails. After -1,
//   SocketErrorNumber() (socket_engine.h) tells the reason: 140 when the
//   send time-out ran out while the socket stayed full, or the stream was
//   aborted while it waited; otherwise the error of the failed send.
// - WireReceive makes one receive: n > 0 bytes; 0 with SocketErrorNumber()
//   0 = the peer closed; 0 with 140 = nothing yet (would block, retry
//   later); -1 = failed (the socket error number says why).
// - Nothing is buffered below TLS: a flush of the adapter has nothing to do.
// - While WireSend waits it yields to the host and polls the stream
//   (PollStream), so a handshake step can be asked for on the same stream
//   from inside the adapter's own write: the TLS layer must not re-enter
//   OpenSSL on a connection that is inside a call.
//
// Both feed the state machine with what only a send or a receive can see:
// broken pipe gives state 0, connection aborted/reset/network down gives 20
// on send; on receive the peer's close gives 14, reset 14, abort 20.
#pragma once

#include <cstdint>

#include "net/stream_table.h"

namespace uvo::net {

// One socket call moves at most this many bytes.
inline constexpr std::int32_t kMaxChunk = 32768;

// Sends every byte in pieces of at most kMaxChunk, yielding to the host
// after each piece and while the socket is full; gives up (-1) after
// sendTimeout seconds (0 = 240) without progress. Counts wire bytes.
std::int32_t WireSend(StreamRecord& record, const std::uint8_t* bytes, std::int32_t length);

// One receive of at most capacity bytes into buffer (see above). Counts
// wire bytes.
std::int64_t WireReceive(StreamRecord& record, std::uint8_t* buffer, std::int64_t capacity);

// Bytes the socket holds ready to be read (0 without a socket).
std::int64_t WireReadable(const StreamRecord& record);

}  // namespace uvo::net
