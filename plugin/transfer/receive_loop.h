// The one receive loop of UVO_StreamReceiveText, UVO_StreamReceiveBLOB and
// UVO_StreamReceiveFile. Each command gives a ReceiveSink (where the bytes
// go, and its count and terminator); the loop looks at the stream through
// it, gives the host its turns and pauses through the command's StreamWait
// (the only wait), and ends the receive by the command's row of
// kReceiveRules: its deadline, a look that found nothing, the peer's end,
// a failed look, a datagram stream.
//
// What ends a receive, by command (the count and the terminator are the
// sink's: they count what its destination holds):
//
//   command   time-out unit  time-out 0            negative  peer end            a failed look  datagram
//   Text      ticks (1/60)   one look              none      nothing more comes  ends           -
//   BLOB      ticks (1/60)   until a look is empty none      left state 8        ends           one pass
//   File      seconds        none                  none      left state 8        waits for end  one pass
//
// "Nothing more comes" (text): the peer closed, the stream was closed,
// aborted or never connected, and no received byte waits; a stream that only
// closed its own side (12) may still bring bytes. "Left state 8" (file,
// BLOB): any state but a connected one, asked only after a look that brought
// nothing. A stream still opening (4, 6) has not ended in either.
#pragma once

#include <cstdint>

#include "net/stream_table.h"
#include "net/stream_wait.h"

namespace uvo::transfer {

// A deadline of the monotonic clock; none when not set.
class Deadline {
 public:
  static Deadline None() { return Deadline(); }
  static Deadline AfterNanos(std::int64_t nanos);
  bool Passed() const;
  // The moment, for a wait's pause (0 = none).
  std::int64_t At() const { return set_ ? at_ : 0; }

 private:
  std::int64_t at_ = 0;
  bool set_ = false;
};

// The receive commands, by their row of kReceiveRules.
enum class ReceiveCommand { kText, kBLOB, kFile };

// How a command counts its time-out, and what ends its wait besides its
// sink (the table above).
struct ReceiveRule {
  enum class Unit { kTicks, kSeconds };
  enum class Zero { kOneLook, kUntilEmptyLook, kNoDeadline };  // what a time-out of 0 means
  enum class PeerEnd { kNothingMoreComes, kLeftConnected };
  ReceiveCommand command;
  Unit unit;
  Zero zero;
  PeerEnd peerEnd;
  bool failedLookEnds;  // else a failed look waits for the stream's end
  bool datagramEnds;    // a datagram stream ends after one pass
  bool turnFirst;       // a host turn before every look, a pause at once after an empty one
                        // (else a turn or a pause after the end checks)
};

const ReceiveRule& RuleOf(ReceiveCommand command);

// A command's time-out, converted once from its unit: the deadline (none
// when negative, or 0 where 0 means none; now for a time-out of 0 that
// means one look), and whether a look that finds nothing ends the receive
// (a time-out of 0, but for the file command).
struct ReceiveTimeout {
  Deadline deadline;
  bool emptyLookEnds = false;
};
ReceiveTimeout TimeoutOf(const ReceiveRule& rule, std::int32_t timeout);

// Where a receive's bytes go, and when its count or terminator ends it.
class ReceiveSink {
 public:
  virtual ~ReceiveSink() = default;
  // One look at the stream, which never waits: what RawReceiveAppending
  // gives (-1 failed, 0 nothing came, else the bytes taken off the stream).
  virtual std::int32_t Look(net::StreamRecord* record) = 0;
  // After every look that did not fail (received >= 0): whether the
  // receive ends with it (its count, its terminator, a destination that is
  // full or refused).
  virtual bool Ends(net::StreamRecord* record, std::int32_t received) = 0;
};

// Why the loop ended.
enum class LoopEnd {
  kSink,        // the sink's count, terminator or destination
  kFailedLook,  // a look failed (where that ends the receive)
  kGone,        // the stream ended under the wait (unload): as for an invalid handle
  kDatagram,    // one pass of a datagram stream
  kPeerEnd,     // the stream's end (its row's peer end)
  kDeadline,    // the time-out
  kEmptyLook,   // a look that found nothing, where that ends the receive
};

// Looks through `sink` until one of the ends, waiting through `wait`.
LoopEnd RunReceive(net::StreamWait& wait, const ReceiveRule& rule, const ReceiveTimeout& timeout, ReceiveSink& sink);

}  // namespace uvo::transfer
