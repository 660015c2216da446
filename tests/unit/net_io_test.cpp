// The socket platform layer, the state machine and the I/O primitives,
// against raw peer sockets on loopback.
//
// Under Wine, which reports a peer's reset (RST) as the end of the stream
// and keeps the bytes before it (docs/porting.md, "Under Wine"), a real
// reset shows as the peer's end: the cases below expect that there, and
// the resets behind unread bytes (ResetOrCloseBehindUnreadBytesIsSeen) are
// not tried. The reset itself (10054 -> 108 -> state 20) is tested on
// every platform through the table of system calls (platform_test.cpp,
// AResetAbortsTheStreamWhicheverCallMeetsIt).
//
// Not run on Windows: SocketErrors.PosixNamesMapToUvoNumbers (POSIX names;
// Windows' codes are in platform_layer_test.cpp), and the own-name part of
// ResolverTest.OwnAddressIsCachedAndDottedNamesResolveToThemselves where
// the machine's name does not resolve (Windows' hosts file does not list
// it, and under Wine here no DNS server knows it).
#include <functional>
#include <thread>

#include "net/resolver.h"
#include "net/tls_seam.h"
#include "net/stream_wait.h"
#include "net/wire.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "unit/net_support.h"

namespace uvo::test {
namespace {

using namespace uvo::net;

// The POSIX names of the table (Windows' codes map as they stand:
// platform_layer_test.cpp, PlatformErrors).
#ifndef _WIN32
TEST(SocketErrors, PosixNamesMapToUvoNumbers) {
  const struct {
    int platform;
    int number;
  } cases[] = {
      {0, 0},           {EAGAIN, 140},        {EWOULDBLOCK, 140},   {EPIPE, 32},
      {EINTR, 4},       {EINPROGRESS, 112},   {EALREADY, 103},      {EISCONN, 113},
      {ECONNABORTED, 106}, {ECONNRESET, 108}, {ENETDOWN, 116},      {ENETRESET, 117},
      {ECONNREFUSED, 107}, {EADDRINUSE, 100}, {EADDRNOTAVAIL, 101}, {ETIMEDOUT, 138},
      {EHOSTUNREACH, 110}, {EHOSTDOWN, 110},  {ENOTCONN, 126},      {EMSGSIZE, 115},
      {ENOTSOCK, 128},  {ESOCKTNOSUPPORT, 10044}, {EPFNOSUPPORT, 10046}, {EDQUOT, 5},
      {9999, 9999},     {ENOENT, ENOENT},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ErrorNumber(c.platform), c.number) << c.platform;
}
#endif

class SocketEngineTest : public NetTest {};

// Size 0 leaves the system's default buffers (with autotuning); any other
// size is clamped and set.
TEST_F(SocketEngineTest, NewStreamSocketIsNonBlockingWithClampedBuffers) {
  int defaultSend = 0;
  int defaultReceive = 0;
  {
    const int plain = NewPeerSocket(AF_INET, SOCK_STREAM);
    ASSERT_GE(plain, 0);
    defaultSend = PeerOption(plain, SOL_SOCKET, SO_SNDBUF);
    defaultReceive = PeerOption(plain, SOL_SOCKET, SO_RCVBUF);
    ClosePeer(plain);
  }
#ifdef _WIN32
  const int reported = 1;  // Windows reports the size set
#else
  const int reported = 2;  // Linux reports twice the size set
#endif
  const struct {
    int asked;
    int clamped;  // 0: the system's default
  } cases[] = {{100, 4096}, {100000, 32768}, {0, 0}, {-5, 4096}, {20000, 20000}};
  for (const auto& c : cases) {
    StreamRecord* record = CreateStreamSocket(c.asked);
    ASSERT_NE(record, nullptr);
    const int fd = static_cast<int>(record->Socket());
#ifdef _WIN32
    // Windows cannot be asked whether a socket blocks: a receive on an
    // unconnected non-blocking socket fails at once, with 10035 or 10057.
    char byte;
    EXPECT_LT(PeerReceive(fd, &byte, 1), 0);
    EXPECT_TRUE(WSAGetLastError() == WSAEWOULDBLOCK || WSAGetLastError() == WSAENOTCONN) << WSAGetLastError();
#else
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
#endif
    EXPECT_EQ(PeerOption(fd, SOL_SOCKET, SO_SNDBUF), c.clamped != 0 ? reported * c.clamped : defaultSend) << c.asked;
    EXPECT_EQ(PeerOption(fd, SOL_SOCKET, SO_RCVBUF), c.clamped != 0 ? reported * c.clamped : defaultReceive) << c.asked;
    EXPECT_EQ(PeerOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(record->PendingInput().handle(), nullptr) << "made on first use";
    EXPECT_EQ(ReleaseStream(record, 0), 0);
  }
}

TEST_F(SocketEngineTest, ProbeSeesNothingDataClosedAndResetWithoutConsuming) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(platform::Probe(record->Socket()), platform::ProbeResult::Nothing);
  ASSERT_EQ(PeerSend(peer, "x", 1), 1);
  while (platform::ReadableBytes(record->Socket()) == 0) ::usleep(1000);
  EXPECT_EQ(platform::Probe(record->Socket()), platform::ProbeResult::Nothing);
  EXPECT_EQ(platform::ReadableBytes(record->Socket()), 1) << "the probe consumed a byte";
  ShutdownPeerSend(peer);
  if (platform::ProbeSeesEndBehindData()) {
    // The end is seen behind the waiting byte; the state machine, not the
    // probe, keeps the stream in 8 until that byte is read.
    for (int i = 0; i < 2000 && platform::Probe(record->Socket()) == platform::ProbeResult::Nothing; ++i) ::usleep(1000);
    EXPECT_EQ(platform::Probe(record->Socket()), platform::ProbeResult::Closed);
  } else {
    // The portable form sees nothing while the byte waits before the end.
    ::usleep(20000);
    EXPECT_EQ(platform::Probe(record->Socket()), platform::ProbeResult::Nothing);
  }
  EXPECT_EQ(platform::ReadableBytes(record->Socket()), 1) << "the probe consumed a byte";
  char byte;
  ASSERT_EQ(PeerReceive(static_cast<int>(record->Socket()), &byte, 1), 1);
  EXPECT_EQ(platform::Probe(record->Socket()), platform::ProbeResult::Closed);

  int peer2 = -1;
  StreamRecord* second = ConnectedPair(peer2);
  ASSERT_NE(second, nullptr);
  ResetPeer(peer2);
  peers_.pop_back();
  // The reset is reported once (the failed probe clears it), so the state
  // machine must take it from the first probe that sees it.
  std::int32_t state = kConnected;
  for (int i = 0; i < 1000 && state == kConnected; ++i) state = PollStream(second, 0);
  if (UnderWine() && state == kClosedByPeer) {
    // Wine shows a reset that came in before the look as the end of the
    // stream (docs/porting.md, "Under Wine"); one that comes in during the
    // look as the reset.
    EXPECT_EQ(platform::LastSocketError(), 0);
  } else {
    EXPECT_EQ(state, kAborted);
    EXPECT_EQ(platform::LastSocketError(), platform::kErrConnectionReset);
  }
  EXPECT_EQ(platform::Probe(second->Socket()), platform::ProbeResult::Closed) << "afterwards the end shows";
}

TEST_F(SocketEngineTest, StateOnlyRisesAndCloseOnClosedByPeerGives18) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(PollStream(record, kConnecting), kConnected);
  EXPECT_EQ(PollStream(record, 0), kConnected);
  EXPECT_EQ(PollStream(nullptr, 8), -1);
  ShutdownPeerSend(peer);
  EXPECT_EQ(PollUntil(record, kClosedByPeer), kClosedByPeer);
  EXPECT_EQ(PollStream(record, kConnected), kClosedByPeer);
  EXPECT_EQ(PollStream(record, kClosing), kClosed);
  EXPECT_EQ(PollStream(record, kClosing), kClosed);
  EXPECT_EQ(PollStream(record, kAborted), kAborted);
}

TEST_F(SocketEngineTest, PeerCloseWithUnreadBytesStays8UntilTheyAreRead) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  const std::string hundred = Pattern(100);
  ASSERT_EQ(PeerSend(peer, hundred.data(), hundred.size()), 100);
  ClosePeer(peer);
  peers_.clear();
  while (BytesAvailable(record) < 100) ::usleep(1000);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(PollStream(record, 0), kConnected);
  abi::HostHandle handle = nullptr;
  EXPECT_EQ(RawReceive(record, &handle, 0), 100);
  EXPECT_EQ(HandleBytes(handle), hundred);
  EXPECT_EQ(PollStream(record, 0), kClosedByPeer);
  EXPECT_EQ(RawReceive(record, &handle, 0), 0);
  EXPECT_EQ(host::HostGetHandleSize(handle), 0);
  host::HostDisposeHandle(handle);
}

