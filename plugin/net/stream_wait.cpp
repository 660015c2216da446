#include "net/stream_wait.h"

#include <algorithm>

#include "host/host_bridge.h"
#include "platform/clock.h"

namespace uvo::net {
namespace {

using host::IdlePause;

// A handshake's next flight is due within a round trip and the peer's own
// work; a port is busy while its connections come this close together.
constexpr std::int64_t kHandshakeWatchNanos = 20'000'000;
constexpr std::int64_t kBusyPortGapNanos = 10'000'000;
// A turn that came back later than this after the last wait gave it away
// was used by another host process.
constexpr std::int64_t kOthersRanNanos = 100'000;
// A command's work (a transfer between its pieces) gives the host a turn
// once the host has been held this long since a wait's turn last came
// back, as long as a watch may hold it; sooner, the turn would cost a
// hand-over to every other ready process for each small piece.
constexpr std::int64_t kHoldAtMostNanos = IdlePause::kWatchSliceNanos;
// The most sockets one watch waits on: one per stream handle.
constexpr std::size_t kWatchAtMost = kTableSlots;

using Watcher = StreamWait::Watcher;

// Every wait in a pause now, newest first. Host thread only: the host runs
// one process at a time, and a wait is in the list only inside its pause.
Watcher* g_watchers = nullptr;
// The wait that watches for all: the others sleep meanwhile, and it wakes
// each whose socket becomes ready. Null while none watches.
Watcher* g_watching = nullptr;
// When a wait last gave the host its turn, and when the last turn a wait
// gave came back (monotonic nanoseconds).
std::int64_t g_lastGaveTurn = 0;
std::int64_t g_turnCameBack = 0;
// Counts the turns in which something else than an idle wait ran: a
// watch that sees it change had its turn used by others.
std::uint64_t g_othersRan = 0;

// A turn given by an idle wait; true when other host processes ran in it.
bool IdleTurn() {
  const std::uint64_t before = g_othersRan;
  g_lastGaveTurn = platform::MonotonicNanos();
  host::HostIdle();
  g_turnCameBack = platform::MonotonicNanos();
  if (g_turnCameBack - g_lastGaveTurn > kOthersRanNanos) ++g_othersRan;
  return g_othersRan != before;
}

// A turn between two pieces of a command's work, once the host has been
// held for long (kHoldAtMostNanos). A watch in it must not hold the host.
void WorkTurn() {
  if (platform::MonotonicNanos() - g_turnCameBack < kHoldAtMostNanos) return;
  ++g_othersRan;
  host::HostYield();
  g_turnCameBack = platform::MonotonicNanos();
}

// The wait sleeps whole ticks in its pause; the watching wait may wake it
// early (its socket is ready, or it is to watch on).
void Sleep(Watcher& w, std::int32_t ticks) {
  w.sleeping = true;
  w.process = host::HostCurrentProcess();
  g_lastGaveTurn = platform::MonotonicNanos();
  w.wakeAt = g_lastGaveTurn + ticks * IdlePause::kTickNanos;
  host::HostDelayProcess(w.process, ticks);
  // Woken early or not, nobody needs to wake it any more.
  w.sleeping = false;
  w.called = false;
  g_lastGaveTurn = g_turnCameBack = platform::MonotonicNanos();
}

// Ends a sleeping wait's sleep now; `called`: to take the watch on.
void Wake(Watcher& w, bool called) {
  w.sleeping = false;
  w.called = called;
  host::HostDelayProcess(w.process, 0);
}

// Linked both ways, so that a wait leaves the list at once however many
// wait beside it.
void Link(Watcher& w) {
  w.prev = nullptr;
  w.next = g_watchers;
  if (g_watchers != nullptr) g_watchers->prev = &w;
  g_watchers = &w;
  w.linked = true;
}

void Unlink(Watcher& w) {
  if (!w.linked) return;
  (w.prev != nullptr ? w.prev->next : g_watchers) = w.next;
  if (w.next != nullptr) w.next->prev = w.prev;
  w.prev = w.next = nullptr;
  w.linked = false;
}

// Another wait holds the watch and is in a pause (so in another host
// process: a wait of the process that runs now, an outer one round a
// nested wait say, is not pausing).
bool OtherWatches(const Watcher& w) { return g_watching != nullptr && g_watching != &w && g_watching->linked; }

// A wait that is about to watch takes the watch from one that was woken to
// take it on and has not run yet (its holder ended: the next wait of the
// process that runs comes first): that one sleeps on as it was, instead of
// waking only to find another watching.
void TakeWatch(Watcher& w) {
  Watcher* called = g_watching;
  if (called == nullptr || called == &w || !called->called || !called->linked) return;
  g_watching = &w;
  called->called = false;
  const std::int64_t ticks = (called->wakeAt - platform::MonotonicNanos()) / IdlePause::kTickNanos;
  if (ticks < 1) return;  // its sleep was ending anyway: it looks, then sleeps again
  called->sleeping = true;
  host::HostDelayProcess(called->process, static_cast<std::int32_t>(ticks));
}

// Waits in the operating system until `until` on the sockets of every wait
// in a pause (`own` first), or until one is ready; a sleeping wait whose
// socket is ready is woken. Returns the first wait woken while `own`'s
// socket is still quiet (null when none).
Watcher* WatchSockets(Watcher& own, std::int64_t until) {
  // Host thread only, and a watch never runs inside another.
  static platform::SocketHandle sockets[kWatchAtMost];
  static std::uint8_t wanted[kWatchAtMost];
  static std::uint8_t ready[kWatchAtMost];
  static Watcher* of[kWatchAtMost];
  std::size_t n = 0;
  auto add = [&](Watcher* w) {
    if (n == kWatchAtMost || w->deaf || w->socket == platform::kNoSocket) return;
    sockets[n] = w->socket;
    wanted[n] = w->wanted;
    of[n++] = w;
  };
  add(&own);
  for (Watcher* w = g_watchers; w != nullptr; w = w->next) {
    if (w != &own) add(w);
  }
  const std::int64_t timeout = until - platform::MonotonicNanos();
  if (timeout <= 0) return nullptr;
  // With no socket to watch this is a sleep of the slice: still no spin.
  if (platform::WaitForReadiness(sockets, wanted, n, timeout, ready) <= 0) return nullptr;
  // One wait looks at each ready socket: the watching one at its own, and
  // of the sleeping waits that share a socket (the listening streams of a
  // port) only the first, so that one connection does not wake them all.
  Watcher* first = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    if (ready[i] == 0 || !of[i]->sleeping) continue;
    bool taken = false;
    for (std::size_t j = 0; j < i && !taken; ++j) taken = ready[j] != 0 && sockets[j] == sockets[i];
    if (taken) continue;
    Wake(*of[i], false);
    if (first == nullptr) first = of[i];
  }
  return n > 0 && of[0] == &own && ready[0] != 0 ? nullptr : first;
}

// The watching wait gives the role up (it ends, or sleeps itself): a wait
// that sleeps only because another watched takes the role on and is woken.
// It keeps the role until it ends or sleeps in its turn, also when its
// first look finds what it waited for, so the role is never lost while
// waits sleep on it.
void StopWatching(Watcher& w) {
  if (g_watching != &w) return;
  g_watching = nullptr;
  for (Watcher* other = g_watchers; other != nullptr; other = other->next) {
    if (other != &w && other->sleeping && other->wouldWatch) {
      g_watching = other;
      Wake(*other, true);
      return;
    }
  }
}

}  // namespace

