// The stream state's one writer (net/stream_state.h): states only rise,
// except the three named exceptions, and what a step saw inside a
// handshake outlives the handshake's own outcome.
#include <gtest/gtest.h>

#include <initializer_list>

#include "net/stream_state.h"
#include "net/stream_table.h"

namespace uvo::net {
namespace {

// Drives stream records through requests and events and checks the state each one ends in. After
// puts a fresh record in a starting state and applies one event. The first test sweeps every
// pairing of the two lists below, and the later ones pin exact outcomes. The last two tests keep
// one record through several steps, so the order of their lines matters. The rising rule compares
// the numeric values of the states.
constexpr StreamState kStates[] = {kNotConnected, kListening,    kTlsAccepting, kConnecting, kConnected,
                                   kClosing,      kClosedByPeer, kClosed,       kAborted};

// The sweep knows only the events listed here, so a new event has to be added or its effect on the
// states goes unchecked.
constexpr StreamEvent kEvents[] = {
    StreamEvent::kConnectStarted,        StreamEvent::kConnectFailed, StreamEvent::kAccepted,
    StreamEvent::kHandshakeDone,  StreamEvent::kHandshakeFailed, StreamEvent::kPeerEnd,
    StreamEvent::kPeerEndAfterClose, StreamEvent::kUpgradeClient, StreamEvent::kUpgradeServer,
    StreamEvent::kConnectionLost, StreamEvent::kTruncated,     StreamEvent::kSessionFailed,
    StreamEvent::kBrokenPipe,
};

// The state `event` leads to from `from`.
StreamState After(StreamState from, StreamEvent event) {
  // A new record is needed for each call because RequestState can't lower a state: a reused record
  // could start above from. The check after the request confirms that the start was reached before
  // the event is applied.
  StreamRecord record;
  RequestState(record, from);
  EXPECT_EQ(record.State(), from);
  Transition(record, event);
  return record.State();
}

TEST(StreamStateTest, StatesOnlyRiseExceptTheNamedExceptions) {
  for (const StreamState from : kStates) {
    for (const StreamEvent event : kEvents) {
      const StreamState to = After(from, event);
      // Exceptions are tied to their starting state. A failed connect may lower kConnecting but
      // not kConnected, and an upgrade may lower kConnected alone. Only the broken pipe may lower
      // from anywhere.
      const bool lowers = event == StreamEvent::kBrokenPipe || (event == StreamEvent::kConnectFailed && from == kConnecting) ||
                          ((event == StreamEvent::kUpgradeClient || event == StreamEvent::kUpgradeServer) && from == kConnected);
      if (!lowers) {
        // Equal counts as well, since an event that does not apply leaves the state where it was.
        EXPECT_GE(to, from) << "state " << from << ", event " << static_cast<int>(event);
      }
    }
  }
  // The exceptions, as the reference states them.
  for (const StreamState from : kStates) EXPECT_EQ(After(from, StreamEvent::kBrokenPipe), kNotConnected) << from;
  // The sweep skips the lowering pairs, so their exact results are checked here, next to the
  // nearest cases that must not lower.
  EXPECT_EQ(After(kConnecting, StreamEvent::kConnectFailed), kNotConnected);
  EXPECT_EQ(After(kConnected, StreamEvent::kConnectFailed), kConnected) << "only a connect fails";
  EXPECT_EQ(After(kConnected, StreamEvent::kUpgradeClient), kConnecting);
  EXPECT_EQ(After(kConnected, StreamEvent::kUpgradeServer), kTlsAccepting);
  EXPECT_EQ(After(kClosedByPeer, StreamEvent::kUpgradeClient), kClosedByPeer) << "only a connected stream upgrades";
}

TEST(StreamStateTest, TheDiagramsSteps) {
  const struct {
    StreamState from;
    StreamEvent event;
    StreamState to;
  } steps[] = {
      {kNotConnected, StreamEvent::kConnectStarted, kConnecting},
      {kListening, StreamEvent::kAccepted, kTlsAccepting},
      {kTlsAccepting, StreamEvent::kHandshakeDone, kConnected},
      {kConnecting, StreamEvent::kHandshakeDone, kConnected},
      {kTlsAccepting, StreamEvent::kHandshakeFailed, kAborted},
      {kConnecting, StreamEvent::kHandshakeFailed, kAborted},
      {kClosedByPeer, StreamEvent::kHandshakeFailed, kAborted},  // the end came inside the step
      {kNotConnected, StreamEvent::kHandshakeFailed, kAborted},  // a broken pipe inside the step
      {kConnected, StreamEvent::kPeerEnd, kClosedByPeer},
      {kClosing, StreamEvent::kPeerEnd, kClosedByPeer},  // a receive; the probe gives 18
      {kClosing, StreamEvent::kPeerEndAfterClose, kClosed},
      {kClosedByPeer, StreamEvent::kPeerEndAfterClose, kClosed},
      {kConnected, StreamEvent::kConnectionLost, kAborted},
      {kConnected, StreamEvent::kTruncated, kAborted},
      {kAborted, StreamEvent::kPeerEndAfterClose, kAborted},
  };
  // Each row starts from its own record, so rows can be added or reordered without affecting one
  // another.
  for (const auto& s : steps) {
    EXPECT_EQ(After(s.from, s.event), s.to) << "state " << s.from << ", event " << static_cast<int>(s.event);
  }
}

// A receive inside a handshake step that saw the end (14) or a reset (20)
// is what the stream shows, though the handshake finished after it.
TEST(StreamStateTest, AFinishedHandshakeNeverUndoesAnEndSeenInsideIt) {
  for (const StreamState end : {kClosedByPeer, kClosed, kAborted}) {
    EXPECT_EQ(After(end, StreamEvent::kHandshakeDone), end) << end;
  }
}

TEST(StreamStateTest, ABrokenPipeUnderAHoldChangesNoState) {
  StreamRecord record;
  RequestState(record, kConnected);
  {
    // The hold lasts until the closing brace, so it needs a name: an unnamed temporary would end
    // with its own statement, before the events below.
    const BrokenPipeHold hold(record, true);
    Transition(record, StreamEvent::kBrokenPipe);
    EXPECT_EQ(record.State(), kConnected);
    Transition(record, StreamEvent::kConnectionLost);
    EXPECT_EQ(record.State(), kAborted) << "a hold keeps out the broken pipe alone";
  }
  {
    // The record is still kAborted from the block above. With false the hold does nothing, and the
    // broken pipe takes the state down to kNotConnected.
    const BrokenPipeHold inactive(record, false);
    Transition(record, StreamEvent::kBrokenPipe);
    EXPECT_EQ(record.State(), kNotConnected);
  }
}

TEST(StreamStateTest, RequestsRaiseAndACloseOnAPeerCloseGivesClosed) {
  StreamRecord record;
  RequestState(record, kConnected);
  RequestState(record, kListening);
  EXPECT_EQ(record.State(), kConnected) << "a lower request changes nothing";
  Transition(record, StreamEvent::kPeerEnd);
  RequestState(record, kClosing);
  // The peer's end had already raised the state to kClosedByPeer, which ranks above kClosing.
  // Raising alone would leave it there, so kClosed shows that a close request on a peer's close is
  // a case of its own.
  EXPECT_EQ(record.State(), kClosed);
}

}  // namespace
}  // namespace uvo::net
