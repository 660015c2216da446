#include "net/socket_engine.h"

#include <algorithm>
#include <ctime>


#include "host/host_bridge.h"
#include "net/address.h"
#include "net/dns.h"
#include "net/resolver.h"
#include "net/stream_io.h"
#include "net/stream_state.h"
#include "net/tls_seam.h"
#include "platform/clock.h"

namespace uvo::net {
namespace {

using platform::ProbeResult;

// Makes a new record a TLS stream holding `session`; without a session the
// record is discarded (false): TLS was asked for and cannot be given.
bool MakeTlsStream(StreamRecord* record, TlsSessionPtr session) {
  if (!record->PutTlsOnTop(std::move(session))) {
    ReleaseStream(record, kReleaseAbort);
    return false;
  }
  return true;
}

// Closes the idle sockets of the pool whose linger time has passed; the
// clients queued on them are reset. The next check is due when the first of
// the sockets still lingering runs out.
void SweepExpiredListeners(std::int64_t now) {
  std::int64_t& nextCheck = NextPoolCheck();
  nextCheck = 0;
  for (ListenerEntry& entry : ListenerPool()) {
    if (entry.references != 0 || entry.lingerUntil == 0) continue;
    if (entry.lingerUntil <= now) {
      CloseListenerEntry(entry);
    } else if (nextCheck == 0 || entry.lingerUntil < nextCheck) {
      nextCheck = entry.lingerUntil;
    }
  }
}

// The sweep a poll makes, once a check is due.
void SweepListenerPool() {
  // Most polls find no check due: the clock is read only when one is set.
  const std::int64_t nextCheck = NextPoolCheck();
  if (nextCheck == 0) return;
  const std::int64_t now = CalendarSeconds();
  if (now < nextCheck) return;
  SweepExpiredListeners(now);
}

// Readiness not known: every check is made.
constexpr std::uint8_t kReadinessUnknown = 0xFF;
constexpr std::uint8_t kProbeWorthy = platform::kReadyRead | platform::kReadyError | platform::kReadyHangUp;

// The probe, unless the readiness shows there is nothing it could report.
// A failed probe leaves its reason on the stream.
ProbeResult ProbeIfReady(StreamRecord* record, std::uint8_t ready) {
  if ((ready & kProbeWorthy) == 0) return ProbeResult::Nothing;
  const ProbeResult probe = platform::Probe(record->Socket());
  if (probe == ProbeResult::Failed) record->NoteSocketError(platform::LastSocketError());
  return probe;
}

// The pace of a port's connections, for the waits of its other streams.
void NoteAccept(std::int16_t poolIndex) {
  ListenerEntry* entry = ListenerEntryAt(poolIndex);
  if (entry == nullptr) return;
  const std::int64_t now = platform::MonotonicNanos();
  entry->acceptGap = entry->lastAccept != 0 ? now - entry->lastAccept : 0;
  entry->lastAccept = now;
}

// One step of the stream's handshake: its top transport's (TLS's; a
// socket's is done at once), reported as the state's event; what a step
// that is not done yet waits for is what the stream's wait watches for.
void StepHandshake(StreamRecord* record) {
  const StepResult step = record->Top().Handshake();
  record->NoteHandshakeStep(step);
  switch (step) {
    case StepResult::kDone: Transition(*record, StreamEvent::kHandshakeDone); break;
    case StepResult::kWantRead:
    case StepResult::kWantWrite: break;
    case StepResult::kFailed: Transition(*record, StreamEvent::kHandshakeFailed); break;
  }
}

// The socket under a handshake failed (`error`, UVO's number) or ended (0)
// before it could finish: the transport keeps the reason, and the stream is
// aborted.
void LoseHandshake(StreamRecord* record, int error) {
  record->Top().HandshakeLost(error);
  Transition(*record, StreamEvent::kConnectionLost);
}

void StepListening(StreamRecord* record, std::uint8_t ready) {
  // A TLS listening stream without its certificate never accepts.
  if (!record->Top().ReadyToServe()) return;
  if ((ready & kProbeWorthy) == 0) return;  // no connection waiting
  const SocketHandle accepted = platform::Accept(record->Socket());
  if (accepted == 0) return;
  NoteAccept(record->PoolIndex());
  DetachFromListener(record, kReleaseNormal);
  // An accepted connection sends small writes at once (TCP_NODELAY), as
  // servers that keep connections do (nginx's tcp_nodelay, asyncio): a
  // reply written as a header and then a body would otherwise wait for the
  // client's delayed acknowledgement of the header (40 ms) on a kept
  // connection. Writes UVO holds (buffering) still leave together.
  platform::SetNoDelay(accepted);
  record->AdoptSocket(platform::Socket(accepted));
  record->RestartCounts();
  record->RestartTlsCounts();
  AddWrapping(Statistics().connectionsAccepted, 1);
  Transition(*record, StreamEvent::kAccepted);
  StepHandshake(record);
}

// A reset or network failure ends the handshake at once (20, the reset as
// the reason). A peer that closed its side may have sent its last flight
// first, and behind it its request and close alert (a TLS 1.3 client is
// done once it has the server's flight): the handshake reads what waits,
// and only one that still wants more, which can never come, ends in 20.
// The closed peer is then seen in state 8, as on any stream.
void StepTlsAccepting(StreamRecord* record, std::uint8_t ready) {
  const ProbeResult probe = ProbeIfReady(record, ready);
  if (probe == ProbeResult::Failed) {
    LoseHandshake(record, platform::LastSocketError());
    return;
  }
  StepHandshake(record);
  if (probe == ProbeResult::Closed && record->State() == kTlsAccepting) LoseHandshake(record, 0);
}

// The race of a connect by name, one look: the stream shows the latest
// attempt's socket while they run, and takes the winner's (or, when all
// failed, the last one's) when it ends. False while still racing.
bool RaceFinished(StreamRecord* record) {
  ConnectAttempts* attempts = record->Attempts();
  if (attempts == nullptr) return true;
  const ConnectAttempts::Outcome outcome = attempts->Step(platform::MonotonicNanos());
  if (outcome == ConnectAttempts::Outcome::Pending) return false;
  record->AdoptSocket(platform::Socket(attempts->TakeFinal()));
  if (outcome == ConnectAttempts::Outcome::Failed) {
    Transition(*record, StreamEvent::kConnectFailed);
    record->NoteSocketError(attempts->LastError());
  }
  record->EndAttempts();
  return outcome == ConnectAttempts::Outcome::Connected;
}

// The look-up of a connect by name, one look: once answered, the race of
// its addresses starts (and takes its first step in the same poll). A name
// that did not resolve ends the stream in 0 with the resolver's reason.
// False while the name is still being looked up, or when the stream ended.
bool NameResolved(StreamRecord* record) {
  if (record->Resolving() == nullptr) return true;
  PendingConnect& pending = *record->Resolving();
  if (!pending.lookup.Finished()) return false;
  std::vector<platform::Endpoint> candidates;
  int status = pending.lookup.Status();
  if (status == dns::kOk) {
    if (pending.ownAddress) LocalAddressCache() = platform::IPv4Of(pending.lookup.Addresses().front());
    if (!CandidatesFromAnswer(pending.lookup.Addresses(), pending.ipv4Only, candidates)) status = dns::kNoData;
  }
  if (status != dns::kOk) {
    record->EndResolving();
    Transition(*record, StreamEvent::kConnectFailed);
    record->NoteSocketError(dns::kNameErrorBase + status);
    return false;
  }
  record->StartAttempts(
      std::make_unique<ConnectAttempts>(std::move(candidates), pending.port, pending.bufferSize, pending.local));
  record->EndResolving();
  return true;
}

// `startHandshake` false: a transport with a handshake of its own (TLS)
// leaves its first step to the next poll (a connect that completed inside
// UVO_StreamConnect, so that settings made right after the connect, such as
// UVO_TLSSetCiphers, reach the hello).
void StepConnecting(StreamRecord* record, std::uint8_t ready, bool startHandshake = true) {
  if (!NameResolved(record)) return;
  if (record->Attempts() != nullptr) {
    // The readiness known was the latest attempt's only.
    if (!RaceFinished(record)) return;
    ready = kReadinessUnknown;
  }
  if (record->SocketConnected()) {
    StepHandshake(record);
    return;
  }
  const bool writable = ready == kReadinessUnknown
                            ? platform::IsWritable(record->Socket())
                            : (ready & (platform::kReadyWrite | platform::kReadyError)) != 0;
  if (!writable) {
    const bool exception = ready == kReadinessUnknown ? platform::HasException(record->Socket())
                                                      : (ready & platform::kReadyUrgent) != 0;
    if (exception) {
      Transition(*record, StreamEvent::kConnectionLost);
      int error = 0;
      if (platform::PendingError(record->Socket(), error)) record->NoteSocketError(error);
    }
    return;
  }
  // Linux reports a failed non-blocking connect (refused, unreachable) as a
  // writable socket with a pending error: that gives state 0.
  int error = 0;
  if (!platform::PendingError(record->Socket(), error) || error != 0) {
    Transition(*record, StreamEvent::kConnectFailed);
    record->NoteSocketError(error != 0 ? error : SocketErrorNumber());
    return;
  }
  record->NoteSocketConnected();
  AddWrapping(Statistics().connectsCompleted, 1);
  if (LocalAddressCache() == 0) {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    if (platform::LocalAddress(record->Socket(), address, port)) LocalAddressCache() = address;
  }
  if (startHandshake || !record->Top().Handshakes()) StepHandshake(record);
}

void StepConnected(StreamRecord* record, std::uint8_t ready) {
  // The socket of a TLS stream may hold records TLS has not read yet (the
  // peer's close alert before its end of the connection): TLS takes them in
  // first, so that the probe can see the end behind them. A close alert is
  // the peer's close (14 once nothing is left to deliver).
  if ((ready & kProbeWorthy) != 0) record->Top().TakeIn();
  // (Raised, never set: TLS may have found the end to be an abort, 20.)
  if (record->Top().PeerClosed()) {
    if (BytesAvailable(record) == 0) Transition(*record, StreamEvent::kPeerEnd);
    return;
  }
  switch (ProbeIfReady(record, ready)) {
    case ProbeResult::Failed: Transition(*record, StreamEvent::kConnectionLost); break;
    case ProbeResult::Closed:
      // Bytes still waiting to be read keep the stream in 8 until they are.
      if (BytesAvailable(record) == 0) Transition(*record, StreamEvent::kPeerEnd);
      break;
    case ProbeResult::Nothing: break;
  }
}

void StepClosing(StreamRecord* record, std::uint8_t ready) {
  // As in 8: the peer's close alert (or data) ahead of its end of the
  // connection is taken in by TLS first, or the probe never sees the end.
  if ((ready & kProbeWorthy) != 0) record->Top().TakeIn();
  if (record->Top().PeerClosed()) {
    Transition(*record, StreamEvent::kPeerEndAfterClose);
    return;
  }
  switch (ProbeIfReady(record, ready)) {
    case ProbeResult::Failed: Transition(*record, StreamEvent::kConnectionLost); break;
    case ProbeResult::Closed: Transition(*record, StreamEvent::kPeerEndAfterClose); break;
    case ProbeResult::Nothing: break;
  }
}

}  // namespace

std::int64_t CalendarSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

int SocketErrorNumber() { return platform::LastSocketError(); }

bool WantsTls(std::uint16_t port, std::int32_t flags) {
  return port == 443 || port == 993 || port == 995 || (flags & kTlsFlagBits) != 0;
}

StreamRecord* CreateStreamSocket(std::int32_t bufferSize, platform::Family family) {
  StreamRecord* record = NewStreamRecord();
  if (record == nullptr) return nullptr;
  record->AdoptSocket(platform::Socket(OpenStreamSocket(family, bufferSize)));
  if (record->Socket() == 0) {
    ReleaseStream(record, kReleaseAbort);
    return nullptr;
  }
  // The pending input is given a handle when bytes are first put back
  // (PushBackInput), as the held output is when bytes are first held: an
  // empty handle and none mean the same to every primitive, and an idle
  // stream then holds no host object.
  return record;
}

StreamRecord* OpenClientStream(std::string_view hostName, std::uint16_t port, std::int32_t bufferSize,
                               std::int32_t flags, std::uint16_t localPort, std::int32_t localAddress) {
  std::vector<platform::Endpoint> candidates;
  std::string lookUp;
  const bool ipv4Only = localAddress != 0;
  if (!ConnectCandidates(hostName, ipv4Only, candidates, lookUp) && lookUp.empty()) return nullptr;
  StreamRecord* record = NewStreamRecord();
  if (record == nullptr) return nullptr;
  if (WantsTls(port, flags)) {
    TlsLayer* tls = RegisteredTlsLayer();
    if (!MakeTlsStream(record, tls != nullptr ? tls->PrepareClient(flags, hostName) : nullptr)) {
      return nullptr;
    }
  }
  AddWrapping(Statistics().connectsStarted, 1);
  // A local port alone binds each attempt on its own family's wildcard.
  platform::Endpoint local = platform::AnyAddress(platform::Family::None, localPort);
  if (localAddress != 0) local = platform::IPv4Endpoint(platform::HostToNetwork32(static_cast<std::uint32_t>(localAddress)), localPort);
  Transition(*record, StreamEvent::kConnectStarted);
  if (!lookUp.empty()) {
    // A name: the stream waits in 6 while it resolves, and its polls step
    // the look-up, then the race (StepConnecting). Names of the hosts file
    // are answered at once and start the race here already.
    auto pending = std::make_unique<PendingConnect>();
    pending->port = port;
    pending->bufferSize = bufferSize;
    pending->local = local;
    pending->ipv4Only = ipv4Only;
    pending->ownAddress = hostName.empty();
    pending->lookup.StartAddresses(lookUp, hostName.empty() ? platform::Family::IPv4 : platform::Family::None);
    record->StartResolving(std::move(pending));
  } else {
    record->StartAttempts(std::make_unique<ConnectAttempts>(std::move(candidates), port, bufferSize, local));
  }
  // A connect that completed at once goes through the same completion step
  // as one still running (connects-completed counter, local address cache).
  // A TLS stream stays in 6 and sends its hello at the next poll, after the
  // caller could still set its cipher list.
  StepConnecting(record, kReadinessUnknown, false);
  // Every attempt failed at once (a refused bind included): no stream. A
  // name that did not resolve leaves its stream in 0, with the reason.
  if (record->State() == kNotConnected && record->SocketError() < dns::kNameErrorBase) {
    ReleaseStream(record, kReleaseAbort);
    return nullptr;
  }
  return record;
}

StreamRecord* OpenListeningStream(std::int16_t port, std::int32_t bufferSize, std::int32_t flags,
                                  std::int32_t localAddress, std::int32_t certificateId) {
  const auto wirePort = static_cast<std::uint16_t>(port);
  const platform::Endpoint local =
      (flags & kDualStackFlag) != 0 && localAddress == 0
          ? platform::AnyAddress(platform::Family::IPv6, wirePort)
          : platform::IPv4Endpoint(platform::HostToNetwork32(static_cast<std::uint32_t>(localAddress)), wirePort);
  return OpenListeningStreamAt(local, bufferSize, flags, certificateId);
}

StreamRecord* OpenListeningStreamAt(const platform::Endpoint& local, std::int32_t bufferSize, std::int32_t flags,
                                    std::int32_t certificateId) {
  StreamRecord* record = CreateStreamSocket(bufferSize, local.family);
  if (record == nullptr) return nullptr;
  const std::uint16_t wirePort = local.port;
  const auto port = static_cast<std::int16_t>(wirePort);
  if (WantsTls(wirePort, flags)) {
    TlsLayer* tls = RegisteredTlsLayer();
    if (!MakeTlsStream(record, tls != nullptr ? tls->PrepareServer(flags, certificateId) : nullptr)) {
      return nullptr;
    }
  }
  record->LeaveListener();
  auto& pool = ListenerPool();
  // Sockets past their linger time go first, whether a check is due or
  // not: an expired socket never hands a listen the clients it took since,
  // and its entry is free for a new port.
  SweepExpiredListeners(CalendarSeconds());
  int index = -1;
  // Port 0 asks for a new port: it never joins an entry. Entries are matched
  // by the port they are bound to, so a listen on the port a port-0 listen
  // was given shares its socket.
  for (int i = 0; port != 0 && i < kListenerPoolSize; ++i) {
    if (pool[i].socket && pool[i].port == port && pool[i].address.SameAddress(local)) {
      index = i;
      break;
    }
  }
  if (index >= 0) {
    ListenerEntry& entry = pool[index];
    record->CloseSocket();
    if (++entry.references > 1) entry.shared = 1;
    entry.lingerUntil = 0;
  } else {
    for (int i = 0; i < kListenerPoolSize; ++i) {
      if (!pool[i].socket) {
        index = i;
        break;
      }
    }
    // Every entry serves another port: no stream may listen without an entry.
    if (index < 0 || !platform::BindEndpoint(record->Socket(), local) ||
        !platform::Listen(record->Socket(), kListenBacklog)) {
      ReleaseStream(record, kReleaseAbort);
      return nullptr;
    }
    platform::Endpoint bound = local;
    if (port == 0) platform::LocalEndpoint(record->Socket(), bound);
    ListenerEntry& entry = pool[index];
    entry = ListenerEntry{};
    entry.socket = record->TakeSocket();
    entry.port = static_cast<std::int16_t>(bound.port);
    entry.address = local;
    entry.references = 1;
  }
  record->JoinListener(static_cast<std::int16_t>(index + 1), ++pool[index].joins);
  PollStream(record, kListening);
  return record;
}

bool AttachTls(StreamRecord* record, TlsSessionPtr session, bool server) {
  if (!record->PutTlsOnTop(std::move(session))) return false;
  record->RestartTlsCounts();
  // Back to the handshake (a client's hello goes at the next poll).
  record->NoteSocketConnected();
  Transition(*record, server ? StreamEvent::kUpgradeServer : StreamEvent::kUpgradeClient);
  return true;
}

std::int32_t PollStream(StreamRecord* record, std::int32_t requested) {
  return PollStreamKnowingReadiness(record, requested, kReadinessUnknown);
}

std::int32_t PollStreamKnowingReadiness(StreamRecord* record, std::int32_t requested, std::uint8_t ready) {
  if (record == nullptr) return -1;
  RequestState(*record, requested);
  SweepListenerPool();
  switch (record->State()) {
    case kListening:
      if (record->PoolIndex() != 0) StepListening(record, ready);
      break;
    case kTlsAccepting: StepTlsAccepting(record, ready); break;
    case kConnecting: StepConnecting(record, ready); break;
    case kConnected: StepConnected(record, ready); break;
    case kClosing: StepClosing(record, ready); break;
    default: break;
  }
  return record->State();
}

void DetachFromListener(StreamRecord* record, std::int32_t releaseMode) {
  ListenerEntry* const found = record != nullptr ? ListenerEntryAt(record->PoolIndex()) : nullptr;
  if (found == nullptr) return;
  ListenerEntry& entry = *found;
  record->LeaveListener();
  if (--entry.references > 0) return;
  if (entry.shared != 0 && releaseMode != kReleaseCloseShared) {
    entry.references = 0;
    entry.lingerUntil = CalendarSeconds() + kListenerLingerSeconds;
    if (NextPoolCheck() == 0) NextPoolCheck() = entry.lingerUntil;
  } else {
    CloseListenerEntry(entry);
  }
}

std::int32_t HandOut(StreamRecord* record) {
  if (record == nullptr) return 0;
  const std::int32_t handle = InsertStream(record);
  if (handle == 0) ReleaseStream(record, kReleaseNormal);
  return handle;
}

// The slot is emptied first, so that nothing reaches the record while it is
// torn down.
std::int32_t ReleaseHandle(std::int32_t handle, std::int32_t releaseMode) {
  StreamRecord* record = LookupStream(handle);
  if (record == nullptr) return -1;
  if (BusyCount(handle) != 0) return -2;
  RemoveStream(handle);
  return ReleaseStream(record, releaseMode);
}

// The one teardown of a record, whichever way its life ends. The TLS
// objects go first (their close alert still needs the socket), then the
// socket or the listener entry, then the record with its host handles.
std::int32_t ReleaseStream(StreamRecord* record, std::int32_t releaseMode) {
  if (record == nullptr) return 0;
  record->DropTls(releaseMode >= 0);
  // A connect still racing owns every socket it tried; one still looking
  // its name up forgets the look-up.
  record->AbandonConnect();
  int closeError = 0;
  // A stream still queued on a ListenerEntry holds the entry's socket, not
  // its own: whatever its state, it is detached, never closed directly.
  if (record->PoolIndex() != 0) {
    DetachFromListener(record, releaseMode);
    AddWrapping(Statistics().listenersReleased, 1);
  } else {
    closeError = record->CloseSocket();
  }
  delete record;  // the pending input and held output go with it
  return closeError != 0 ? -1 : 0;
}

}  // namespace uvo::net