TEST_F(SocketEngineTest, ReceiveSeesPeerCloseAfterLocalCloseAndGives14) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(platform::ShutdownSend(record->Socket()));
  EXPECT_EQ(PollStream(record, kClosing), kClosing);
  ClosePeer(peer);
  peers_.clear();
  abi::HostHandle handle = nullptr;
  std::int32_t got = -2;
  for (int i = 0; i < 1000 && got != 0; ++i) got = RawReceive(record, &handle, 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(record->State(), kClosedByPeer) << "a receive raises 12 to 14; only the probe gives 18";
  host::HostDisposeHandle(handle);
}

TEST_F(SocketEngineTest, ReleaseFreesSocketAndHandles) {
  const sim::LiveObjects before = host().Live();
  const int sockets = CountSockets();
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  PushBackInput(record, "abc", 3, false);
  BufferedSend(record, "def", 3, 1000);
  const std::int32_t handle = NthOpenStream(1);
  RemoveStream(handle);
  EXPECT_EQ(ReleaseStream(record, 0), 0);
  ClosePeer(peer);
  peers_.clear();
  EXPECT_EQ(CountSockets(), sockets);
  ExpectSameLive(before, host().Live(), "release");
}

// Every way a record ends goes through one teardown: whatever the record
// held (socket, pending input, pending output) is gone afterwards.
TEST_F(SocketEngineTest, EveryWayAStreamEndsLeavesNoSocketOrHostHandle) {
  // A connected stream holding bytes both ways; the way it ends runs on it.
  const struct {
    const char* name;
    std::function<void(std::int32_t handle)> end;
  } cases[] = {
      {"release", [](std::int32_t h) { EXPECT_EQ(ReleaseHandle(h, kReleaseNormal), 0); }},
      {"abort", [](std::int32_t h) { EXPECT_EQ(ReleaseHandle(h, kReleaseAbort), 0); }},
      {"unload", [](std::int32_t) {
         ShutdownNetwork();
         EXPECT_EQ(OpenStreamCount(), 0);
         ResetNetworkState();
       }},
  };
  for (const auto& c : cases) {
    const sim::LiveObjects before = host().Live();
    const int sockets = CountSockets();
    int peer = -1;
    StreamRecord* record = ConnectedPair(peer);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(PushBackInput(record, "in", 2, false), 2);
    ASSERT_EQ(BufferedSend(record, "out", 3, 1000), 3);
    c.end(NthOpenStream(1));
    ClosePeer(peer);
    peers_.clear();
    EXPECT_EQ(CountSockets(), sockets) << c.name;
    ExpectSameLive(before, host().Live(), c.name);
  }

  // Half-made records are discarded: a client whose local port is taken, a
  // listen on a port another socket listens on.
  const sim::LiveObjects before = host().Live();
  const int sockets = CountSockets();
  RawListener taken;
  EXPECT_EQ(OpenClientStream("127.0.0.1", taken.port, 0, 0, taken.port, 0x7F000001), nullptr);
  EXPECT_EQ(OpenListeningStream(static_cast<std::int16_t>(taken.port), 0, 0, 0x7F000001, 0), nullptr);
  EXPECT_EQ(CountSockets(), sockets + 1) << "only the raw listener";
  ExpectSameLive(before, host().Live(), "discard");
}

