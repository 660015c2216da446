// The commands that open, watch, close and release TCP streams, and the
// network statistics. Each is thin: check the handle, call the engine, the
// primitives or the table, answer with an integer.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "host/commands.h"
#include "host/marshal.h"
#include "net/address.h"
#include "net/socket_engine.h"
#include "net/stream_io.h"
#include "net/stream_send.h"
#include "net/stream_table.h"
#include "net/stream_wait.h"
#include "net/tls_seam.h"
#include "platform/clock.h"
#include "platform/endpoint.h"

namespace uvo::net {
namespace {

// Statistic codes of UVO_NetStatistics and of UVO_StreamStatus with a
// negative handle.
std::int32_t StatisticByCode(std::int64_t code) {
  const NetStatistics& s = Statistics();
  switch (code) {
    case 5: return kTableSlots;
    case 6: return s.connectsStarted;
    case 7: return s.connectsCompleted;
    case 8: return s.connectionsAccepted;
    case 9: return s.gracefulCloses;
    case 10: return s.listenersReleased;
    case 11: return s.wireBytesReceived;
    case 12: return s.wireBytesSent;
    default: return 0;
  }
}

// A stream's two ends, for the address commands: the peer's once a
// connection exists (state above 2; a datagram stream has none), the local
// one of any stream with a socket.
struct StreamEnds {
  std::optional<platform::Endpoint> peer;
  std::optional<platform::Endpoint> local;
};

StreamEnds EndsOf(StreamRecord* record) {
  StreamEnds ends;
  const std::int32_t state = record->Mode() == kModeUdp ? kNotConnected : PollStream(record, kStepOnly);
  platform::Endpoint endpoint;
  if (state > kListening && platform::PeerEndpoint(record->Socket(), endpoint)) ends.peer = endpoint;
  if (record->Socket() != 0 && platform::LocalEndpoint(record->Socket(), endpoint)) ends.local = endpoint;
  return ends;
}

// Whether a wait for `wanted` (positive) is over at `state`: the state came,
// or it can never come. States only rise (the exceptions, stream_state.h,
// lead to 0 or come from a command, never during a wait), and nothing
// follows 0 (no connection: the connect failed or the pipe broke) or 20
// (aborted); no state is above 20.
bool WaitIsOver(std::int32_t state, std::int32_t wanted) {
  return state >= wanted || state == kNotConnected || state == kAborted || wanted > kAborted;
}

// UVO_StreamSelect's look-up: each handle's record and the sockets to
// check. The lists are kept from call to call (a server selects over the
// same streams again and again), so that nothing is allocated once they
// are large enough; every entry is written afresh at each call, so a stream
// closed, released or replaced between two calls is seen as it is now.
// (Commands run one at a time, with the host's turn, and a poll never
// gives the turn away.)
struct SelectLists {
  static constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;
  struct Entry {
    StreamRecord* record;
    std::uint32_t socketIndex;  // into sockets; kNoIndex for none
  };
  std::vector<Entry> entries;
  std::vector<platform::SocketHandle> sockets;
  std::vector<std::uint8_t> readiness;
  std::uint32_t socketCount = 0;
};

SelectLists& LookUpForSelect(const std::vector<std::int32_t>& handles) {
  static SelectLists kept;
  const std::size_t count = handles.size();
  if (kept.entries.size() < count) {
    kept.entries.resize(count);
    kept.sockets.resize(count);
    kept.readiness.resize(count);
  }
  kept.socketCount = 0;
  for (std::size_t i = 0; i < count; ++i) {
    StreamRecord* const record = LookupStream(handles[i]);
    std::uint32_t at = SelectLists::kNoIndex;
    if (record != nullptr && record->Mode() != kModeUdp) {
      const platform::SocketHandle socket = record->Socket();
      if (socket != 0) {
        at = kept.socketCount++;
        kept.sockets[at] = socket;
      }
    }
    kept.entries[i] = {record, at};
  }
  return kept;
}

}  // namespace

}  // namespace uvo::net

