#include "transfer/receive_loop.h"

#include <optional>

#include "net/socket_engine.h"
#include "net/stream_io.h"
#include "platform/clock.h"

namespace uvo::transfer {
namespace {

using net::StreamRecord;
using Rule = ReceiveRule;

// The rows of the table in receive_loop.h.
constexpr ReceiveRule kReceiveRules[] = {
    {ReceiveCommand::kText, Rule::Unit::kTicks, Rule::Zero::kOneLook, Rule::PeerEnd::kNothingMoreComes, true, false,
     false},
    {ReceiveCommand::kBLOB, Rule::Unit::kTicks, Rule::Zero::kUntilEmptyLook, Rule::PeerEnd::kLeftConnected, true, true,
     true},
    {ReceiveCommand::kFile, Rule::Unit::kSeconds, Rule::Zero::kNoDeadline, Rule::PeerEnd::kLeftConnected, false, true,
     true},
};

// The one conversion of each time-out unit. Ticks are 1/60 second:
// floor(ticks * 50 / 3) milliseconds.
std::int64_t NanosOf(Rule::Unit unit, std::int32_t timeout) {
  if (unit == Rule::Unit::kSeconds) return std::int64_t{timeout} * 1'000'000'000;
  return std::int64_t{timeout} * 50 / 3 * 1'000'000;
}

bool HasPendingInput(StreamRecord* record) { return net::PendingInputSize(record) > 0; }

// Whether the stream has ended for its row (the table in receive_loop.h).
// Bytes put back by a look still count, so the last character of a closed
// stream is delivered, not dropped. The file and BLOB commands ask only
// after a look that brought nothing: the stream's end (or a reset) shows in
// the next look all the same, which then brings nothing, and the probe (two
// system calls) is not paid for every chunk of a stream that is busy
// sending.
bool PeerEnded(StreamRecord* record, Rule::PeerEnd peerEnd) {
  const std::int32_t state = net::PollStream(record, net::kStepOnly);
  if (peerEnd == Rule::PeerEnd::kLeftConnected) {
    if (state == net::kConnecting || state == net::kTlsAccepting) return false;
    return state != net::kConnected && !HasPendingInput(record);
  }
  const bool over = state == net::kNotConnected || state == net::kClosedByPeer || state == net::kClosed ||
                    state == net::kAborted;
  return over && !HasPendingInput(record);
}

// The ends the loop itself checks after a look, in their order: the
// stream gone, a datagram's one pass, the peer's end, the deadline, an
// empty look where that ends the receive. None: the loop goes on.
std::optional<LoopEnd> EndAfterLook(StreamRecord* record, const Rule& rule, const ReceiveTimeout& timeout,
                                    std::int32_t received) {
  if (record == nullptr) return LoopEnd::kGone;
  if (rule.datagramEnds && record->Mode() == net::kModeUdp) return LoopEnd::kDatagram;
  if (received < 1 && PeerEnded(record, rule.peerEnd)) return LoopEnd::kPeerEnd;
  if (timeout.deadline.Passed()) return LoopEnd::kDeadline;
  if (timeout.emptyLookEnds && received == 0) return LoopEnd::kEmptyLook;
  return std::nullopt;
}

}  // namespace

Deadline Deadline::AfterNanos(std::int64_t nanos) {
  Deadline d;
  d.at_ = platform::MonotonicNanos() + nanos;
  d.set_ = true;
  return d;
}

bool Deadline::Passed() const { return set_ && platform::MonotonicNanos() > at_; }

const ReceiveRule& RuleOf(ReceiveCommand command) {
  for (const ReceiveRule& rule : kReceiveRules) {
    if (rule.command == command) return rule;
  }
  return kReceiveRules[0];
}

ReceiveTimeout TimeoutOf(const ReceiveRule& rule, std::int32_t timeout) {
  if (timeout < 0) return {};
  if (timeout > 0) return {Deadline::AfterNanos(NanosOf(rule.unit, timeout)), false};
  switch (rule.zero) {
    case Rule::Zero::kOneLook:
      return {Deadline::AfterNanos(0), true};
    case Rule::Zero::kUntilEmptyLook:
      return {Deadline::None(), true};
    case Rule::Zero::kNoDeadline:
      break;
  }
  return {};
}

LoopEnd RunReceive(net::StreamWait& wait, const ReceiveRule& rule, const ReceiveTimeout& timeout, ReceiveSink& sink) {
  StreamRecord* record = wait.Record();
  for (;;) {
    if (rule.turnFirst && (record = wait.Turn()) == nullptr) return LoopEnd::kGone;
    const std::int32_t received = sink.Look(record);
    // What came after a pause teaches the stream's estimate how long its
    // waits last (StreamWait).
    if (received > 0) wait.Progress();
    if (received < 0 && rule.failedLookEnds) return LoopEnd::kFailedLook;
    if (received >= 0 && sink.Ends(record, received)) return LoopEnd::kSink;
    // An empty look pauses (an idle wait must not spin a core): at once
    // where the row turns first, else after the end checks found none.
    if (rule.turnFirst && received < 1) record = wait.Idle(timeout.deadline.At());
    if (const std::optional<LoopEnd> end = EndAfterLook(record, rule, timeout, received)) return *end;
    if (rule.turnFirst) continue;
    // A look that brought bytes gives the host a turn; an empty one pauses.
    record = received > 0 ? wait.Turn() : wait.Idle(timeout.deadline.At());
    if (record == nullptr) return LoopEnd::kGone;
  }
}

}  // namespace uvo::transfer
