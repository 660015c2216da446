// The one place where UVO's network code gives the host its turns.
//
// Nothing below the commands waits: sockets, TLS and the state machine
// answer at once (Again when nothing can move). A command that must wait
// does it through a StreamWait: it holds the stream's busy count (so that a
// release refuses with -2 meanwhile), gives the host a turn or an idle
// pause (host/idle_pause.h), and after every turn looks the stream up again
// by handle and serial. An ended or replaced stream (unload, or a release
// of a wait that holds nothing) gives null: the command ends as it would
// for an invalid handle. No record pointer is kept across a turn.
#pragma once

#include <cstdint>

#include "host/idle_pause.h"
#include "net/dns.h"
#include "net/stream_table.h"

namespace uvo::net {

class StreamWait {
 public:
  // holdBusy false: the wait does not keep a release away (a wait until the
  // stream is gone).
  explicit StreamWait(StreamRecord* record, bool holdBusy = true);
  ~StreamWait();
  StreamWait(const StreamWait&) = delete;
  StreamWait& operator=(const StreamWait&) = delete;

  // The stream, looked up again; null once it ended or was replaced.
  StreamRecord* Record() const;
  // A host turn after work that moved something (the turn between two
  // pieces of a transfer); then Record().
  StreamRecord* Turn();
  // The pause after a look that found nothing; then Record(). With a
  // deadline (monotonic nanoseconds, 0 = none) the pause ends by it.
  StreamRecord* Idle(std::int64_t deadline = 0);
  // Something moved: the next idle pause starts short again.
  void Progress() { pause_.Progress(); }

 private:
  std::int32_t handle_ = 0;
  std::uint64_t serial_ = 0;
  // A record that is not in the table (made by a caller that keeps it
  // itself) cannot be released by anyone else: it is kept as it is.
  StreamRecord* unlisted_ = nullptr;
  bool busy_ = false;
  host::IdlePause pause_;
};

// How long a wait on a stream yields before it sleeps (IdlePause::Pause):
// a handshake under way yields for 20 ms from its first empty look, since
// the peer's next flight is due within a round trip and its own work; the
// newest listening stream of a port that took its last two connections at
// most 10 ms apart yields until twice that gap after the last one, as the
// next is likely as soon (one stream that looks at once is enough to take
// it, and the port's other streams keep their pauses, so that the turns do
// not go round them all before the next look); any other stream yields
// for 1 ms.
struct YieldPhase {
  std::int64_t yieldFor = host::IdlePause::kYieldNanos;
  std::int64_t yieldUntil = 0;  // monotonic nanoseconds; 0 = none
};
YieldPhase YieldPhaseOf(const StreamRecord& record);

// Waits until a look-up is answered (or ends with the channel, at the
// deinit event: dns::kDestroyed), giving the host its turns meanwhile: the
// idle pauses of any wait, each cut short by the resolver's next time-out,
// so that a dead server costs the time-out and not a pause more. The
// resolver is stepped at every look, for every look-up in flight.
void WaitForLookup(dns::Lookup& lookup);

// A host turn that belongs to no stream (between pieces of work that is
// not tied to one).
void GiveHostTurn();

}  // namespace uvo::net
