// The stream layer: the six primitives that move bytes between a
// StreamRecord and the network. The send and receive commands touch sockets
// only through them. They send and receive through the top of the record's
// transport chain (transport.h: TLS on a TLS stream, else the socket) and
// never ask which it is, and own the record's two buffers: pendingOutput
// (bytes held for sending) and pendingInput (bytes received and not yet
// delivered).
//
// SendSome and the receive primitives never wait. RawSend, BufferedSend and
// FlushPendingOutput wait while the socket is full, through a StreamWait
// (stream_wait.h): they hold the stream busy and look it up again after
// every host turn, and fail (-1) when it went away meanwhile. A caller
// must not use its record pointer after them without looking it up again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/stream_table.h"
#include "net/transport.h"

namespace uvo::net {

inline constexpr std::int32_t kBufferedSendFlushAbove = 4096;

// One non-blocking send of at most a chunk (through TLS on a TLS stream):
// Done with the bytes that went out, Again, Closed or Failed.
IoResult SendSome(StreamRecord& record, const std::uint8_t* bytes, std::int64_t length);

// Sends what the stream holds for sending (pendingOutput), waiting while
// the socket is full, then ends the sending side: the TLS close alert, the
// TCP half-close, state 12. False when the socket refused the half-close.
// The one graceful close, for UVO_StreamClose and a send that found the
// pipe broken.
bool CloseGracefully(StreamRecord* record);

// Sends every byte (TLS streams through TLS, in one write): 0 when all went
// out (or there was nothing), -1 on failure or after sendTimeout seconds
// without progress. With flushFirst, bytes held by BufferedSend go out
// before these.
std::int32_t RawSend(StreamRecord* record, const void* bytes, std::int32_t length, bool flushFirst);

// Coalesces small writes: -1 failed, 0 sent, a positive number = bytes now
// held in pendingOutput (nothing sent). Threshold 0 sends at once (after
// what was held); 1..255 holds until more than 4096 bytes are held; above
// 255 holds until that many bytes are.
std::int32_t BufferedSend(StreamRecord* record, const void* bytes, std::int32_t length, std::int32_t threshold);

// Sends what BufferedSend holds: RawSend's result, 0 when there was
// nothing. The held bytes are dropped even when the send fails.
std::int32_t FlushPendingOutput(StreamRecord* record);

// Fills *handle (made when it is null, resized otherwise) with at most
// maximum bytes (0 or less = no maximum): first from pendingInput, else from
// TLS or the socket. Bytes held for sending go out first, as far as the
// socket takes them without waiting. Returns the bytes now in the handle; 0 = nothing
// available (or the peer closed: then the state becomes 14); -1 = failed.
std::int32_t RawReceive(StreamRecord* record, abi::HostHandle* handle, std::int32_t maximum);

// RawReceive for a caller that collects bytes in memory: the same bytes
// from the same place (pendingInput first, else TLS or the socket), appended
// to `out`; the same result. Taking bytes off pendingInput this way makes
// and frees no host handle: a pending handle of at most a chunk that it
// empties stays with the stream, empty, ready for a put-back.
std::int32_t RawReceiveAppending(StreamRecord* record, std::string& out, std::int32_t maximum);

// A look at the bytes a receive would take next from pendingInput (at most
// maximum; 0 or less = kMaxChunk), held locked while it lives. Bytes held
// for sending go out first, as a receive sends them. Empty when a receive
// would read TLS or the socket instead (or the host would not lock the
// bytes). Nothing else may change pendingInput while it lives.
class PendingInputPeek {
 public:
  PendingInputPeek(StreamRecord* record, std::int32_t maximum);
  ~PendingInputPeek();
  PendingInputPeek(const PendingInputPeek&) = delete;
  PendingInputPeek& operator=(const PendingInputPeek&) = delete;
  std::string_view bytes() const { return bytes_; }
  // Appends the first n of the bytes looked at (n <= bytes().size()) to
  // `out`; they leave pendingInput when the look ends, as RawReceiveAppending
  // would take them.
  void Take(std::string& out, std::size_t n);

 private:
  StreamRecord* record_ = nullptr;
  abi::HostHandle locked_ = nullptr;
  std::string_view bytes_;
  std::size_t taken_ = 0;
};

// Puts bytes back in front of (prepend) or behind pendingInput; returns its
// new size.
std::int32_t PushBackInput(StreamRecord* record, const void* bytes, std::int32_t length, bool prepend);

// Bytes received and not yet delivered (pendingInput's, never negative).
std::int64_t PendingInputSize(const StreamRecord* record);

// Bytes held for sending (by BufferedSend), never negative.
std::int64_t HeldOutputSize(const StreamRecord* record);

// Bytes a receive could deliver now (never negative).
std::int64_t BytesAvailable(StreamRecord* record);

}  // namespace uvo::net
