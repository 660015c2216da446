#include "net/stream_wait.h"

#include <algorithm>

#include "host/host_bridge.h"
#include "platform/clock.h"

namespace uvo::net {
namespace {

constexpr std::int64_t kNoDeadline = INT64_MAX;
// The longest idle pause: 6 ticks of 1/60 second.
constexpr std::int64_t kFullPauseNanos = std::int64_t{host::IdlePause::kFullTicks} * 1000000000 / 60;
// A handshake's next flight is due within a round trip and the peer's own
// work; a port is busy while its connections come this close together.
constexpr std::int64_t kHandshakeYieldNanos = 20'000'000;
constexpr std::int64_t kBusyPortGapNanos = 10'000'000;

}  // namespace

StreamWait::StreamWait(StreamRecord* record, bool holdBusy) {
  if (record == nullptr) return;
  if (record->handle == 0 || LookupStream(record->handle) != record) {
    unlisted_ = record;
    return;
  }
  handle_ = record->handle;
  serial_ = record->serial;
  if (holdBusy) {
    MarkBusy(handle_);
    busy_ = true;
  }
}

StreamWait::~StreamWait() {
  // After an unload the slot's count was reset and may belong to a new
  // stream: only the count of the stream this wait held is given back.
  if (busy_ && Record() != nullptr) UnmarkBusy(handle_);
}

StreamRecord* StreamWait::Record() const {
  if (unlisted_ != nullptr) return unlisted_;
  StreamRecord* record = LookupStream(handle_);
  return record != nullptr && record->serial == serial_ ? record : nullptr;
}

StreamRecord* StreamWait::Turn() {
  host::HostYield();
  return Record();
}

YieldPhase YieldPhaseOf(const StreamRecord& record) {
  YieldPhase phase;
  const bool handshake = record.state == kTlsAccepting ||
                         (record.state == kConnecting && record.clientHandshake == ClientHandshake::kUnderWay);
  if (handshake) phase.yieldFor = kHandshakeYieldNanos;
  const ListenerEntry* entry = record.state == kListening ? ListenerEntryAt(record.poolIndex) : nullptr;
  if (entry != nullptr && entry->acceptGap > 0 && entry->acceptGap <= kBusyPortGapNanos &&
      record.joinNumber == entry->joins) {
    phase.yieldUntil = entry->lastAccept + 2 * entry->acceptGap;
  }
  return phase;
}

StreamRecord* StreamWait::Idle(std::int64_t deadline) {
  // Near the deadline the wait sleeps only until it, in whole ticks, and
  // looks once more: a time-out is never overslept by a full pause.
  const std::int64_t left = deadline != 0 ? deadline - platform::MonotonicNanos() : kNoDeadline;
  if (left < kFullPauseNanos) {
    if (left > 0) host::HostDelay(static_cast<std::int32_t>(std::clamp<std::int64_t>(left * 60 / 1000000000, 1, 6)));
  } else {
    const StreamRecord* record = Record();
    const YieldPhase phase = record != nullptr ? YieldPhaseOf(*record) : YieldPhase{};
    pause_.Pause(phase.yieldFor, phase.yieldUntil);
  }
  return Record();
}

void WaitForLookup(dns::Lookup& lookup) {
  host::IdlePause pause;
  const std::int64_t started = platform::MonotonicNanos();
  while (!lookup.Finished()) {
    const std::int64_t wake = dns::Lookup::WakeBy();
    const std::int64_t now = platform::MonotonicNanos();
    const std::int64_t left = wake != 0 ? wake - now : kNoDeadline;
    // An answer from a near server comes within the pause's first yields;
    // after them, a time-out due before a full pause is slept to, not past.
    if (left <= 0) {
      host::HostYield();
    } else if (left < kFullPauseNanos && now - started >= host::IdlePause::kYieldNanos) {
      host::HostDelay(static_cast<std::int32_t>(std::clamp<std::int64_t>(left * 60 / 1000000000, 1, 6)));
    } else {
      pause.Pause();
    }
  }
}

void GiveHostTurn() { host::HostYield(); }

}  // namespace uvo::net