StreamWait::StreamWait(StreamRecord* record, bool holdBusy) {
  if (record == nullptr) return;
  if (record->Handle() == 0 || LookupStream(record->Handle()) != record) {
    unlisted_ = record;
    return;
  }
  handle_ = record->Handle();
  serial_ = record->Serial();
  if (holdBusy) {
    MarkBusy(handle_);
    busy_ = true;
  }
}

StreamWait::~StreamWait() {
  // After an unload the slot's count was reset and may belong to a new
  // stream: only the count of the stream this wait held is given back.
  if (busy_ && Record() != nullptr) UnmarkBusy(handle_);
  StopWatching(watcher_);
}

StreamRecord* StreamWait::Record() const {
  if (unlisted_ != nullptr) return unlisted_;
  StreamRecord* record = LookupStream(handle_);
  return record != nullptr && record->Serial() == serial_ ? record : nullptr;
}

StreamRecord* StreamWait::Turn() {
  WorkTurn();
  return Record();
}

void StreamWait::Progress() {
  const std::int64_t sample = pause_.Progress(platform::MonotonicNanos());
  StreamRecord* record = sample >= 0 ? Record() : nullptr;
  if (record != nullptr) record->NoteReplyTime(sample);
  readyBefore_ = false;
}

YieldPhase YieldPhaseOf(const StreamRecord& record) {
  YieldPhase phase;
  const bool handshake = record.State() == kTlsAccepting || (record.State() == kConnecting && record.InHandshake());
  if (handshake) phase.yieldFor = kHandshakeWatchNanos;
  const ListenerEntry* entry = record.State() == kListening ? ListenerEntryAt(record.PoolIndex()) : nullptr;
  if (entry != nullptr && entry->acceptGap > 0 && entry->acceptGap <= kBusyPortGapNanos &&
      record.JoinNumber() == entry->joins) {
    phase.yieldUntil = entry->lastAccept + 2 * entry->acceptGap;
  }
  return phase;
}

StreamRecord* StreamWait::Idle(std::int64_t deadline) { return Pause(deadline, true, Awaits::Reading); }

StreamRecord* StreamWait::Idle(std::int64_t deadline, Awaits awaits) { return Pause(deadline, false, awaits); }

