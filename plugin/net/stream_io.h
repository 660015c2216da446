// The stream layer: the primitives that move bytes between a StreamRecord
// and the network. The send and receive commands touch sockets only through
// them (and through stream_send.h, whose sends wait on top of them). They
// send and receive through the top of the record's transport chain
// (transport.h: TLS on a TLS stream, else the socket) and never ask which it
// is, and own the record's two buffers: its held output (bytes held for
// sending) and its pending input (bytes received and not yet delivered).
//
// None of them waits or gives the host a turn: each answers at once with
// what moved now (nothing when the socket is full or empty), so a record
// pointer stays valid across them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/stream_table.h"
#include "net/transport.h"

namespace uvo::net {

// One non-blocking send of at most a chunk (through TLS on a TLS stream):
// Done with the bytes that went out, Again, Closed or Failed.
IoResult SendSome(StreamRecord& record, const std::uint8_t* bytes, std::int64_t length);

// Sends the held output as far as the socket takes it now; what did not go
// stays in front, in order. A failure drops the held bytes
// (as a waiting flush does).
void FlushSome(StreamRecord& record);

// Fills *handle (made when it is null, resized otherwise) with at most
// maximum bytes (0 or less = no maximum): first from the pending input, else
// from TLS or the socket. Bytes held for sending go out first, as far as the
// socket takes them without waiting. Returns the bytes now in the handle; 0 = nothing
// available (or the peer closed: then the state becomes 14); -1 = failed.
std::int32_t RawReceive(StreamRecord* record, abi::HostHandle* handle, std::int32_t maximum);

// RawReceive for a caller that collects bytes in memory: the same bytes
// from the same place (the pending input first, else TLS or the socket),
// appended to `out`; the same result. Taking bytes off the pending input this
// way makes and frees no host handle: a pending handle of at most a chunk that it
// empties stays with the stream, empty, ready for a put-back.
std::int32_t RawReceiveAppending(StreamRecord* record, std::string& out, std::int32_t maximum);

// A look at the bytes a receive would take next from the pending input (at
// most maximum; 0 or less = kMaxChunk), where they lie (through the buffer's
// kept lock, HostBuffer::KeptView). Bytes held for sending go out first, as
// a receive sends them. Empty when a receive would read TLS or the socket
// instead (or the host would not lock the bytes). Nothing else may change
// the pending input while it lives.
class PendingInputPeek {
 public:
  PendingInputPeek(StreamRecord* record, std::int32_t maximum);
  ~PendingInputPeek();
  PendingInputPeek(const PendingInputPeek&) = delete;
  PendingInputPeek& operator=(const PendingInputPeek&) = delete;
  std::string_view bytes() const { return bytes_; }
  // Appends the first n of the bytes looked at (n <= bytes().size()) to
  // `out`; they leave the pending input when the look ends, as
  // RawReceiveAppending would take them.
  void Take(std::string& out, std::size_t n);
  // The first n of the bytes looked at (and not yet taken) leave
  // the pending input when the look ends, as Take's do, without a copy: for a
  // caller that used them where they lie.
  void Deliver(std::size_t n) { taken_ += std::min(n, bytes_.size() - taken_); }

 private:
  StreamRecord* record_ = nullptr;
  std::string_view bytes_;
  std::size_t taken_ = 0;
};

// Puts bytes back in front of (prepend) or behind the pending input; returns
// its new size.
std::int32_t PushBackInput(StreamRecord* record, const void* bytes, std::int32_t length, bool prepend);

// Bytes received and not yet delivered (the pending input's, never negative).
std::int64_t PendingInputSize(const StreamRecord* record);

// Bytes held for sending (by BufferedSend, stream_send.h), never negative.
std::int64_t HeldOutputSize(const StreamRecord* record);

// Bytes a receive could deliver now (never negative).
std::int64_t BytesAvailable(StreamRecord* record);

}  // namespace uvo::net
