// The wire layer: bytes between a stream's socket and memory, nothing else.
// No pending buffers, no TLS, no waiting: every call is one non-blocking
// system call. The socket transport (transport.h) is this layer; the TLS
// adapter reaches it through that transport for the encrypted bytes of a
// TLS stream, turning Again into OpenSSL's retry flags.
//
// Neither call yields, sleeps or steps the state machine: what only a send
// or a receive can see is applied to the record's state directly (a broken
// pipe gives 0; an abort or a reset gives 20; the peer's end on receive
// gives 14), so that a call from inside OpenSSL never comes back to it.
#pragma once

#include <cstdint>

#include "net/stream_table.h"
#include "net/transport.h"

namespace uvo::net {

// Raises the record's state to `state` (never lowers it): what a send or a
// receive learns, without a step of the state machine.
void RaiseState(StreamRecord& record, StreamState state);

// One send of at most `length` bytes (Done with the count, possibly fewer).
// Counts wire bytes.
IoResult WireSend(StreamRecord& record, const std::uint8_t* bytes, std::int64_t length);

// One receive of at most capacity bytes into buffer. Counts wire bytes.
IoResult WireReceive(StreamRecord& record, std::uint8_t* buffer, std::int64_t capacity);

// Bytes the socket holds ready to be read (0 without a socket).
std::int64_t WireReadable(const StreamRecord& record);

}  // namespace uvo::net
