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
// The most sockets one watch waits on: one per stream handle.
constexpr std::size_t kWatchAtMost = kTableSlots;

// Every wait in a pause now, newest first. Host thread only: the host runs
// one process at a time, and a wait is in the list only inside its pause.
StreamWait::Watcher* g_watchers = nullptr;
// The wait that watches for all: the others sleep meanwhile, and it wakes
// each whose socket becomes ready. Null while none watches.
StreamWait::Watcher* g_watching = nullptr;
// When a wait last gave the host its turn (monotonic nanoseconds).
std::int64_t g_lastGaveTurn = 0;
// Counts the turns in which something else than an idle wait ran: a
// watch that sees it change had its turn used by others.
std::uint64_t g_othersRan = 0;

// A turn given by an idle wait; true when other host processes ran in it.
bool IdleTurn() {
  const std::uint64_t before = g_othersRan;
  g_lastGaveTurn = platform::MonotonicNanos();
  host::HostYield();
  if (platform::MonotonicNanos() - g_lastGaveTurn > kOthersRanNanos) ++g_othersRan;
  return g_othersRan != before;
}

void Link(StreamWait::Watcher& w) {
  w.next = g_watchers;
  g_watchers = &w;
  w.linked = true;
}

void Unlink(StreamWait::Watcher& w) {
  for (StreamWait::Watcher** at = &g_watchers; *at != nullptr; at = &(*at)->next) {
    if (*at == &w) {
      *at = w.next;
      break;
    }
  }
  w.next = nullptr;
  w.linked = false;
}

// Another wait holds the watch and is in a pause (so in another host
// process: a wait of the process that runs now, an outer one round a
// nested wait say, is not pausing).
bool OtherWatches(const StreamWait::Watcher& w) {
  return g_watching != nullptr && g_watching != &w && g_watching->linked;
}

// Waits in the operating system until `until` on the sockets of every wait
// in a pause (`own` first), or until one is ready; a sleeping wait whose
// socket is ready is woken.
void WatchSockets(StreamWait::Watcher& own, std::int64_t until) {
  // Host thread only, and a watch never runs inside another.
  static platform::SocketHandle sockets[kWatchAtMost];
  static std::uint8_t wanted[kWatchAtMost];
  static std::uint8_t ready[kWatchAtMost];
  static StreamWait::Watcher* of[kWatchAtMost];
  std::size_t n = 0;
  auto add = [&](StreamWait::Watcher* w) {
    if (n == kWatchAtMost || w->deaf || w->socket == platform::kNoSocket) return;
    sockets[n] = w->socket;
    wanted[n] = w->wanted;
    of[n++] = w;
  };
  add(&own);
  for (StreamWait::Watcher* w = g_watchers; w != nullptr; w = w->next) {
    if (w != &own) add(w);
  }
  const std::int64_t timeout = until - platform::MonotonicNanos();
  if (timeout <= 0) return;
  // With no socket to watch this is a sleep of the slice: still no spin.
  if (platform::WaitForReadiness(sockets, wanted, n, timeout, ready) <= 0) return;
  // One wait looks at each ready socket: the watching one at its own, and
  // of the sleeping waits that share a socket (the listening streams of a
  // port) only the first, so that one connection does not wake them all.
  for (std::size_t i = 0; i < n; ++i) {
    if (ready[i] == 0 || !of[i]->sleeping) continue;
    bool taken = false;
    for (std::size_t j = 0; j < i && !taken; ++j) taken = ready[j] != 0 && sockets[j] == sockets[i];
    if (taken) continue;
    of[i]->sleeping = false;
    host::HostDelayProcess(of[i]->process, 0);
  }
}