// How long a stream's wait watches at least: a handshake under way 20 ms; the
// newest listening stream of a port that took its last connections close
// together watches until twice the gap after the last; any other stream
// the usual time.
TEST_F(SocketEngineTest, TheYieldPhaseFollowsWhatTheStreamAwaits) {
  const std::int64_t ms = 1'000'000;
  StreamRecord* listener = OpenListeningStream(0, 0, 0, 0x7F000001, 0);
  ASSERT_NE(listener, nullptr);
  ListenerEntry& entry = ListenerPool()[listener->PoolIndex() - 1];
  EXPECT_EQ(entry.acceptGap, 0);
  EXPECT_EQ(YieldPhaseOf(*listener).yieldFor, YieldPhase{}.yieldFor);
  EXPECT_EQ(YieldPhaseOf(*listener).yieldUntil, 0);
  entry.lastAccept = 1000 * ms;
  entry.acceptGap = 4 * ms;
  EXPECT_EQ(YieldPhaseOf(*listener).yieldUntil, 1008 * ms);
  // A stream joining the port is its newest: the older one keeps its pauses.
  StreamRecord* newer = OpenListeningStream(static_cast<std::int16_t>(entry.port), 0, 0, 0x7F000001, 0);
  ASSERT_NE(newer, nullptr);
  ASSERT_EQ(newer->PoolIndex(), listener->PoolIndex());
  EXPECT_EQ(YieldPhaseOf(*newer).yieldUntil, 1008 * ms);
  EXPECT_EQ(YieldPhaseOf(*listener).yieldUntil, 0);
  ReleaseStream(newer, 0);
  entry.acceptGap = 40 * ms;
  EXPECT_EQ(YieldPhaseOf(*listener).yieldUntil, 0);
  ReleaseStream(listener, 0);

  StreamRecord other;
  RequestState(other, kTlsAccepting);
  EXPECT_EQ(YieldPhaseOf(other).yieldFor, 20 * ms);
  RequestState(other, kConnecting);
  EXPECT_EQ(YieldPhaseOf(other).yieldFor, YieldPhase{}.yieldFor);
  other.NoteHandshakeStep(StepResult::kWantRead);
  EXPECT_EQ(YieldPhaseOf(other).yieldFor, 20 * ms);
  RequestState(other, kConnected);
  EXPECT_EQ(YieldPhaseOf(other).yieldFor, YieldPhase{}.yieldFor);
}

// Each connection a port hands out is timed on the port: the gap since the
// one before is what the waits of its other listening streams go by.
TEST_F(SocketEngineTest, AnAcceptTimesItsPort) {
  StreamRecord* first = OpenListeningStream(0, 0, 0, 0x7F000001, 0);
  ASSERT_NE(first, nullptr);
  const std::int16_t index = first->PoolIndex();
  const auto port = static_cast<std::uint16_t>(ListenerPool()[index - 1].port);
  // The second stream keeps the port open once the first took its connection.
  StreamRecord* second = OpenListeningStream(static_cast<std::int16_t>(port), 0, 0, 0x7F000001, 0);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->PoolIndex(), index);
  const ListenerEntry& entry = ListenerPool()[index - 1];
  StreamRecord* streams[2] = {first, second};
  int clients[2] = {-1, -1};
  std::int64_t accepted[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    clients[i] = RawConnect(port);
    ASSERT_GE(clients[i], 0);
    const std::int64_t before = platform::MonotonicNanos();
    std::int32_t state = kListening;
    for (int n = 0; n < 200 && state == kListening; ++n) {
      state = PollStream(streams[i], 0);
      if (state == kListening) ::usleep(1000);
    }
    ASSERT_EQ(state, kConnected);
    EXPECT_GE(entry.lastAccept, before);
    EXPECT_LE(entry.lastAccept, platform::MonotonicNanos());
    accepted[i] = entry.lastAccept;
    if (i == 0) {
      EXPECT_EQ(entry.acceptGap, 0) << "no connection before the first";
    }
  }
  EXPECT_EQ(entry.acceptGap, accepted[1] - accepted[0]);
  for (int i = 0; i < 2; ++i) {
    ReleaseStream(streams[i], 0);
    ClosePeer(clients[i]);
  }
}

TEST_F(SocketEngineTest, LingeringSharedSocketsCloseOnceTheirTimeHasPassed) {
  const int sockets = CountSockets();
  // Two shared sockets on two addresses, both lingering after their release.
  StreamRecord* records[4];
  for (int i = 0; i < 4; ++i) {
    // The second of each pair listens on the port the first was given.
    std::int16_t port = 0;
    if (i % 2 == 1) port = static_cast<std::int16_t>(ListenerPool()[records[i - 1]->PoolIndex() - 1].port);
    records[i] = OpenListeningStream(port, 0, 0, 0x7F000001 + i / 2, 0);
    ASSERT_NE(records[i], nullptr);
  }
  for (StreamRecord* r : records) ReleaseStream(r, 0);
  EXPECT_EQ(CountSockets(), sockets + 2);
  int lingering = 0;
  for (ListenerEntry& entry : ListenerPool()) {
    if (!entry.socket) continue;
    ++lingering;
    EXPECT_EQ(entry.references, 0);
    EXPECT_EQ(entry.shared, 1);
    EXPECT_GT(entry.lingerUntil, 0);
  }
  EXPECT_EQ(lingering, 2);
  ASSERT_NE(NextPoolCheck(), 0);

  // The first one's time has passed, the second's not yet: the next poll of
  // any stream closes the first and looks again 30 seconds later.
  const std::int64_t now = CalendarSeconds();
  ListenerEntry* first = nullptr;
  for (ListenerEntry& entry : ListenerPool()) {
    if (!entry.socket) continue;
    entry.lingerUntil = first == nullptr ? now - 1 : now + 1000;
    if (first == nullptr) first = &entry;
  }
  NextPoolCheck() = now - 1;
  int peer = -1;
  StreamRecord* stream = ConnectedPair(peer);
  ASSERT_NE(stream, nullptr);
  PollStream(stream, 0);
  EXPECT_EQ(first->socket.get(), 0u);
  EXPECT_EQ(first->port, 0);
  EXPECT_GE(NextPoolCheck(), now + kListenerLingerSeconds);
  EXPECT_EQ(CountSockets(), sockets + 1 + 2) << "one lingering socket and the connected pair";
}

