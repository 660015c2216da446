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

// A host turn that belongs to no stream (between pieces of work that is
// not tied to one).
void GiveHostTurn();

}  // namespace uvo::net