// The watching wait gives the role up (it ends, or sleeps itself): a wait
// that sleeps only because another watched takes the role on and is woken.
// It keeps the role until it ends or sleeps in its turn, also when its
// first look finds what it waited for, so the role is never lost while
// waits sleep on it.
void StopWatching(StreamWait::Watcher& w) {
  if (g_watching != &w) return;
  g_watching = nullptr;
  for (StreamWait::Watcher* other = g_watchers; other != nullptr; other = other->next) {
    if (other != &w && other->sleeping && other->wouldWatch) {
      other->sleeping = false;
      g_watching = other;
      host::HostDelayProcess(other->process, 0);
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
  // A command's work took this turn: a watch in it must not hold the host.
  ++g_othersRan;
  host::HostYield();
  return Record();
}

void StreamWait::Progress() {
  const std::int64_t sample = pause_.Progress(platform::MonotonicNanos());
  StreamRecord* record = sample >= 0 ? Record() : nullptr;
  if (record != nullptr) record->replyEstimate.Add(sample);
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

StreamRecord* StreamWait::Pause(std::int64_t deadline, bool byState, Awaits awaits) {
  const std::int64_t began = platform::MonotonicNanos();
  const StreamRecord* record = Record();
  const YieldPhase phase = record != nullptr ? YieldPhaseOf(*record) : YieldPhase{};
  const IdlePause::Step step =
      pause_.Next(began, record != nullptr ? record->replyEstimate : host::ReplyEstimate{}, deadline, phase.yieldFor,
                  phase.yieldUntil);
  // What the socket is watched for. A socket that is ready already (a wait
  // for a state while unread bytes wait, say) tells nothing: the first time
  // the wait only takes a turn and looks again (it may just have come), and
  // if it is still ready then, the wait no longer watches it.
  if (byState && record != nullptr && record->WaitsToWrite()) awaits = Awaits::Writing;
  watcher_.socket = record != nullptr ? record->Socket() : platform::kNoSocket;
  watcher_.wanted = awaits == Awaits::Writing ? platform::kReadyWrite : platform::kReadyRead;
  watcher_.sleeping = false;
  bool readyNow = false;
  if (watcher_.socket != platform::kNoSocket) {
    std::uint8_t ready = 0;
    readyNow = platform::CheckReadiness(&watcher_.socket, 1, &ready) &&
               (ready & (watcher_.wanted | platform::kReadyError | platform::kReadyHangUp)) != 0;
  }
  watcher_.deaf = readyNow && readyBefore_;
  const bool lookAgain = readyNow && !readyBefore_;
  readyBefore_ = readyNow;
  // One wait watches for all; another that would watch sleeps whole ticks
  // instead (as long as its deadline allows), and the watching one wakes it
  // when its socket is ready.
  std::int32_t sleepTicks = step.watch ? 0 : step.ticks;
  watcher_.wouldWatch = false;
  if (step.watch && OtherWatches(watcher_) && watcher_.socket != platform::kNoSocket) {
    const std::int64_t left = deadline != 0 ? deadline - began : INT64_MAX;
    sleepTicks = static_cast<std::int32_t>(std::min<std::int64_t>(IdlePause::kFullTicks, left / IdlePause::kTickNanos));
    watcher_.wouldWatch = true;
  }
  if (sleepTicks > 0) StopWatching(watcher_);
  Link(watcher_);
  if (lookAgain) {
    IdleTurn();
  } else if (sleepTicks > 0) {
    watcher_.sleeping = true;
    watcher_.process = host::HostCurrentProcess();
    g_lastGaveTurn = platform::MonotonicNanos();
    host::HostDelay(sleepTicks);
    // Woken early or not, nobody needs to wake it any more.
    watcher_.sleeping = false;
    g_lastGaveTurn = platform::MonotonicNanos();
  } else if (OtherWatches(watcher_)) {
    // The last tick before its deadline, or no socket to be woken by (a
    // connect whose name is being looked up), while another watches: turns
    // only, paced by the watching one.
    IdleTurn();
  } else {
    g_watching = &watcher_;
    if (!IdleTurn()) WatchSockets(watcher_, step.until);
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
    } else if (!IdleTurn()) {
      StreamWait::Watcher none;
      WatchSockets(none, step.until);
    }
    pause.Ended(step, began, platform::MonotonicNanos());
  }
}

void GiveHostTurn() {
  ++g_othersRan;
  host::HostYield();
}

}  // namespace uvo::net