// Resets and closes behind bytes not yet read: the probe never consumes a
// byte, yet sees what the socket's poll reports.
TEST_F(SocketEngineTest, ResetOrCloseBehindUnreadBytesIsSeen) {
  auto waitReadable = [](StreamRecord* record, std::int64_t count) {
    for (int i = 0; i < 2000 && platform::ReadableBytes(record->Socket()) < count; ++i) ::usleep(1000);
  };
  auto resetPeer = [](int fd) {
    ResetPeer(fd);
  };
  // 5 bytes, then a reset: 8 -> 20 though the bytes are still unread.
  if (!UnderWine()) {
    int peer = -1;
    StreamRecord* record = ConnectedPair(peer);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(PeerSend(peer, "hello", 5), 5);
    waitReadable(record, 5);
    resetPeer(peer);
    peers_.clear();
    EXPECT_EQ(PollUntil(record, kAborted), kAborted);
  }
  // Our close, then the peer sends 2 bytes and closes: 12 -> 18.
  {
    int peer = -1;
    StreamRecord* record = ConnectedPair(peer);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(platform::ShutdownSend(record->Socket()));
    EXPECT_EQ(PollStream(record, kClosing), kClosing);
    ASSERT_EQ(PeerSend(peer, "ab", 2), 2);
    ClosePeer(peer);
    peers_.clear();
#ifndef _WIN32
    EXPECT_EQ(PollUntil(record, kClosed), kClosed);
    EXPECT_EQ(platform::ReadableBytes(record->Socket()), 2) << "nothing consumed";
#else
    {
      // Windows' select shows neither the peer's end behind the bytes nor a
      // connection closed both ways (POSIX poll's POLLHUP): the end shows
      // once the bytes are read.
      waitReadable(record, 2);
      ::usleep(20000);
      EXPECT_EQ(PollStream(record, 0), kClosing);
      EXPECT_EQ(platform::ReadableBytes(record->Socket()), 2) << "nothing consumed";
      abi::HostHandle handle = nullptr;
      EXPECT_EQ(RawReceive(record, &handle, 0), 2);
      host::HostDisposeHandle(handle);
      EXPECT_GE(PollUntil(record, kClosedByPeer), kClosedByPeer);
    }
#endif
  }
  // Our close, then the peer sends 2 bytes and resets: 12 -> 20.
  if (!UnderWine()) {
    int peer = -1;
    StreamRecord* record = ConnectedPair(peer);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(platform::ShutdownSend(record->Socket()));
    EXPECT_EQ(PollStream(record, kClosing), kClosing);
    ASSERT_EQ(PeerSend(peer, "ab", 2), 2);
    waitReadable(record, 2);
    resetPeer(peer);
    peers_.clear();
    EXPECT_EQ(PollUntil(record, kAborted), kAborted);
  }
  // A client that sent data and reset before its connection was accepted.
  if (!UnderWine()) {
    StreamRecord* listener = OpenListeningStream(0, 0, 0, 0x7F000001, 0);
    ASSERT_NE(listener, nullptr);
    ASSERT_GT(InsertStream(listener), 0);
    const auto port = static_cast<std::uint16_t>(ListenerPool()[listener->PoolIndex() - 1].port);
    const int client = RawConnect(port);
    ASSERT_GE(client, 0);
    ASSERT_EQ(PeerSend(client, "early", 5), 5);
    ::usleep(20000);
    resetPeer(client);
    EXPECT_EQ(PollUntil(listener, kAborted), kAborted);
  }
}

// The linger deadline is moved instead of waited for; the next pool check
// stays in the future, as it is when no stream was polled since.
TEST_F(SocketEngineTest, ListenSweepsExpiredEntriesBeforeSearchingThePool) {
  // One expired shared socket with a client that connected after its time:
  // a new listen on that port does not join it, the client is reset.
  StreamRecord* a = OpenListeningStream(0, 0, 0, 0x7F000001, 0);
  ASSERT_NE(a, nullptr);
  const auto port = static_cast<std::uint16_t>(ListenerPool()[a->PoolIndex() - 1].port);
  StreamRecord* b = OpenListeningStream(static_cast<std::int16_t>(port), 0, 0, 0x7F000001, 0);
  ASSERT_NE(b, nullptr);
  ReleaseStream(a, 0);
  ReleaseStream(b, 0);
  const std::int64_t now = CalendarSeconds();
  for (ListenerEntry& entry : ListenerPool()) {
    if (entry.socket) entry.lingerUntil = now - 1;
  }
  NextPoolCheck() = now + 1000;
  const int late = RawConnect(port);
  ASSERT_GE(late, 0);
  peers_.push_back(late);
  SetPeerReceiveTimeout(late, 2000);
  StreamRecord* fresh = OpenListeningStream(static_cast<std::int16_t>(port), 0, 0, 0x7F000001, 0);
  ASSERT_NE(fresh, nullptr);
  ASSERT_GT(InsertStream(fresh), 0);
  std::int32_t state = kListening;
  for (int i = 0; i < 20 && state == kListening; ++i) state = PollStream(fresh, 0);
  EXPECT_EQ(state, kListening) << "the client of the expired socket was accepted";
  char byte;
  if (UnderWine()) {
    EXPECT_EQ(PeerReceive(late, &byte, 1), 0) << "the expired socket's client is reset (its end under Wine)";
  } else {
    EXPECT_LT(PeerReceive(late, &byte, 1), 0) << "the expired socket's client is reset, not accepted";
    EXPECT_TRUE(PeerCallWasReset());
  }
  const int client = RawConnect(port);
  ASSERT_GE(client, 0);
  peers_.push_back(client);
  EXPECT_EQ(PollUntil(fresh, kConnected), kConnected) << "the new socket takes new clients";

  // Every entry lingering past its time, none swept yet: a listen on a new
  // port still finds a free entry.
  std::vector<StreamRecord*> records;
  for (int i = 0; i < kListenerPoolSize; ++i) {
    StreamRecord* first = OpenListeningStream(0, 0, 0, 0x7F000001, 0);
    if (first == nullptr) break;
    const auto shared = ListenerPool()[first->PoolIndex() - 1].port;
    StreamRecord* second = OpenListeningStream(shared, 0, 0, 0x7F000001, 0);
    ASSERT_NE(second, nullptr);
    ReleaseStream(first, 0);
    ReleaseStream(second, 0);
  }
  int lingering = 0;
  for (ListenerEntry& entry : ListenerPool()) {
    if (!entry.socket || entry.references != 0) continue;
    ++lingering;
    entry.lingerUntil = now - 1;
  }
  EXPECT_EQ(lingering, kListenerPoolSize) << "the accepted stream left its entry";
  NextPoolCheck() = now + 1000;
  StreamRecord* another = OpenListeningStream(0, 0, 0, 0x7F000001, 0);
  ASSERT_NE(another, nullptr);
  ReleaseStream(another, 2);
}

class PrimitivesTest : public NetTest {};

// RawSend reports a missing record as -1; the other primitives treat it as nothing done and return
// 0. No handle may be made on the way, since the caller would not expect to dispose of one.
TEST_F(PrimitivesTest, NullRecordResults) {
  abi::HostHandle handle = nullptr;
  EXPECT_EQ(RawSend(nullptr, "x", 1, true), -1);
  EXPECT_EQ(BufferedSend(nullptr, "x", 1, 0), 0);
  EXPECT_EQ(FlushPendingOutput(nullptr), 0);
  EXPECT_EQ(RawReceive(nullptr, &handle, 0), 0);
  EXPECT_EQ(PushBackInput(nullptr, "x", 1, true), 0);
  EXPECT_EQ(BytesAvailable(nullptr), 0);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(PrimitivesTest, RawSendMovesEveryByteAndCountsThem) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  const std::string data = Pattern(100000);
  const std::int32_t totalBefore = Statistics().wireBytesSent;
  std::string received;
  std::thread reader([&] { received = ReadExactly(peer, data.size()); });
  EXPECT_EQ(RawSend(record, data.data(), static_cast<std::int32_t>(data.size()), true), 0);
  reader.join();
  EXPECT_EQ(received, data);
  EXPECT_EQ(record->WireBytesSent(), 100000);
  EXPECT_EQ(Statistics().wireBytesSent - totalBefore, 100000);
  EXPECT_EQ(RawSend(record, nullptr, 5, false), 0);
  EXPECT_EQ(RawSend(record, "x", 0, false), 0);
  EXPECT_EQ(RawSend(record, "x", -3, false), 0);
}