namespace uvo::commands {

using namespace uvo::net;

void UVO_StreamConnect(CommandCall& call) {
  call.ReturnLongint(0);
  const std::u16string_view text = TextView(call.Text(1));
  const std::string host = TextToBytes(text, abi::kCharsetSystem);
  // A name that converts to nothing is refused, not taken as "this machine".
  // A full table refuses before the connect reaches the peer.
  if ((!text.empty() && host.empty()) || !HasFreeSlot()) return;
  StreamRecord* record =
      OpenClientStream(host, static_cast<std::uint16_t>(call.Integer(2)), call.Longint(3), call.Longint(4),
                       static_cast<std::uint16_t>(call.Integer(6)), call.Longint(7));
  call.ReturnLongint(HandOut(record));
}

void UVO_StreamListen(CommandCall& call) {
  // A full table refuses before the listen can accept a waiting client (a
  // client accepted by a stream that then finds no slot would be lost).
  if (!HasFreeSlot()) {
    call.ReturnLongint(0);
    return;
  }
  StreamRecord* record =
      OpenListeningStream(call.Integer(3), call.Longint(4), call.Longint(5), call.Longint(7), call.Longint(8));
  call.ReturnLongint(HandOut(record));
}

// UVO_StreamListen on a local address of either family given as text (or a
// host name: its first address); the empty text is "::", every local
// address of both families.
void UVO_StreamListenAt(CommandCall& call) {
  call.ReturnLongint(0);
  const std::string text = TextToBytes(TextView(call.Text(1)), abi::kCharsetUTF8);
  const auto port = static_cast<std::uint16_t>(call.Longint(2) & 0xFFFF);
  platform::Endpoint local = platform::AnyAddress(platform::Family::IPv6, port);
  if ((!text.empty() && !ResolveTextAddress(text, port, local)) || !HasFreeSlot()) return;
  call.ReturnLongint(HandOut(OpenListeningStreamAt(local, call.Longint(3), call.Longint(4), call.Longint(5))));
}

void UVO_StreamClose(CommandCall& call) {
  const std::int32_t handle = call.Longint(1);
  StreamRecord* record = LookupStream(handle);
  // A UDP stream has no sending side to finish: like the other TCP
  // commands, close answers it as it answers an invalid handle.
  if (record == nullptr || record->Mode() == kModeUdp) {
    call.ReturnLongint(-1);
    return;
  }
  if (record->State() == kListening || record->PoolIndex() != 0) {
    // Nothing is ever held or sent on a listening stream.
    call.ReturnLongint(0);
    return;
  }
  call.ReturnLongint(CloseGracefully(record) ? 0 : -1);
}

void UVO_StreamRelease(CommandCall& call) { call.ReturnLongint(ReleaseHandle(call.Longint(1), call.Longint(2))); }

void UVO_StreamStatus(CommandCall& call) {
  const std::int32_t handle = call.Longint(1);
  if (handle < 0) {
    call.ReturnLongint(StatisticByCode(-std::int64_t{handle}));
    return;
  }
  StreamRecord* record = LookupStream(handle);
  if (record == nullptr || record->Mode() == kModeUdp) {
    call.ReturnLongint(-1);
    return;
  }
  const bool tls = record->Mode() == kModeTls;
  switch (call.Longint(2)) {
    case 0: call.ReturnLongint(PollStream(record, kStepOnly)); break;
    case 1: call.ReturnLongint(record->SocketError()); break;
    case 14: call.ReturnLongint(tls ? record->TlsBytesReceived() : record->WireBytesReceived()); break;
    case 17: call.ReturnLongint(tls ? record->TlsBytesSent() : record->WireBytesSent()); break;
    case 23: call.ReturnLongint(record->WireBytesReceived()); break;
    case 24: call.ReturnLongint(record->WireBytesSent()); break;
    case 30: call.ReturnLongint(record->LastReceiveEnd()); break;
    default: call.ReturnLongint(-1); break;
  }
}

void UVO_StreamBytesAvailable(CommandCall& call) {
  const std::int64_t available = BytesAvailable(LookupStream(call.Longint(1)));
  call.ReturnLongint(static_cast<std::int32_t>(std::min<std::int64_t>(available, 2147483647)));
}

void UVO_StreamAddresses(CommandCall& call) {
  call.SetLongint(2, 0);
  call.SetInteger(3, 0);
  call.SetInteger(4, 0);
  call.SetLongint(5, -1);
  call.SetLongint(6, 0);
  StreamRecord* record = LookupStream(call.Longint(1));
  if (record == nullptr) {
    call.ReturnLongint(-1);
    return;
  }
  // An IPv6 address has no integer form: 0, except for an IPv4-mapped one
  // (an IPv4 peer of a dual-stack socket), which gives its IPv4 address.
  const StreamEnds ends = EndsOf(record);
  if (ends.peer) {
    call.SetLongint(2, static_cast<std::int32_t>(platform::NetworkToHost32(platform::IPv4Of(*ends.peer))));
    call.SetInteger(3, static_cast<std::int16_t>(ends.peer->port));
  }
  if (ends.local) {
    call.SetInteger(4, static_cast<std::int16_t>(ends.local->port));
    call.SetLongint(6, static_cast<std::int32_t>(platform::NetworkToHost32(platform::IPv4Of(*ends.local))));
  }
  call.ReturnLongint(0);
}

// The addresses as text, with their ports (which ends exist: EndsOf).
void UVO_StreamTextAddresses(CommandCall& call) {
  SetText(call.Text(2), std::u16string_view{});
  call.SetLongint(3, 0);
  SetText(call.Text(4), std::u16string_view{});
  call.SetLongint(5, 0);
  StreamRecord* record = LookupStream(call.Longint(1));
  if (record == nullptr) {
    call.ReturnLongint(-1);
    return;
  }
  const StreamEnds ends = EndsOf(record);
  if (ends.peer) {
    SetText(call.Text(2), BytesToText(EndpointText(*ends.peer), abi::kCharsetUTF8));
    call.SetLongint(3, ends.peer->port);
  }
  if (ends.local) {
    SetText(call.Text(4), BytesToText(EndpointText(*ends.local), abi::kCharsetUTF8));
    call.SetLongint(5, ends.local->port);
  }
  call.ReturnLongint(0);
}

// A wait for a state (0 = 8) holds the stream busy, so that it cannot be
// released under the wait. A wait for a negative state lasts until the
// stream is gone (or the time-out): it holds nothing, so that another
// process can release the stream, and it ends with -1 once the handle no
// longer names the record it started on. A wait for a positive state also
// ends as soon as the stream can no longer reach it (WaitIsOver), with the
// reason in UVO_StreamStatus item 1 (or UVO_TLSErrorText). Each look is one
// non-blocking step (PollStream); between two looks the wait pauses as
// StreamWait does.
void UVO_StreamWaitState(CommandCall& call) {
  StreamRecord* record = LookupStream(call.Longint(1));
  if (record == nullptr || record->Mode() == kModeUdp) {
    call.ReturnLongint(-1);
    return;
  }
  std::int32_t wanted = call.Longint(2);
  if (wanted == 0) wanted = kConnected;
  StreamWait wait(record, wanted > 0);
  const std::int32_t timeout = call.Longint(3);
  const std::int64_t deadline =
      timeout > 0 ? platform::MonotonicNanos() + std::int64_t{timeout} * 1000000000 : 0;
  std::int32_t state = -1;
  std::int32_t seen = -1;
  for (;;) {
    // Only the unload event (or, for a wait until gone, a release) can take
    // the stream; the wait then ends with -1.
    state = record != nullptr ? PollStream(record, kStepOnly) : -1;
    // A state that moved (a connection accepted, a handshake under way) is
    // progress: the peer's next flight is due within a round trip, so the
    // pauses start short again instead of where a long idle wait left them,
    // and the stream's estimate learns how long the step took.
    if (state != seen) {
      if (seen >= 0) wait.Progress();
      seen = state;
    }
    if (state < 0 || (wanted > 0 && WaitIsOver(state, wanted))) break;
    if (deadline != 0 && platform::MonotonicNanos() >= deadline) break;
    record = wait.Idle(deadline);
    if (deadline != 0 && platform::MonotonicNanos() >= deadline) {
      state = record != nullptr ? PollStream(record, kStepOnly) : -1;
      break;
    }
  }
  call.ReturnLongint(state);
}

void UVO_StreamAt(CommandCall& call) {
  const std::int32_t n = call.Longint(1);
  if (n > kTableSlots || n < 0) {
    call.ReturnLongint(-1);
  } else if (n == 0) {
    call.ReturnLongint(OpenStreamCount());
  } else {
    call.ReturnLongint(NthOpenStream(n));
  }
}

void UVO_NetStatistics(CommandCall& call) { call.ReturnLongint(StatisticByCode(call.Longint(1))); }

void UVO_StreamSelect(CommandCall& call) {
  call.ReturnLongint(-1);
  // Both arguments must be longint arrays (an integer array of handles is
  // refused like any other kind).
  std::vector<std::int32_t> handles;
  abi::ValueRecord* states = call.Array(2);
  const abi::ValueRecord* streams = call.Array(1);
  if (streams == nullptr || streams->kind != abi::kKindLongintArray || !ReadNumberArray(streams, handles) ||
      states == nullptr || states->kind != abi::kKindLongintArray) {
    return;
  }
  std::int32_t readyState = call.Longint(3);
  if (readyState <= 0) readyState = kConnected;
  const ArrayElements out(states, abi::kKindLongintArray);
  // One readiness check for every socket, then each stream's step without
  // the system calls that check already answers.
  SelectLists& lists = LookUpForSelect(handles);
  const bool known = platform::CheckReadiness(lists.sockets.data(), lists.socketCount, lists.readiness.data());
  const std::size_t count = handles.size();
  std::int32_t ready = -1;
  const std::size_t written = std::min(count, out.Count());
  for (std::size_t i = 0; i < count; ++i) {
    // A poll never gives the host a turn: the records looked up above are
    // still those of the handles.
    StreamRecord* const record = lists.entries[i].record;
    if (record == nullptr) continue;
    std::int32_t state = -1;
    if (record->Mode() != kModeUdp) {
      const std::uint32_t at = lists.entries[i].socketIndex;
      state = known && at != SelectLists::kNoIndex ? PollStreamKnowingReadiness(record, kStepOnly, lists.readiness[at])
                                                   : PollStream(record, kStepOnly);
    }
    if (i < written) out.SetLongint(i + 1, state);
    if (ready < 0 && state >= 0 && state >= readyState) ready = static_cast<std::int32_t>(i + 1);
  }
  call.ReturnLongint(ready);
}

void UVO_StreamSendTimeout(CommandCall& call) {
  StreamRecord* record = LookupStream(call.Longint(1));
  if (record == nullptr) {
    call.ReturnLongint(0);
    return;
  }
  if (call.Longint(2) >= 0) record->SetSendTimeout(call.Longint(2));
  call.ReturnLongint(record->SendTimeout());
}

}  // namespace uvo::commands
