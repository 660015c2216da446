// The wire layer: bytes between a stream's socket and memory, nothing else.
// No pending buffers, no TLS, no waiting: every call is one non-blocking
// system call. The stream layer (stream_io.h) builds on it for plain
// streams, and the TLS adapter calls it directly for the encrypted bytes of
// a TLS stream, turning Again into OpenSSL's retry flags.
//
// Neither call yields, sleeps or steps the state machine: what only a send
// or a receive can see is applied to the record's state directly (a broken
// pipe gives 0; an abort or a reset gives 20; the peer's end on receive
// gives 14), so that a call from inside OpenSSL never comes back to it.
#pragma once

#include <cstdint>

#include "net/stream_table.h"

namespace uvo::net {

// One socket call moves at most this many bytes.
inline constexpr std::int32_t kMaxChunk = 32768;

// What one non-blocking transfer did: Done with the bytes moved (> 0 on a
// send of something), Again when nothing could move now, Closed when the
// peer ended the stream (receive: orderly end; TLS: its close alert),
// Failed with UVO's error number.
enum class IoStatus : std::uint8_t { kDone, kAgain, kClosed, kFailed };
struct IoResult {
  std::int64_t bytes = 0;
  IoStatus status = IoStatus::kDone;
  int error = 0;
};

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