TEST_F(PrimitivesTest, RawSendGivesUpAfterSendTimeoutWhenThePeerNeverReads) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer, 4096);
  ASSERT_NE(record, nullptr);
  record->SetSendTimeout(1);
  const std::string data = Pattern(16 << 20);
  EXPECT_EQ(RawSend(record, data.data(), static_cast<std::int32_t>(data.size()), false), -1);
  EXPECT_GT(record->WireBytesSent(), 0);
  EXPECT_LT(record->WireBytesSent(), 16 << 20);
  EXPECT_EQ(record->State(), kConnected) << "a time-out changes no state";
}

TEST_F(PrimitivesTest, BufferedSendHoldsBelowThresholdThenSendsEverything) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  const std::string piece = Pattern(300);
  EXPECT_EQ(BufferedSend(record, piece.data(), 300, 1000), 300);
  EXPECT_EQ(BufferedSend(record, piece.data(), 300, 1000), 600);
  EXPECT_EQ(BufferedSend(record, piece.data(), 300, 1000), 900);
  EXPECT_EQ(ReadNow(peer), "") << "nothing goes out below the threshold";
  EXPECT_EQ(record->WireBytesSent(), 0);
  EXPECT_EQ(BufferedSend(record, piece.data(), 300, 1000), 0);
  EXPECT_EQ(ReadExactly(peer, 1200), piece + piece + piece + piece);
  EXPECT_EQ(record->HeldOutput().size(), 0);
}

TEST_F(PrimitivesTest, BufferedSendSmallThresholdHoldsUpTo4096) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  const std::string piece = Pattern(1000, 7);
  // A threshold of 10 works like 4096: four pieces are held up to 4000 bytes, and the fifth makes
  // 5000 and sends them together. Only 0, used below, is not raised.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(BufferedSend(record, piece.data(), 1000, 10), 1000 * i);
  EXPECT_EQ(ReadNow(peer), "");
  EXPECT_EQ(BufferedSend(record, piece.data(), 1000, 10), 0);
  std::string all;
  for (int i = 0; i < 5; ++i) all += piece;
  EXPECT_EQ(ReadExactly(peer, 5000), all);
  // threshold 0 with nothing held sends at once
  EXPECT_EQ(BufferedSend(record, "now", 3, 0), 0);
  EXPECT_EQ(ReadExactly(peer, 3), "now");
  // threshold 0 after held bytes sends both, in order
  EXPECT_EQ(BufferedSend(record, "ab", 2, 500), 2);
  EXPECT_EQ(BufferedSend(record, "cd", 2, 0), 0);
  EXPECT_EQ(ReadExactly(peer, 4), "abcd");
  // length 0 flushes what is held
  EXPECT_EQ(BufferedSend(record, "ef", 2, 500), 2);
  EXPECT_EQ(BufferedSend(record, "", 0, 500), 0);
  EXPECT_EQ(ReadExactly(peer, 2), "ef");
}

TEST_F(PrimitivesTest, BufferedSendFlushesAFullBufferBeforeNewBytes) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  const std::string held = Pattern(30000, 3);
  const std::string fresh = Pattern(5000, 4);
  ASSERT_TRUE(record->HoldOutput(held.data(), 30000));
  std::string received;
  std::thread reader([&] { received = ReadExactly(peer, 35000); });
  EXPECT_EQ(BufferedSend(record, fresh.data(), 5000, 0), 0);
  reader.join();
  EXPECT_EQ(received, held + fresh);
  EXPECT_EQ(record->WireBytesSent(), 35000);
  EXPECT_EQ(record->HeldOutput().size(), 0);
}

TEST_F(PrimitivesTest, RawSendWithFlushFirstKeepsOrder) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(BufferedSend(record, "held-", 5, 1000), 5);
  // With true the held bytes go first. Without that, this direct send would overtake them and the
  // peer would read "newheld-".
  EXPECT_EQ(RawSend(record, "new", 3, true), 0);
  EXPECT_EQ(ReadExactly(peer, 8), "held-new");
  EXPECT_EQ(BufferedSend(record, "x", 1, 1000), 1);
  EXPECT_EQ(FlushPendingOutput(record), 0);
  EXPECT_EQ(FlushPendingOutput(record), 0) << "nothing left";
  EXPECT_EQ(ReadExactly(peer, 1), "x");
}

TEST_F(PrimitivesTest, BufferedSendStillSendsInOrderWhenTheHostCannotHoldTheBytes) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  // The next handle the host is asked for is refused. There is then no buffer to hold "abc", so it
  // is sent at once and the result is 0.
  host().FailNth(sim::HostOp::NewHandle, 1);
  EXPECT_EQ(BufferedSend(record, "abc", 3, 1000), 0);
  // The host gives handles again, so these bytes are held as usual.
  EXPECT_EQ(BufferedSend(record, "def", 3, 1000), 3);
  // Now the growing of the buffer fails while "def" is in it. "def" must go out before "ghi", and
  // nothing is held afterwards.
  host().FailNth(sim::HostOp::SetHandleSize, 1);
  EXPECT_EQ(BufferedSend(record, "ghi", 3, 1000), 0);
  EXPECT_EQ(ReadExactly(peer, 9), "abcdefghi");
}

