/*
 * Works out a stream's next state and counts the holds placed on its record. Transition runs the
 * record's state and an event through Next, which touches no record itself, while RequestState
 * raises the state directly. The two hold classes are scoped counters; Next sees only whether
 * brokenPipeHolds is above zero.
 */
#include "net/stream_state.h"

#include "net/stream_table.h"

namespace uvo::net {
namespace {

// The states in which a stream's own end has come: a handshake outcome
// found after them is stale.
bool Ended(StreamState state) { return state > kConnected; }

// Keeps later ends from being undone: with floor 14, state 8 becomes 14 but 20 stays 20.
StreamState AtLeast(StreamState state, StreamState floor) { return state < floor ? floor : state; }

// The diagram of stream_state.h, one event at a time.
StreamState Next(StreamState state, StreamEvent event, bool brokenPipeHeld) {
  switch (event) {
    case StreamEvent::kConnectStarted: return AtLeast(state, kConnecting);
    case StreamEvent::kConnectFailed: return state == kConnecting ? kNotConnected : state;
    case StreamEvent::kAccepted: return state == kListening ? kTlsAccepting : state;
    case StreamEvent::kHandshakeDone: return Ended(state) ? state : kConnected;
    case StreamEvent::kHandshakeFailed: return AtLeast(state, kAborted);
    // From 12 this gives 14, not 18; reaching 18 takes kPeerEndAfterClose.
    case StreamEvent::kPeerEnd: return AtLeast(state, kClosedByPeer);
    case StreamEvent::kPeerEndAfterClose: return AtLeast(state, kClosed);
    case StreamEvent::kUpgradeClient: return state == kConnected ? kConnecting : state;
    case StreamEvent::kUpgradeServer: return state == kConnected ? kTlsAccepting : state;
    case StreamEvent::kConnectionLost:
    case StreamEvent::kTruncated:
    case StreamEvent::kSessionFailed: return AtLeast(state, kAborted);
    // Without a hold this lowers even 20 to 0.
    case StreamEvent::kBrokenPipe: return brokenPipeHeld ? state : kNotConnected;
  }
  return state;
}

}  // namespace

void Transition(StreamRecord& record, StreamEvent event) {
  record.state = Next(record.state, event, record.brokenPipeHolds > 0);
}

void RequestState(StreamRecord& record, std::int32_t requested) {
  // Tested first because 12 is below 14, so the rising rule alone would leave 14 unchanged.
  if (requested == kClosing && record.state == kClosedByPeer) {
    record.state = kClosed;
  } else if (record.state < requested) {
    record.state = static_cast<StreamState>(requested);
  }
}

// A count rather than a flag lets holds nest: when an inner one ends, 2 drops to 1 and the outer
// still holds. The record must outlive the hold.
BrokenPipeHold::BrokenPipeHold(StreamRecord& record, bool active) : record_(record), active_(active) {
  if (active_) ++record_.brokenPipeHolds;
}

BrokenPipeHold::~BrokenPipeHold() {
  if (active_) --record_.brokenPipeHolds;
}

SendLossHold::SendLossHold(StreamRecord& record, bool active) : record_(record), active_(active) {
  if (active_) ++record_.sendLossHolds;
}

SendLossHold::~SendLossHold() {
  if (active_) --record_.sendLossHolds;
}

}  // namespace uvo::net
