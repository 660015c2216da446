// The sends of the commands: every byte out, waiting while the socket is
// full. They are built on the primitives of stream_io.h, which never wait,
// and wait only through the command's StreamWait (stream_wait.h): it holds
// the stream busy, gives the host its turns and looks the stream up again
// after each, so a command that sends holds one busy mark, and after a send
// finds its stream through wait.Record() (null once it went away: the send
// then failed with -1).
//
// Each also has a form on a record, for a caller without a wait of its own
// (UVO_StreamClose, the tests, the benchmarks): it makes one for the call.
// After it, the record pointer is looked up again before it is used.
#pragma once

#include <cstdint>

#include "net/stream_table.h"
#include "net/stream_wait.h"

namespace uvo::net {

// BufferedSend with a threshold of 1..255 holds until more than this many
// bytes are held.
inline constexpr std::int32_t kBufferedSendFlushAbove = 4096;

// Sends every byte (TLS streams through TLS, in one write): 0 when all went
// out (or there was nothing), -1 on failure, when the stream went away, or
// after sendTimeout seconds (0 = 240) without progress. With flushFirst,
// bytes held by BufferedSend go out before these.
std::int32_t RawSend(StreamWait& wait, const void* bytes, std::int32_t length, bool flushFirst);
std::int32_t RawSend(StreamRecord* record, const void* bytes, std::int32_t length, bool flushFirst);

// Coalesces small writes: -1 failed, 0 sent, a positive number = bytes now
// held (nothing sent). Threshold 0 sends at once (after
// what was held); 1..255 holds until more than 4096 bytes are held; above
// 255 holds until that many bytes are.
std::int32_t BufferedSend(StreamWait& wait, const void* bytes, std::int32_t length, std::int32_t threshold);
std::int32_t BufferedSend(StreamRecord* record, const void* bytes, std::int32_t length, std::int32_t threshold);

// Sends what BufferedSend holds (and what TLS took and the socket did not):
// RawSend's result, 0 when there was nothing. The held bytes are dropped
// even when the send fails.
std::int32_t FlushPendingOutput(StreamWait& wait);
std::int32_t FlushPendingOutput(StreamRecord* record);

// Sends what the stream holds for sending, waiting while the socket is
// full, then ends the sending side: the TLS close alert, the TCP half-close,
// state 12. False when the socket refused the half-close or the stream went
// away. The one graceful close, for UVO_StreamClose and a send that found
// the pipe broken.
bool CloseGracefully(StreamRecord* record);

}  // namespace uvo::net