TEST_F(PrimitivesTest, PushBackAndReceiveDeliverPendingInputFirstInOrder) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(PushBackInput(record, "cd", 2, false), 2);
  EXPECT_EQ(PushBackInput(record, "ab", 2, true), 4);
  EXPECT_EQ(PushBackInput(record, "ef", 2, false), 6);
  EXPECT_EQ(PushBackInput(record, nullptr, 2, false), 6);
  EXPECT_EQ(PushBackInput(record, "zz", 0, true), 6);
  EXPECT_EQ(PendingInputBytes(record), "abcdef");
  EXPECT_EQ(PushBackInput(record, "ghijklmnopqrstuvwxy", 19, false), 25);
  ASSERT_EQ(PeerSend(peer, "XYZ", 3), 3);
  while (platform::ReadableBytes(record->Socket()) < 3) ::usleep(1000);
  EXPECT_EQ(BytesAvailable(record), 28);

  abi::HostHandle handle = nullptr;
  EXPECT_EQ(RawReceive(record, &handle, 10), 10);
  EXPECT_EQ(HandleBytes(handle), "abcdefghij");
  EXPECT_EQ(PendingInputBytes(record), "klmnopqrstuvwxy");
  EXPECT_EQ(RawReceive(record, &handle, 0), 15);
  EXPECT_EQ(HandleBytes(handle), "klmnopqrstuvwxy");
  EXPECT_EQ(record->PendingInput().handle(), nullptr) << "the pending handle itself was handed over";
  EXPECT_EQ(RawReceive(record, &handle, 0), 3);
  EXPECT_EQ(HandleBytes(handle), "XYZ");
  EXPECT_EQ(record->WireBytesReceived(), 3);
  EXPECT_EQ(RawReceive(record, &handle, 0), 0) << "nothing available";
  EXPECT_EQ(PushBackInput(record, "again", 5, true), 5);
  host::HostDisposeHandle(handle);
}

// Pending input is delivered from a moving start and compacted now and
// then: whatever mix of partial deliveries (into handles, appended to
// strings, or taken after a look) and push-backs at either end, the bytes
// delivered and the bytes left are those of a plain string model.
TEST_F(PrimitivesTest, PendingInputMatchesAModelThroughDeliveriesAndPushBacks) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  std::string model;
  // A fixed seed makes a failure come back at the same step on each run.
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    // The lowest bits of such a generator repeat after a short while, so they are shifted away
    // before the remainder is taken.
    return (seed >> 8) % below;
  };
  const std::string big = Pattern(100000, 3);
  ASSERT_EQ(PushBackInput(record, big.data(), static_cast<std::int32_t>(big.size()), false), 100000);
  model = big;
  abi::HostHandle handle = nullptr;
  for (int step = 0; step < 4000; ++step) {
    const std::uint32_t op = next(10);
    // Six of the ten operations deliver bytes and four push some back, so the front of the buffer
    // moves often and both ends are used.
    if (op < 6) {
      // A receive of a line's worth, then (mostly) the unused part put back
      // in front, as the receive commands do.
      // into a handle, or appended to a string as the text command takes them
      const auto maximum = static_cast<std::int32_t>(1 + next(op == 0 ? 40000 : 2000));
      // Stands for text the caller's string holds already. The receives that append must leave it
      // in front of the new bytes.
      std::string got = "kept:";
      const std::uint32_t way = next(3);
      const bool appending = way != 0;
      std::int32_t n = 0;
      if (way == 0) {
        n = RawReceive(record, &handle, maximum);
      } else if (way == 1) {
        n = RawReceiveAppending(record, got, maximum);
      } else {
        // a look first, then part of what it saw taken
        PendingInputPeek peek(record, maximum);
        ASSERT_EQ(peek.bytes(), model.substr(0, std::min<std::size_t>(model.size(), maximum))) << step;
        // The + 1 lets both ends occur: taking nothing, and taking everything the look has shown.
        n = static_cast<std::int32_t>(next(static_cast<std::uint32_t>(peek.bytes().size()) + 1));
        peek.Take(got, static_cast<std::size_t>(n));
      }
      // After a look exactly the chosen n bytes are gone. The other two ways deliver the maximum,
      // or the whole model if that is shorter.
      const std::size_t expected =
          way == 2 ? static_cast<std::size_t>(n) : std::min<std::size_t>(model.size(), static_cast<std::size_t>(maximum));
      ASSERT_EQ(n, static_cast<std::int32_t>(expected)) << step;
      if (appending) {
        ASSERT_EQ(got.substr(0, 5), "kept:") << step;
        got.erase(0, 5);
      } else {
        got = HandleBytes(handle);
      }
      ASSERT_EQ(got, model.substr(0, expected)) << step;
      model.erase(0, expected);
      // Operations 0 to 4 put back the part after used, and 5 keeps everything it received.
      if (op < 5 && n > 0) {
        const std::size_t used = next(static_cast<std::uint32_t>(n) + 1);
        const std::string back = got.substr(used);
        PushBackInput(record, back.data(), static_cast<std::int32_t>(back.size()), true);
        model.insert(0, back);
      }
    } else {
      // Operation 9 pushes back up to 30000 bytes, the others up to 300, so the buffer sees large
      // and small growth in turn.
      const std::string bytes = Pattern(1 + next(op == 9 ? 30000 : 300), step);
      const bool prepend = next(2) == 0;
      ASSERT_EQ(PushBackInput(record, bytes.data(), static_cast<std::int32_t>(bytes.size()), prepend),
                static_cast<std::int32_t>(model.size() + bytes.size()));
      model = prepend ? bytes + model : model + bytes;
    }
    ASSERT_EQ(PendingInputSize(record), static_cast<std::int64_t>(model.size())) << step;
    // The peer sends nothing in this test, so the bytes available are exactly the pending ones.
    ASSERT_EQ(BytesAvailable(record), static_cast<std::int64_t>(model.size())) << step;
  }
  EXPECT_EQ(PendingInputBytes(record), model);
  host::HostDisposeHandle(handle);
}

TEST_F(PrimitivesTest, ReceiveHonoursMaximumAndKeepsTheRestOnTheSocket) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  const std::string data = Pattern(50000, 9);
  std::thread writer([&] { PeerSend(peer, data.data(), data.size()); });
  std::string got;
  abi::HostHandle handle = nullptr;
  while (got.size() < data.size()) {
    const std::int32_t n = RawReceive(record, &handle, 7000);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 7000);
    got += HandleBytes(handle);
    if (n == 0) ::usleep(1000);
  }
  writer.join();
  EXPECT_EQ(got, data);
  host::HostDisposeHandle(handle);
}

TEST_F(PrimitivesTest, FailedHandleAllocationLosesNoInput) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(PeerSend(peer, "keep", 4), 4);
  while (platform::ReadableBytes(record->Socket()) < 4) ::usleep(1000);
  abi::HostHandle handle = nullptr;
  host().FailNth(sim::HostOp::NewHandle, 1);
  EXPECT_EQ(RawReceive(record, &handle, 0), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(RawReceive(record, &handle, 0), 4);
  EXPECT_EQ(HandleBytes(handle), "keep");
  host::HostDisposeHandle(handle);
}