// What the socket is watched for, and whether it is ready already. A
// socket that is ready already (a wait for a state while unread bytes
// wait, say) tells nothing: the first time the wait only takes a turn and
// looks again (it may just have come), and if it is still ready then, the
// wait no longer watches it. True: look again after a turn.
bool StreamWait::Aim(const StreamRecord* record, bool byState, Awaits awaits) {
  if (byState && record != nullptr && record->WaitsToWrite()) awaits = Awaits::Writing;
  watcher_.socket = record != nullptr ? record->Socket() : platform::kNoSocket;
  watcher_.wanted = awaits == Awaits::Writing ? platform::kReadyWrite : platform::kReadyRead;
  watcher_.sleeping = false;
  watcher_.called = false;
  bool readyNow = false;
  if (watcher_.socket != platform::kNoSocket) {
    std::uint8_t ready = 0;
    readyNow = platform::CheckReadiness(&watcher_.socket, 1, &ready) &&
               (ready & (watcher_.wanted | platform::kReadyError | platform::kReadyHangUp)) != 0;
  }
  watcher_.deaf = readyNow && readyBefore_;
  const bool lookAgain = readyNow && !readyBefore_;
  readyBefore_ = readyNow;
  return lookAgain;
}

// The whole ticks the pause sleeps (0: it watches or takes turns). One
// wait watches for all; another that would watch sleeps whole ticks
// instead (as long as its deadline allows), and the watching one wakes it
// when its socket is ready.
std::int32_t StreamWait::SleepTicks(const IdlePause::Step& step, std::int64_t deadline, std::int64_t began) {
  watcher_.wouldWatch = false;
  if (!step.watch) return step.ticks;
  TakeWatch(watcher_);
  if (!OtherWatches(watcher_) || watcher_.socket == platform::kNoSocket) return 0;
  const std::int64_t left = deadline != 0 ? deadline - began : INT64_MAX;
  watcher_.wouldWatch = true;
  return static_cast<std::int32_t>(std::min<std::int64_t>(IdlePause::kFullTicks, left / IdlePause::kTickNanos));
}

// The watch for all. A wait woken by it takes the role with it, and this
// one, whose socket is still quiet, sleeps on in the same pause (woken in
// turn when its socket is ready) instead of looking again each time
// another's socket is ready: the woken one runs next and watches at its
// own next pause, so that a reply costs one hand-over, not two.
void StreamWait::Watch(const IdlePause::Step& step, std::int64_t deadline) {
  g_watching = &watcher_;
  if (IdleTurn()) return;
  Watcher* woken = WatchSockets(watcher_, step.until);
  if (woken == nullptr || g_watching != &watcher_) return;
  g_watching = woken;
  const std::int64_t now = platform::MonotonicNanos();
  const std::int64_t left = deadline != 0 ? deadline - now : INT64_MAX;
  const auto ticks = static_cast<std::int32_t>(std::min<std::int64_t>(IdlePause::kFullTicks, left / IdlePause::kTickNanos));
  if (ticks < 1 || watcher_.socket == platform::kNoSocket) return;
  watcher_.wouldWatch = true;
  Sleep(watcher_, ticks);
}

StreamRecord* StreamWait::Pause(std::int64_t deadline, bool byState, Awaits awaits) {
  const std::int64_t began = platform::MonotonicNanos();
  const StreamRecord* record = Record();
  const YieldPhase phase = record != nullptr ? YieldPhaseOf(*record) : YieldPhase{};
  const IdlePause::Step step =
      pause_.Next(began, record != nullptr ? record->ReplyTimes() : host::ReplyEstimate{}, deadline, phase.yieldFor,
                  phase.yieldUntil);
  const bool lookAgain = Aim(record, byState, awaits);
  const std::int32_t sleepTicks = SleepTicks(step, deadline, began);
  if (sleepTicks > 0) StopWatching(watcher_);
  Link(watcher_);
  if (lookAgain) {
    IdleTurn();
  } else if (sleepTicks > 0) {
    Sleep(watcher_, sleepTicks);
  } else if (OtherWatches(watcher_)) {
    // The last tick before its deadline, or no socket to be woken by (a
    // connect whose name is being looked up), while another watches: turns
    // only, paced by the watching one.
    IdleTurn();
  } else {
    Watch(step, deadline);
  }
  Unlink(watcher_);
  pause_.Ended(step, began, platform::MonotonicNanos());
  return Record();
}

// A look-up has no socket of its own here (the resolver's are c-ares'): it
// watches as a stream does, each watch cut short by the resolver's next
// time-out, but never sleeps for another wait's watch, so that an answer
// is taken within a watch's slice of its coming.
void WaitForLookup(dns::Lookup& lookup) {
  IdlePause pause;
  while (!lookup.Finished()) {
    const std::int64_t began = platform::MonotonicNanos();
    const std::int64_t wake = dns::Lookup::WakeBy();
    if (wake != 0 && wake <= began) {
      IdleTurn();
      continue;
    }
    const IdlePause::Step step = pause.Next(began, {}, wake);
    if (!step.watch) {
      g_lastGaveTurn = platform::MonotonicNanos();
      host::HostDelay(step.ticks);
      g_turnCameBack = platform::MonotonicNanos();
    } else if (!IdleTurn()) {
      StreamWait::Watcher none;
      WatchSockets(none, step.until);
    }
    pause.Ended(step, began, platform::MonotonicNanos());
  }
}

void GiveHostTurn() { WorkTurn(); }

}  // namespace uvo::net
