// The one place where UVO's network code gives the host its turns.
//
// Nothing below the commands waits: sockets, TLS and the state machine
// answer at once (Again when nothing can move). A command that must wait
// does it through a StreamWait: it holds the stream's busy count (so that a
// release refuses with -2 meanwhile), gives the host a turn or an idle
// pause, and after every turn looks the stream up again by handle and
// serial. An ended or replaced stream (unload, or a release of a wait that
// holds nothing) gives null: the command ends as it would for an invalid
// handle. No record pointer is kept across a turn.
//
// How the pauses are paced (host/idle_pause.h has the rule): a wait
// watches from its first empty look until it has been quiet for long (250
// ms, or longer for a stream whose waits usually last longer), then sleeps
// 1, 2, 4 and then 6 ticks. One wait at a time watches for all: a host turn
// (the host's idle call: the process has nothing to do) and, when no other
// host process ran in it, a wait of at most 2 ms in the operating system on
// the sockets of every wait now in a pause (each for what its wait needs:
// reading, or writing for a send on a full socket and a connect under
// way), which ends as soon as one is ready. Every other wait that would
// watch sleeps whole ticks meanwhile (6, or fewer before its deadline), and
// the watching one wakes it (the host's delay of that process, set to 0)
// when its socket is ready.
//
// The watch goes where the data is: the first wait woken takes it over,
// and the watching one, whose own socket is still quiet, sleeps on in the
// same pause. The woken process runs next (the watching one's sleep hands
// it the turn), takes its reply and watches at its next pause, so that a
// reply costs the host one hand-over between processes (the operating
// system waking the watching thread, which hands the turn on), not two
// (and back). A watching wait that ends or goes to sleep wakes one of the
// sleeping ones to watch on; should a wait of the process that runs pause
// before the woken one had its turn (the next command of a loop of
// exchanges), it takes the watch back and the woken one sleeps on as it
// was (its delay set again), costing no hand-over.
//
// Other host processes ran in the turn when it came back more than 100 us
// after the last wait gave it away, or when a command's work (a transfer's
// turn between pieces) took a turn meanwhile: the turn was then the pause,
// and the wait looks again at once. A command's work gives a turn only
// once the host has been held for 2 ms (a watch's longest) since a wait's
// turn came back: a turn for each small piece would hand the host to every
// other ready process in between. So a reply is seen within a hand-over of its coming,
// the host is never held for more than 2 ms while something else could
// run, and an idle wait costs a wake-up every 2 ms for its first quarter
// second (the one watching), then one every 0.1 s.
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

  // What an idle pause watches the stream's socket for.
  enum class Awaits { Reading, Writing };

  // The stream, looked up again; null once it ended or was replaced.
  StreamRecord* Record() const;
  // A host turn after work that moved something (the turn between two
  // pieces of a transfer); then Record().
  StreamRecord* Turn();
  // The pause after a look that found nothing; then Record(). With a
  // deadline (monotonic nanoseconds, 0 = none) the pause ends by it. What
  // the socket is watched for: `awaits`, or by the stream's state when not
  // given (writing for a connect under way, else reading).
  StreamRecord* Idle(std::int64_t deadline = 0);
  StreamRecord* Idle(std::int64_t deadline, Awaits awaits);
  // Something came after a pause: the stream's estimate learns how long
  // the wait took, and the next idle pause starts the pacing again.
  void Progress();

  // One wait in progress, in the list that a watch waits on.
  struct Watcher {
    platform::SocketHandle socket = platform::kNoSocket;
    std::uint8_t wanted = 0;
    bool deaf = false;  // its socket was ready while the wait found nothing
    bool sleeping = false;
    bool wouldWatch = false;  // it sleeps only because another wait watches
    bool linked = false;      // in a pause now
    bool called = false;      // woken to take the watch on, and not run since
    std::int32_t process = 0;
    std::int64_t wakeAt = 0;  // when its sleep ends (monotonic nanoseconds)
    Watcher* prev = nullptr;
    Watcher* next = nullptr;
  };

 private:
  StreamRecord* Pause(std::int64_t deadline, bool byState, Awaits awaits);
  void Watch(const host::IdlePause::Step& step, std::int64_t deadline);
  bool Aim(const StreamRecord* record, bool byState, Awaits awaits);
  std::int32_t SleepTicks(const host::IdlePause::Step& step, std::int64_t deadline, std::int64_t began);

  std::int32_t handle_ = 0;
  std::uint64_t serial_ = 0;
  // A record that is not in the table (made by a caller that keeps it
  // itself) cannot be released by anyone else: it is kept as it is.
  StreamRecord* unlisted_ = nullptr;
  bool busy_ = false;
  bool readyBefore_ = false;  // the socket was ready when the last pause began
  host::IdlePause pause_;
  Watcher watcher_;
};

// How long a wait on a stream watches at least (IdlePause::Next): a
// handshake under way for 20 ms from its first empty look, since the
// peer's next flight is due within a round trip and its own work; the
// newest listening stream of a port that took its last two connections at
// most 10 ms apart until twice that gap after the last one, as the next is
// likely as soon; any other stream the usual 250 ms.
struct YieldPhase {
  std::int64_t yieldFor = 0;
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