TEST_F(PrimitivesTest, PeerResetDuringTransferAbortsTheStream) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer, 4096);
  ASSERT_NE(record, nullptr);
  const std::string data = Pattern(8 << 20);
  std::thread resetter([&] {
    ReadExactly(peer, 100000);
    ResetPeer(peer);
  });
  EXPECT_EQ(RawSend(record, data.data(), static_cast<std::int32_t>(data.size()), false), -1);
  resetter.join();
  peers_.clear();
  // Linux answers the first send after the reset with ECONNRESET (state 20);
  // a send that only ran into it afterwards gets EPIPE (state 0).
  EXPECT_TRUE(record->State() == kAborted || record->State() == kNotConnected) << record->State();
  EXPECT_GE(record->WireBytesSent(), 100000);
}

// A reset is 20 whichever command sees it (the probe reports it so too).
TEST_F(PrimitivesTest, ResetSeenByReceiveGives20) {
  int peer = -1;
  StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(RawSend(record, "unread", 6, false), 0);
  while (true) {
    if (PeerReadable(peer) == 6) break;
    ::usleep(1000);
  }
  ResetPeer(peer);
  peers_.clear();
  abi::HostHandle handle = nullptr;
  std::int32_t got = 0;
  for (int i = 0; i < 1000 && got == 0 && record->State() == kConnected; ++i) got = RawReceive(record, &handle, 0);
  if (UnderWine() && got == 0) {
    // Wine reports the reset as the end of the stream when the reset comes
    // in before recv looks, and as 10054 when it comes in during the look
    // (both seen under Wine 8 with the peer in this process).
    EXPECT_EQ(record->State(), kClosedByPeer);
  } else {
    EXPECT_EQ(got, -1);
    EXPECT_EQ(record->State(), kAborted);
  }
  EXPECT_EQ(host::HostGetHandleSize(handle), 0);
  host::HostDisposeHandle(handle);
}

TEST_F(PrimitivesTest, ListeningStreamsNeverSendOrReceive) {
  StreamRecord* record = OpenListeningStream(0, 0, 0, 0x7F000001, 0);
  ASSERT_NE(record, nullptr);
  ASSERT_GT(InsertStream(record), 0);
  abi::HostHandle handle = nullptr;
  EXPECT_EQ(RawSend(record, "x", 1, false), -1);
  EXPECT_EQ(RawReceive(record, &handle, 0), -1);
  EXPECT_EQ(record->State(), kListening);
  EXPECT_EQ(handle, nullptr);
}

class ResolverTest : public NetTest {};

TEST_F(ResolverTest, OwnAddressIsCachedAndDottedNamesResolveToThemselves) {
  EXPECT_EQ(ResolveHost("127.0.0.1"), htonl(0x7F000001));
  EXPECT_EQ(ResolveHost("localhost"), htonl(0x7F000001));
  EXPECT_EQ(ResolveHost(std::string_view("\0x", 2)), 0u);
  LocalAddressCache() = htonl(0x0A000001);
  EXPECT_EQ(ResolveHost(""), htonl(0x0A000001)) << "the cache answers without asking the resolver";
  LocalAddressCache() = 0;
#ifdef _WIN32
  // Windows' hosts file does not list the machine's name, which only a DNS
  // server knows there; this machine has none under Wine.
  if (ResolveHost("") == 0) GTEST_SKIP() << "the machine's own name does not resolve here";
  LocalAddressCache() = 0;
#endif
  const std::uint32_t own = ResolveHost("");
  EXPECT_NE(own, 0u);
  EXPECT_EQ(LocalAddressCache(), own);
}

TEST_F(ResolverTest, FirstCompletedConnectFillsTheCache) {
  LocalAddressCache() = 0;
  int peer = -1;
  ASSERT_NE(ConnectedPair(peer), nullptr);
  // Both ends of the pair are on loopback, so the address learned from the connection is
  // 127.0.0.1.
  EXPECT_EQ(LocalAddressCache(), htonl(0x7F000001));
}

TEST_F(SocketEngineTest, TlsRequestsFailHonestlyWithoutATlsLayer) {
  // Kept so that it can be put back at the end, since the registration outlives this test.
  TlsLayer* registered = RegisteredTlsLayer();
  RegisterTlsLayer(nullptr);
  const int sockets = CountSockets();
  const sim::LiveObjects before = host().Live();
  RawListener listener;
  // For a client either bit, 0x800 or 0x400, asks for TLS. Without a layer the open must fail and
  // not fall back to a plain connection.
  EXPECT_EQ(OpenClientStream("127.0.0.1", listener.port, 0, 0x800, 0, 0), nullptr);
  EXPECT_EQ(OpenClientStream("127.0.0.1", listener.port, 0, 0x400, 0, 0), nullptr);
  EXPECT_EQ(OpenListeningStream(0, 0, 0x400, 0x7F000001, 0), nullptr);
  // Port 443 is refused even with no option set, so no plain listener is opened there in place of
  // a TLS one.
  EXPECT_EQ(OpenListeningStream(443, 0, 0, 0x7F000001, 0), nullptr);
  EXPECT_EQ(CountSockets(), sockets + 1);
  ExpectSameLive(before, host().Live(), "TLS refusal");
  RegisterTlsLayer(registered);
}

// A TLS layer registered through the seam that makes counted sessions and
// notes what the network layer asks of it. It stands in for OpenSSL only to
// show what the network layer does with the sessions its records own; the
// TLS layer's own behaviour is tested with real peers.
class CountingTlsLayer final : public TlsLayer {
 public:
  // Sessions made and not yet freed. It must be back at 0 when the streams that own them are gone;
  // a second free would take it below 0.
  int live = 0;
  int alerts = 0;
  int globalsReleased = 0;
  // Makes both Prepare calls return null, as a layer does that cannot make a session.
  bool refuse = false;

  void SeedRandom() override {}
  void ReleaseGlobals() override { ++globalsReleased; }
  TlsSessionPtr PrepareClient(std::int32_t, std::string_view) override { return Make(); }
  TlsSessionPtr PrepareServer(std::int32_t, std::int32_t) override { return Make(); }
  void PlaceOver(TlsSession&, TlsTransport&) override {}
  // No certificate: a listening stream never accepts.
  bool ReadyToServe(const TlsSession&) const override { return false; }
  // What every handshake step answers (never done by default: a client's
  // handshake is under way, a server's waits).
  StepResult step = StepResult::kWantRead;
  StepResult Handshake(TlsSession&) override { return step; }
  IoResult Write(TlsSession&, std::span<const std::uint8_t>) override { return {0, IoStatus::kFailed, 0}; }
  std::int64_t Unfinished(TlsSession&) override { return 0; }
  IoResult Flush(TlsSession&) override { return {}; }
  IoResult Read(TlsSession&, std::span<std::uint8_t>) override { return {0, IoStatus::kAgain, 0}; }
  bool PeerClosed(TlsSession&) override { return false; }
  std::int64_t BytesBuffered(TlsSession&) override { return 0; }
  void SendCloseAlert(TlsSession&) override { ++alerts; }
  void FreeSession(TlsSession* session) noexcept override {
    delete reinterpret_cast<int*>(session);
    --live;
  }

