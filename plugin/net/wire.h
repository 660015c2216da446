// The wire layer: bytes between a stream's socket and memory, nothing else.
// No pending buffers, no TLS, no waiting: every call is one non-blocking
// system call. The socket transport (transport.h) is this layer; the TLS
// adapter reaches it through that transport for the encrypted bytes of a
// TLS stream, turning Again into OpenSSL's retry flags.
//
// Neither call yields, sleeps or steps the state machine: what only a send
// or a receive can see is reported as the stream's event (stream_state.h:
// a broken pipe, the connection lost, the peer's end on receive), so that a
// call from inside OpenSSL never comes back to a step.
#pragma once

#include <cstdint>

#include "net/stream_table.h"
#include "net/transport.h"

namespace uvo::net {

// One send of at most `length` bytes (Done with the count, possibly fewer).
// Counts wire bytes.
IoResult WireSend(StreamRecord& record, const std::uint8_t* bytes, std::int64_t length);

// One receive of at most capacity bytes into buffer. Counts wire bytes.
IoResult WireReceive(StreamRecord& record, std::uint8_t* buffer, std::int64_t capacity);

// Bytes the socket holds ready to be read (0 without a socket).
std::int64_t WireReadable(const StreamRecord& record);

}  // namespace uvo::net
