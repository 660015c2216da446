// The stream state: what a stream's life has come to, as the host sees it
// (UVO_StreamStatus item 0, UVO_StreamWaitState, UVO_StreamSelect), and the
// one unit that changes it. Everything below this unit (the wire, the
// transports, the TLS layer) and the socket engine's steps report what they
// saw as a StreamEvent; Transition alone decides what the state becomes.
//
// The diagram (numbers are the states the host sees):
//
//   new (0) ──listen──> 2 LISTENING ──accepted──> 4 HANDSHAKE (server side)
//     │                                            │ done ───────────────┐
//     │                                            │ failed, or the probe │
//     │                                            │ saw the end or a     │
//     │                                            │ failure ──> 20       │
//     │                                            v                      v
//     └──connect──> 6 CONNECTING ──socket connected, handshake done──> 8 CONNECTED
//                     │ refused, unreachable ──> 0                        │
//                     │ exception, handshake failed ──> 20                │ close
//                                                                         v
//   8 ──peer's end (receive, probe or close alert)──> 14      12 CLOSING
//   12 ──probe saw the end, close alert──> 18 CLOSED           │
//   14 ──close──> 18                                            │ failure ──> 20
//   any below 20 ──connection lost (reset, abort, network down,
//                  TLS cut short without its close alert, a fatal TLS
//                  error, a handshake failed for good)──> 20 ABORTED
//
// States only rise, with three exceptions, each an event of its own:
// - kConnectFailed: a connect the system refused (6 -> 0);
// - kBrokenPipe: a send that found the connection broken (any -> 0);
// - kUpgradeClient, kUpgradeServer: UVO_StreamStartTLS puts TLS on a
//   connected stream, which goes back to its handshake (8 -> 6 or 4).
// A plain stream passes 4 or 6 too: its transport's handshake is done at
// once, in the same step (no caller sees it there).
#pragma once

#include <cstdint>

namespace uvo::net {

class StreamRecord;

enum StreamState : std::int32_t {
  kNotConnected = 0,
  kListening = 2,
  kTlsAccepting = 4,
  kConnecting = 6,
  kConnected = 8,
  kClosing = 12,
  kClosedByPeer = 14,
  kClosed = 18,
  kAborted = 20,
};

// What a layer saw, for Transition to turn into a state.
enum class StreamEvent : std::uint8_t {
  // The socket engine's steps.
  kConnectStarted,  // a connect was started: 0 -> 6
  kConnectFailed,   // the system refused it (pending error): 6 -> 0
  kAccepted,        // a listening stream took a connection: 2 -> 4
  kHandshakeDone,    // the transport's handshake step finished: 4, 6 -> 8
  kHandshakeFailed,  // for good, on either side: -> 20
  kPeerEnd,          // the peer's end (receive of 0, probe, close alert): up to 14
  kPeerEndAfterClose,  // the same once this side closed (12): up to 18
  kUpgradeClient,    // StartTLS as client: 8 -> 6
  kUpgradeServer,    // StartTLS as server: 8 -> 4
  // What the wire and TLS see.
  kConnectionLost,  // reset, abort, network down, probe failure: up to 20
  kTruncated,       // TLS: the connection ended without the close alert: up to 20
  kSessionFailed,   // TLS: a fatal error on an established session: up to 20
  kBrokenPipe,      // a send found the connection broken: -> 0
};

// The state `event` leads to from the record's state, made the record's.
// A finished handshake never undoes an end that a receive or send inside
// the same step saw (14, 18, 20): those stay. A broken pipe met inside a
// step that then fails is replaced by the failure (20) in the same step,
// so that no caller sees the 0.
void Transition(StreamRecord& record, StreamEvent event);

// A caller's request for a state (PollStream's second argument): the state
// rises to it, and a close request (12) on a stream the peer closed (14)
// gives 18. A request for a lower state changes nothing.
void RequestState(StreamRecord& record, std::int32_t requested);

// While one lives, a broken pipe the stream's wire meets changes no state:
// the TLS close alert, and the alert OpenSSL sends about a connection that
// already failed, go to a connection that may be gone, which is no news
// about the stream. `active` false: no hold.
class BrokenPipeHold {
 public:
  BrokenPipeHold(StreamRecord& record, bool active);
  ~BrokenPipeHold();
  BrokenPipeHold(const BrokenPipeHold&) = delete;
  BrokenPipeHold& operator=(const BrokenPipeHold&) = delete;

 private:
  StreamRecord& record_;
  bool active_;
};

// While one lives, a send that finds the connection gone (a broken pipe, a
// reset, an abort) changes neither the state nor the stream's reason, and
// the caller is told of the failure alone. A TLS 1.3 server's session
// tickets follow the handshake and go to a client that may already have
// left with what it needed: OpenSSL takes them as sent, so that what the
// client sent before it went is still read, and the reads then find how
// it ended (its close alert: 14; an end without it or a reset: 20).
// `active` false: no hold.
class SendLossHold {
 public:
  SendLossHold(StreamRecord& record, bool active);
  ~SendLossHold();
  SendLossHold(const SendLossHold&) = delete;
  SendLossHold& operator=(const SendLossHold&) = delete;

 private:
  StreamRecord& record_;
  bool active_;
};

}  // namespace uvo::net