 private:
  // A session is an int here: the network layer never looks inside one.
  TlsSessionPtr Make() {
    if (refuse) return nullptr;
    ++live;
    return Own(reinterpret_cast<TlsSession*>(new int(0)));
  }
};

class TlsSeamTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    previous_ = RegisteredTlsLayer();
    RegisterTlsLayer(&layer_);
  }
  void TearDown() override {
    NetTest::TearDown();
    RegisterTlsLayer(previous_);
  }
  // A client TLS stream in the table, connecting to a raw listener.
  std::int32_t OpenTlsClient(const RawListener& listener) {
    StreamRecord* record = OpenClientStream("127.0.0.1", listener.port, 0, 0x800, 0, 0);
    EXPECT_NE(record, nullptr);
    if (record == nullptr) return 0;
    EXPECT_EQ(record->Mode(), kModeTls);
    EXPECT_EQ(record->SessionLayer(), &layer_);
    return InsertStream(record);
  }

  // Lives as long as the test object, so the registered pointer stays valid until TearDown has put
  // the previous layer back.
  CountingTlsLayer layer_;
  TlsLayer* previous_ = nullptr;
};

TEST_F(TlsSeamTest, EveryWayATlsStreamEndsFreesItsSessionAndSocket) {
  const sim::LiveObjects before = host().Live();
  const int sockets = CountSockets();
  RawListener listener;
  const struct {
    const char* name;
    std::int32_t mode;
    int alerts;
  } releases[] = {{"release", kReleaseNormal, 1}, {"close shared", kReleaseCloseShared, 1}, {"abort", kReleaseAbort, 0}};
  for (const auto& c : releases) {
    layer_.alerts = 0;
    const std::int32_t client = OpenTlsClient(listener);
    ASSERT_GT(client, 0) << c.name;
    PushBackInput(LookupStream(client), "in", 2, false);
    const int accepted = listener.Accept();
    StreamRecord* server = OpenListeningStream(0, 0, 0x400, 0x7F000001, 0);
    ASSERT_NE(server, nullptr) << c.name;
    const std::int32_t serverHandle = InsertStream(server);
    EXPECT_EQ(layer_.live, 2) << c.name;
    EXPECT_EQ(ReleaseHandle(client, c.mode), 0) << c.name;
    EXPECT_EQ(ReleaseHandle(serverHandle, c.mode), 0) << c.name;
    ClosePeer(accepted);
    EXPECT_EQ(layer_.live, 0) << c.name;
    EXPECT_EQ(layer_.alerts, 2 * c.alerts) << c.name;
  }

  // Discarded while half made (the local port is taken): no close alert.
  EXPECT_EQ(OpenClientStream("127.0.0.1", listener.port, 0, 0x800, listener.port, 0x7F000001), nullptr);
  EXPECT_EQ(layer_.live, 0) << "discard";
  // The layer refuses a session: no stream, nothing open.
  layer_.refuse = true;
  EXPECT_EQ(OpenClientStream("127.0.0.1", listener.port, 0, 0x800, 0, 0), nullptr);
  EXPECT_EQ(OpenListeningStream(0, 0, 0x400, 0x7F000001, 0), nullptr);
  layer_.refuse = false;
  EXPECT_EQ(layer_.alerts, 0);
  EXPECT_EQ(CountSockets(), sockets + 1) << "only the raw listener";
  ExpectSameLive(before, host().Live(), "TLS release");
}

// What a handshake step answers is what the stream's wait watches for:
// wanting to read, the socket's readability; wanting to write, its
// writability; done, the handshake is over. Before its first step a
// connecting client waits for a writable socket.
TEST_F(TlsSeamTest, TheHandshakeStepsAnswerIsWhatTheStreamWaitsFor) {
  RawListener listener;
  const struct {
    StepResult step;
    StreamState state;
    bool inHandshake;
    bool waitsToWrite;
  } cases[] = {
      {StepResult::kWantRead, kConnecting, true, false},
      {StepResult::kWantWrite, kConnecting, true, true},
      {StepResult::kDone, kConnected, false, false},
      {StepResult::kFailed, kAborted, false, false},
  };
  for (const auto& c : cases) {
    const auto name = static_cast<int>(c.step);
    layer_.step = c.step;
    const std::int32_t handle = OpenTlsClient(listener);
    ASSERT_GT(handle, 0) << name;
    StreamRecord* record = LookupStream(handle);
    const int accepted = listener.Accept();
    ASSERT_EQ(record->State(), kConnecting) << name;
    EXPECT_FALSE(record->InHandshake()) << name << ": the first step waits for the next poll";
    EXPECT_TRUE(record->WaitsToWrite()) << name;
    EXPECT_EQ(PollStream(record, kStepOnly), c.state) << name;
    EXPECT_EQ(record->InHandshake(), c.inHandshake) << name;
    EXPECT_EQ(record->WaitsToWrite(), c.waitsToWrite) << name;
    EXPECT_EQ(ReleaseHandle(handle, kReleaseAbort), 0) << name;
    ::close(accepted);
  }
  layer_.step = StepResult::kWantRead;
}

TEST_F(TlsSeamTest, UnloadFreesEverySessionWithoutAlertThenTheLayersGlobals) {
  const sim::LiveObjects before = host().Live();
  const int sockets = CountSockets();
  RawListener listener;
  ASSERT_GT(OpenTlsClient(listener), 0);
  const int accepted = listener.Accept();
  StreamRecord* server = OpenListeningStream(0, 0, 0x400, 0x7F000001, 0);
  ASSERT_NE(server, nullptr);
  ASSERT_GT(InsertStream(server), 0);
  PushBackInput(server, "held", 4, false);
  ASSERT_EQ(layer_.live, 2);
  ShutdownNetwork();
  ClosePeer(accepted);
  EXPECT_EQ(layer_.live, 0);
  EXPECT_EQ(layer_.alerts, 0) << "unload sends no close alert";
  EXPECT_EQ(layer_.globalsReleased, 1);
  EXPECT_EQ(RegisteredTlsLayer(), nullptr) << "the next init registers the layer again";
  EXPECT_EQ(CountSockets(), sockets + 1);
  ExpectSameLive(before, host().Live(), "TLS unload");
  ResetNetworkState();
}

}  // namespace
}  // namespace uvo::test
