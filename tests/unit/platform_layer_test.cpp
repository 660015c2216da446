// The platform layer alone, through its own headers: sockets on loopback,
// endpoints of both families, files by UTF-16 name, the local calendar, the
// clock and the seeding sources. No host and no operating-system header, so
// that it is built and run for every platform (Linux, and Windows under
// Wine) with nothing but the layer's units.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/calendar.h"
#include "platform/clock.h"
#include "platform/endpoint.h"
#include "platform/entropy.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "platform/system_calls.h"

namespace uvo::test {
namespace {

namespace fs = std::filesystem;
using namespace uvo::platform;

// Every polling loop on this fixture waits with this pause. Most run at most 1500 rounds, so a
// condition that never comes ends after roughly three seconds of sleeping instead of hanging the
// run.
void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

const Endpoint kLoopback = IPv4Endpoint(HostToNetwork32(0x7F000001), 0);

class PlatformLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartSockets()); }
  // Runs after the test body's own Socket objects are gone. A test that leaves early on a failed
  // ASSERT may still have a system call failure armed, and clearing it here keeps it from hitting
  // the next test.
  void TearDown() override {
    ClearSystemCallFailures();
    StopSockets();
  }

  // A non-blocking listening socket on 127.0.0.1 and its endpoint.
  static Socket Listening(Endpoint& at) {
    Socket listener(OpenTcpSocket(Family::IPv4));
    at = kLoopback;
    // The chain stops at the first step that fails, and its order matters: `at` goes into the bind
    // with port 0, and only after that can LocalEndpoint overwrite it with the port the system
    // chose. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(listener && SetReuseAddress(listener.get()) && BindEndpoint(listener.get(), at) &&
                Listen(listener.get(), 8) && SetNonBlocking(listener.get()) && LocalEndpoint(listener.get(), at));
    return listener;
  }
  // Needs a non-blocking listener: Accept then fails at once while no connection waits, and the
  // loop can try again. On a blocking one the first call could wait for ever. An empty Socket
  // means that nobody connected in time.
  static Socket AcceptOne(const Socket& listener) {
    for (int i = 0; i < 1500; ++i) {
      Socket accepted(Accept(listener.get()));
      if (accepted) return accepted;
      Pause();
    }
    return {};
  }
  // A non-blocking client connected to the listener, and the server's end.
  static void Pair(const Socket& listener, const Endpoint& at, Socket& client, Socket& server) {
    client = Socket(OpenTcpSocket(Family::IPv4));
    ASSERT_TRUE(client && SetNonBlocking(client.get()));
    // A non-blocking connect may finish at once or only start. POSIX systems report the second as
    // in progress and Windows as would block, so both are accepted, and any other error ends the
    // helper.
    if (!ConnectEndpoint(client.get(), at)) {
      ASSERT_TRUE(LastSocketError() == kErrInProgress || LastSocketError() == kErrWouldBlock) << LastSocketError();
    }
    server = AcceptOne(listener);
    ASSERT_TRUE(server);
    // A connecting socket turns writable when its connect has finished, which does not yet say
    // that it succeeded. The pending error read afterwards tells, and `pending` starts at -1 so
    // that a value never filled in cannot pass for 0.
    for (int i = 0; i < 1500 && !IsWritable(client.get()); ++i) Pause();
    int pending = -1;
    ASSERT_TRUE(PendingError(client.get(), pending));
    ASSERT_EQ(pending, 0);
  }
  // Bytes sent on one end reach the other a little later, even on loopback, so tests wait here
  // before they check an exact count. More bytes than `count` also satisfy it.
  static bool WaitReadable(SocketHandle socket, std::int64_t count) {
    for (int i = 0; i < 1500; ++i) {
      if (ReadableBytes(socket) >= count) return true;
      Pause();
    }
    return false;
  }
};

TEST_F(PlatformLayerTest, StreamSocketsMoveBytesCountThemAndSeeTheEnd) {
  Endpoint at;
  Socket listener = Listening(at);
  ASSERT_NE(at.port, 0);
  Socket client, server;
  Pair(listener, at, client, server);
  // Linux does not hand the listener's non-blocking mode on to an accepted socket, while Windows
  // does. Setting it here makes both alike; otherwise the receive on the drained socket below
  // would block.
  ASSERT_TRUE(SetNonBlocking(server.get()));
  EXPECT_EQ(Probe(server.get()), ProbeResult::Nothing);

  EXPECT_EQ(Send(client.get(), "hello", 5), 5);
  ASSERT_TRUE(WaitReadable(server.get(), 5));
  EXPECT_EQ(ReadableBytes(server.get()), 5) << "FIONREAD";
  // Nothing is the answer with five bytes waiting too, so it means that no end of the stream was
  // seen, not that there is no data.
  EXPECT_EQ(Probe(server.get()), ProbeResult::Nothing);
  EXPECT_EQ(ReadableBytes(server.get()), 5) << "the probe consumes nothing";
  // Results stand at the index of their socket. The server has five unread bytes and must be ready
  // to read; the client has room to send but has received nothing, so it is ready to write only.
  const SocketHandle both[2] = {server.get(), client.get()};
  std::uint8_t ready[2] = {};
  ASSERT_TRUE(CheckReadiness(both, 2, ready));
  EXPECT_NE(ready[0] & kReadyRead, 0);
  EXPECT_NE(ready[1] & kReadyWrite, 0);
  EXPECT_EQ(ready[1] & kReadyRead, 0);

  char buffer[16];
  EXPECT_EQ(Receive(server.get(), buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // The connection is open but drained, so the result is -1 with would block. After the client's
  // shutdown below, the same call gives 0, which marks the end of the stream.
  EXPECT_EQ(Receive(server.get(), buffer, sizeof buffer), -1);
  EXPECT_EQ(LastSocketError(), kErrWouldBlock);
  Endpoint peer;
  ASSERT_TRUE(PeerEndpoint(server.get(), peer));
  EXPECT_EQ(FormatAddress(peer), "127.0.0.1");
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  // The address comes back in network order but the port in host order, which is why only the
  // address is converted before the comparison.
  ASSERT_TRUE(LocalAddress(listener.get(), address, port));
  EXPECT_EQ(NetworkToHost32(address), 0x7F000001u);
  EXPECT_EQ(port, at.port);

  ASSERT_TRUE(ShutdownSend(client.get()));
  // Only the client's sending side is shut. The end travels like data and arrives a moment later,
  // so the probe is repeated until it sees it.
  for (int i = 0; i < 1500 && Probe(server.get()) != ProbeResult::Closed; ++i) Pause();
  EXPECT_EQ(Probe(server.get()), ProbeResult::Closed);
  EXPECT_EQ(Receive(server.get(), buffer, sizeof buffer), 0);
  // Release takes the handle out of the Socket object, so that its destructor does not close the
  // same handle a second time and the close's own result can be checked.
  EXPECT_EQ(CloseSocket(server.Release()), 0);
}

TEST_F(PlatformLayerTest, ARefusedConnectGives107AndAPortInUse100) {
  Endpoint at;
  std::uint16_t freePort = 0;
  {
    // Opened only to learn a port that was free a moment ago. The end of this block closes the
    // listener, so nobody listens there when the connect below is made.
    Socket gone = Listening(at);
    freePort = at.port;
  }
  Socket socket(OpenTcpSocket(Family::IPv4));
  ASSERT_TRUE(SetNonBlocking(socket.get()));
  Endpoint to = kLoopback;
  to.port = freePort;
  ASSERT_FALSE(ConnectEndpoint(socket.get(), to));
  int error = LastSocketError();
  // The refusal may come from the connect itself or only after it was started. In the second case
  // `error` is replaced by the socket's pending error, so the check below covers both ways. The
  // wait relies on IsWritable being true for a failed connect as well.
  if (error == kErrInProgress || error == kErrWouldBlock) {
    bool finished = false;
    for (int i = 0; i < 1500 && !finished; ++i) {
      finished = IsWritable(socket.get());
      if (!finished) Pause();
    }
    ASSERT_TRUE(finished);
    ASSERT_TRUE(PendingError(socket.get(), error));
  }
  EXPECT_EQ(error, kErrConnectionRefused);

  Socket first = Listening(at);
  Socket second(OpenTcpSocket(Family::IPv4));
  // `at` now holds the port on which `first` is listening. `second` does not set address reuse,
  // unlike the sockets made by Listening.
  EXPECT_FALSE(BindEndpoint(second.get(), at));
  EXPECT_EQ(LastSocketError(), kErrAddressInUse);
}

TEST_F(PlatformLayerTest, AnIPv6WildcardTakesIPv4PeersAndNamesResolve) {
  Socket dual(OpenTcpSocket(Family::IPv6));
  if (!dual) GTEST_SKIP() << "no IPv6 here";
  // The test sets no dual-stack option itself, so an IPv4 peer gets in only if the layer's own
  // open and bind leave the socket open to both families.
  ASSERT_TRUE(BindEndpoint(dual.get(), AnyAddress(Family::IPv6, 0)));
  ASSERT_TRUE(Listen(dual.get(), 4));
  ASSERT_TRUE(SetNonBlocking(dual.get()));
  Endpoint local;
  ASSERT_TRUE(LocalEndpoint(dual.get(), local));
  EXPECT_EQ(local.family, Family::IPv6);
  Socket client(OpenTcpSocket(Family::IPv4));
  Endpoint to = kLoopback;
  to.port = local.port;
  // Returns before anything is accepted, because the system completes the handshake for a
  // listening socket and queues the connection. That is why one thread can connect first and
  // accept afterwards.
  ASSERT_TRUE(ConnectEndpoint(client.get(), to));  // blocking
  Socket accepted = AcceptOne(dual);
  ASSERT_TRUE(accepted);
  Endpoint peer;
  ASSERT_TRUE(PeerEndpoint(accepted.get(), peer));
  EXPECT_EQ(peer.family, Family::IPv6) << "a mapped address";
  EXPECT_EQ(IPv4Of(peer), HostToNetwork32(0x7F000001));

  Endpoint parsed;
  ASSERT_TRUE(ParseNumericAddress("2001:db8::1", parsed));
  EXPECT_EQ(FormatAddress(parsed), "2001:db8::1");
  // The strict parser refuses short forms. The same text is an address for ParseLegacyIPv4, as the
  // table in a later test shows.
  EXPECT_FALSE(ParseNumericAddress("127.1", parsed));
  std::vector<Endpoint> found;
  EXPECT_TRUE(LookupAll("127.0.0.1", Family::None, found));
  // Exactly one entry: a numeric host must not be listed twice.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(IPv4Of(found[0]), HostToNetwork32(0x7F000001));
  EXPECT_EQ(LookupIPv4("127.0.0.1"), HostToNetwork32(0x7F000001));
  char name[256];
  ASSERT_TRUE(LookupName(HostToNetwork32(0x7F000001), kNameNumericOnly, name, sizeof name));
  EXPECT_STREQ(name, "127.0.0.1");
  ASSERT_TRUE(MachineName(name, sizeof name));
  EXPECT_GT(std::string(name).size(), 0u);
}

TEST_F(PlatformLayerTest, ADatagramLongerThanTheBufferFailsWith115AndIsConsumed) {
  Socket receiver(OpenUdpSocket(Family::IPv4)), sender(OpenUdpSocket(Family::IPv4));
  ASSERT_TRUE(BindEndpoint(receiver.get(), kLoopback));
  ASSERT_TRUE(SetNonBlocking(receiver.get()));
  Endpoint at;
  ASSERT_TRUE(LocalEndpoint(receiver.get(), at));
  // Both datagrams are queued before the first receive: ten bytes, which cannot fit the buffer of
  // four, then two bytes, which can.
  ASSERT_EQ(SendToEndpoint(sender.get(), "0123456789", 10, at), 10);
  ASSERT_EQ(SendToEndpoint(sender.get(), "ok", 2, at), 2);
  char buffer[4];
  Endpoint from;
  std::int64_t got = -1;
  for (int i = 0; i < 1500; ++i) {
    got = ReceiveFromEndpoint(receiver.get(), buffer, sizeof buffer, from);
    // Only would block is worth another try. The oversized datagram ends the loop with its own
    // error, so the error checked below is that of the last receive.
    if (got >= 0 || LastSocketError() != kErrWouldBlock) break;
    Pause();
  }
  EXPECT_EQ(got, -1);
  EXPECT_EQ(LastSocketError(), kErrMessageSize);
  // Getting the two bytes of the second datagram shows that the rest of the first was dropped with
  // it rather than kept for the next receive.
  EXPECT_EQ(ReceiveFromEndpoint(receiver.get(), buffer, sizeof buffer, from), 2) << "the long one is gone";
  EXPECT_EQ(IPv4Of(from), HostToNetwork32(0x7F000001));
}

// The n-th call of an entry fails, as often as armed, and only that entry.
TEST_F(PlatformLayerTest, TheTableFailsTheNthCallOfAnEntryAsOftenAsArmed) {
  // The counts may already include calls made by earlier tests in this process, so the checks
  // below compare differences.
  const std::uint64_t before = SystemCallCount(SystemCall::kSocketOpen);
  const std::uint64_t failedBefore = SystemCallFailures(SystemCall::kSocketOpen);
  // The first 2 is the call to fail, counted from now, and the last 2 is how many calls fail in a
  // row. Of the five opens below, the first succeeds, the second and third fail, and the fourth
  // and fifth succeed again.
  FailSystemCall(SystemCall::kSocketOpen, 2, SystemFailure::kTooManyOpen, 2);
  std::vector<bool> opened;
  for (int i = 0; i < 5; ++i) {
    Socket socket(OpenTcpSocket(Family::IPv4));
    opened.push_back(static_cast<bool>(socket));
    if (!socket) {
      EXPECT_EQ(LastSocketError(), 24) << "too many open: 24 on every platform";
    }
  }
  EXPECT_EQ(opened, (std::vector<bool>{true, false, false, true, true}));
  // A call made to fail is counted as a call too: five opens, of which two failed.
  EXPECT_EQ(SystemCallCount(SystemCall::kSocketOpen) - before, 5u);
  EXPECT_EQ(SystemCallFailures(SystemCall::kSocketOpen) - failedBefore, 2u);

  // times 0: every call from the nth on, until cleared.
  FailSystemCall(SystemCall::kSocketOpen, 1, SystemFailure::kNoBuffers, 0);
  // Opening an IPv6 socket goes through the same entry as IPv4, so the armed failure catches it as
  // well.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OpenTcpSocket(Family::IPv6), kNoSocket);
  EXPECT_EQ(LastSocketError(), 119);
  ClearSystemCallFailures();
  Socket socket(OpenTcpSocket(Family::IPv4));
  EXPECT_TRUE(socket);
  EXPECT_EQ(SystemCallName(SystemCall::kSend), "send");
  EXPECT_EQ(SystemCallName(SystemCall::kFileRename), "file_rename");
}

// Each failure, as the system reports it, reaches the caller as the number
// of UVO's table: the same on every platform.
TEST_F(PlatformLayerTest, InjectedSystemErrorsGiveUvoNumbers) {
  Endpoint at;
  Socket listener = Listening(at);
  Socket client, server;
  Pair(listener, at, client, server);
  const SocketHandle connected = client.get();
  char byte = 0;
  // The layer's call: the last socket error when it failed, -1 when not.
  const auto error = [](bool failed) { return failed ? LastSocketError() : -1; };
  // Each row pairs an entry of the table with a layer call that goes through it. `fail` makes that
  // call only when invoked, after the loop has armed the failure, and returns the number the
  // caller would see.
  struct Case {
    SystemCall call;
    SystemFailure failure;
    int number;
    std::function<int()> fail;
  } cases[] = {
      {SystemCall::kSend, SystemFailure::kConnectionReset, 108,
       [&] { return error(Send(connected, "x", 1) < 0); }},
      {SystemCall::kReceive, SystemFailure::kConnectionAborted, 106,
       [&] { return error(Receive(connected, &byte, 1) < 0); }},
      {SystemCall::kSend, SystemFailure::kNetworkDown, 116,
       [&] { return error(Send(connected, "x", 1) < 0); }},
      {SystemCall::kReceive, SystemFailure::kWouldBlock, 140,
       [&] { return error(Receive(connected, &byte, 1) < 0); }},
      {SystemCall::kShutdown, SystemFailure::kInvalidArgument, 22,
       [&] { return error(!ShutdownSend(connected)); }},
      {SystemCall::kSetOption, SystemFailure::kNoBuffers, 119,
       [&] { return error(!SetKeepAlive(connected)); }},
      {SystemCall::kPoll, SystemFailure::kInvalidArgument, 22,
       [&] {
         std::uint8_t ready = 0;
         return error(!CheckReadiness(&connected, 1, &ready));
       }},
      {SystemCall::kBind, SystemFailure::kAddressInUse, 100,
       [&] {
         // The connected client cannot be bound again, so this row opens its own socket. The open
         // goes through another entry and does not use up the failure armed for the bind.
         Socket socket(OpenTcpSocket(Family::IPv4));
         return error(!BindEndpoint(socket.get(), AnyAddress(Family::IPv4, 0)));
       }},
      {SystemCall::kConnect, SystemFailure::kConnectionRefused, 107,
       [&] {
         Socket socket(OpenTcpSocket(Family::IPv4));
         return error(!ConnectEndpoint(
             socket.get(), IPv4Endpoint(HostToNetwork32(0x7F000001), 9)));
       }},
  };
  for (const Case& c : cases) {
    // Armed for the very next call of the entry and cleared after each row, so that a row whose
    // call did not reach its entry cannot spoil the next one.
    FailSystemCall(c.call, 1, c.failure);
    EXPECT_EQ(c.fail(), c.number) << SystemCallName(c.call);
    ClearSystemCallFailures();
  }
  // A failed count of readable bytes is none, never a negative count.
  ASSERT_EQ(Send(server.get(), "abc", 3), 3);
  // The injected resets and aborts did not touch the real connection, which still carries these
  // three bytes.
  ASSERT_TRUE(WaitReadable(connected, 3));
  FailSystemCall(SystemCall::kReadableCount, 1, SystemFailure::kNetworkDown);
  // The 0 alone looks like an empty socket; the last socket error tells the difference. The next
  // call finds all three bytes, since the failure was armed for one call and nothing was consumed.
  EXPECT_EQ(ReadableBytes(connected), 0);
  EXPECT_EQ(LastSocketError(), 116);
  EXPECT_EQ(ReadableBytes(connected), 3);
}

// Sending to a peer that has gone is a result, never a signal: the send
// fails with a broken pipe (32) or a reset or abort (108, 106, which is what
// Windows reports), and the process goes on.
TEST_F(PlatformLayerTest, SendingToAPeerThatHasGoneFailsWithoutASignal) {
  Endpoint at;
  Socket listener = Listening(at);
  Socket client, server;
  Pair(listener, at, client, server);
  server.Close();
  const std::string chunk(65536, 's');
  int error = 0;
  // The first sends can still succeed, because the reset comes back only after data has reached
  // the closed end. A full send buffer is no answer either, so would block is skipped until a real
  // error appears.
  for (int i = 0; i < 2000 && error == 0; ++i) {
    if (Send(client.get(), chunk.data(), static_cast<std::int64_t>(chunk.size())) < 0 &&
        LastSocketError() != kErrWouldBlock) {
      error = LastSocketError();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(error == kErrBrokenPipe || error == kErrConnectionReset ||
              error == kErrConnectionAborted)
      << error;
}

// The numeric IPv4 forms the system's resolver takes besides dotted quads,
// parsed alike on every platform (Windows has no inet_aton).
TEST(PlatformNames, LegacyIPv4FormsAreAddressesAndNothingElseIs) {
  // The text is a std::string so that its length counts: the row holding "1" and a NUL has two
  // characters and must be refused, though a C string would end after the "1".
  struct Case {
    std::string text;
    bool parses;
    std::uint32_t address;  // host order
  };
  // The last number fills all bytes that the ones before it leave. In "10.65536" it has 24 bits,
  // and 65536 is 0x010000, giving 0x0A010000. In "1.2.65535" it has 16 bits, so 65535 fits and
  // 65536 is refused. A leading 0x means hexadecimal and a leading 0 octal: "0177" is 127, and
  // "08" fails because 8 is no octal digit. Signs, blanks, empty parts and a fifth part are
  // refused.
  const std::vector<Case> cases = {
      {"127.1", true, 0x7F000001},          {"0x7f.0.0.1", true, 0x7F000001},
      {"2130706433", true, 0x7F000001},     {"0177.0.0.01", true, 0x7F000001},
      {"10.65536", true, 0x0A010000},       {"1.2.3", true, 0x01020003},
      {"1.2.65535", true, 0x0102FFFF},      {"1.16777215", true, 0x01FFFFFF},
      {"255.255.255.255", true, 0xFFFFFFFF}, {"0xFFFFFFFF", true, 0xFFFFFFFF},
      {"037777777777", true, 0xFFFFFFFF},   {"0X1F", true, 31},
      {"0", true, 0},                       {"00.0x0.000.0", true, 0},
      {"1.2.65536", false, 0},              {"1.16777216", false, 0},
      {"4294967296", false, 0},             {"0x100000000", false, 0},
      {"99999999999999999999", false, 0},   {"256.0.0.1", false, 0},
      {"1.2.3.256", false, 0},              {"1.2.3.4.5", false, 0},
      {"1..2", false, 0},                   {"1.2.3.", false, 0},
      {".1", false, 0},                     {"", false, 0},
      {"0x", false, 0},                     {"0x.1", false, 0},
      {"08", false, 0},                     {"0x1g", false, 0},
      {"127.0.0.1 ", false, 0},             {"1.2.3.4 x", false, 0},
      {" 1", false, 0},                     {"localhost", false, 0},
      {"-1", false, 0},                     {"+1", false, 0},
      {std::string("1\0", 2), false, 0},    {"::1", false, 0},
      {std::string(300, '1'), false, 0},
  };
  for (const Case& c : cases) {
    Endpoint parsed;
    // A port other than 0 shows that the parser resets the endpoint whether or not the text
    // parses. After a refusal the family is None, so no old address can be taken for a result.
    parsed.port = 7;
    EXPECT_EQ(ParseLegacyIPv4(c.text, parsed), c.parses) << c.text;
    EXPECT_EQ(parsed.port, 0) << c.text;
    if (c.parses) {
      EXPECT_EQ(parsed.family, Family::IPv4) << c.text;
      EXPECT_EQ(IPv4Of(parsed), HostToNetwork32(c.address)) << c.text;
    } else {
      EXPECT_EQ(parsed.family, Family::None) << c.text;
    }
  }
}

// What the resolver library is handed: the system's socket addresses of
// either family both ways, its family constants, the hosts file.
TEST(PlatformNames, SystemAddressesGoBothWaysAndTheHostsFileIsARegularFile) {
  Endpoint v6;
  ASSERT_TRUE(ParseNumericAddress("2001:db8::5", v6));
  v6.port = 5353;
  v6.scope = 3;
  // Each endpoint goes to the system's form and back. The length differs by family, and the exact
  // length is also the least that is accepted: one byte less must fail.
  for (const Endpoint& endpoint : {IPv4Endpoint(HostToNetwork32(0xC0000201), 53), v6}) {
    unsigned char storage[kSystemAddressRoom] = {};
    const std::size_t length = ToSystemAddress(endpoint, storage);
    ASSERT_GT(length, 0u);
    Endpoint back;
    ASSERT_TRUE(FromSystemAddress(storage, length, back));
    EXPECT_TRUE(back.SameAddress(endpoint));
    EXPECT_EQ(back.port, endpoint.port);
    Endpoint cut;
    EXPECT_FALSE(FromSystemAddress(storage, length - 1, cut)) << "a truncated address";
  }
  unsigned char none[kSystemAddressRoom] = {};
  EXPECT_EQ(ToSystemAddress(Endpoint{}, none), 0u);
  Endpoint back;
  // The room is large enough here, so it is the missing family that makes the conversion fail.
  EXPECT_FALSE(FromSystemAddress(none, sizeof none, back));
  EXPECT_FALSE(FromSystemAddress(nullptr, 16, back));
  EXPECT_NE(SystemFamily(Family::IPv4), SystemFamily(Family::IPv6));
  EXPECT_NE(SystemFamily(Family::IPv4), SystemFamily(Family::None));
  EXPECT_NE(SystemFamily(Family::IPv6), SystemFamily(Family::None));

  const std::string hosts = HostsFilePath();
#ifdef _WIN32
  // The expected ending has 8 + 4 + 6 = 18 characters. This must stop the test first: on a shorter
  // path the subtraction below would wrap round and substr would throw.
  ASSERT_GT(hosts.size(), 18u);
  EXPECT_EQ(hosts.substr(hosts.size() - 18), "\\drivers\\etc\\hosts");
  EXPECT_EQ(hosts[1], ':') << hosts;
#else
  EXPECT_EQ(hosts, "/etc/hosts");
#endif
  EXPECT_EQ(RegularFileAt(hosts), 0) << hosts;
  const ResolverOptions options = SystemResolverOptions();
  // The values depend on the machine's own settings, so only their ranges are checked.
  EXPECT_GE(options.timeoutSeconds, 0);
  EXPECT_LE(options.timeoutSeconds, 30);
  EXPECT_GE(options.attempts, 0);
  EXPECT_LE(options.attempts, 5);
}

// UVO's numbers and the platform's codes, both ways: what the engine acts
// on comes back as itself (OpenSSL names system errors by the platform's
// codes).
TEST(PlatformErrors, TheEnginesNumbersGoToThePlatformsCodesAndBack) {
  for (const int number : {kErrInterrupted, kErrAddressInUse, kErrAlreadyInProgress, kErrConnectionAborted,
                           kErrConnectionRefused, kErrConnectionReset, kErrInProgress, kErrIsConnected,
                           kErrMessageSize, kErrNetworkDown, kErrNetworkReset, kErrNotConnected, kErrWouldBlock}) {
    EXPECT_EQ(ErrorNumber(PlatformErrorOf(number)), number) << number;
  }
  // Only numbers that must differ from the platform's are listed. A reset, for example, is 108
  // here but 104 on Linux, so code that forgot to convert would be noticed.
  for (const int number : {kErrConnectionReset, kErrConnectionRefused, kErrWouldBlock, kErrInProgress}) {
    EXPECT_NE(PlatformErrorOf(number), number) << number << " is a platform code of its own";
  }
  EXPECT_EQ(ErrorNumber(0), 0);
  EXPECT_EQ(PlatformErrorOf(0), 0);
  EXPECT_EQ(ErrorNumber(424242), 424242) << "unlisted codes pass unchanged";
}

// --- Files ---

class PlatformFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps runs that share the temporary folder apart, so that counts of
    // entries see only this test's files.
    std::random_device seed;
    // A folder whose own name is beyond ASCII, so that every path is.
    folder_ = fs::temp_directory_path() / fs::path(u"uvo-\u00e9\u6f22\U0001F600-" + Digits(seed()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    ClearSystemCallFailures();
    std::error_code ignored;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    fs::remove_all(folder_, ignored);
  }
  static std::u16string Digits(unsigned n) {
    // Decimal digits are ASCII, so widening them one by one gives valid UTF-16.
    const std::string text = std::to_string(n);
    return std::u16string(text.begin(), text.end());
  }
  // The path of a name in the folder, with the system's separator.
  std::u16string Path(std::u16string_view name) const {
    return folder_.u16string() + DirectorySeparator() + std::u16string(name);
  }
  // Reads through the standard library rather than the layer, so names and bytes are checked
  // independently. A missing file also gives an empty string, so this alone does not show that a
  // file exists.
  std::string Contents(std::u16string_view name) const {
    std::ifstream in(folder_ / fs::path(std::u16string(name)), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Counts everything in the folder, which is how the tests notice a temporary file left behind.
  std::size_t Entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
  }
  // Returns the first error met, or 0. The result of Close is passed on because a write can fail
  // as late as that.
  static int Put(std::u16string_view path, std::string_view bytes) {
    File file;
    if (const int error = OpenFileForWriting(path, &file); error != 0) return error;
    if (const int error = file.Write(bytes.data(), bytes.size()); error != 0) return error;
    return file.Close();
  }

  fs::path folder_;
};

TEST_F(PlatformFilesTest, FilesAreOpenedByTheirUtf16Names) {
  const std::u16string path = Path(u"f\u00e9\u5b57\U0001F4C4.bin");
  File file;
  bool created = false;
  ASSERT_EQ(OpenFileForWriting(path, &file, nullptr, &created), 0);
  EXPECT_TRUE(created);
  ASSERT_EQ(file.Write("abcdef", 6), 0);
  ASSERT_EQ(file.Close(), 0);
  EXPECT_EQ(Contents(u"f\u00e9\u5b57\U0001F4C4.bin"), "abcdef") << "the name the system shows is the same";
  std::int64_t size = 0;
  ASSERT_EQ(FileSize(path, &size), 0);
  EXPECT_EQ(size, 6);

  File reader;
  ASSERT_EQ(OpenFileForReading(path, &reader), 0);
  char bytes[16];
  std::size_t count = 0;
  ASSERT_EQ(reader.Seek(2), 0);
  // Asking for 16 bytes with four left is no error: the result is 0 and `count` says how many
  // came.
  ASSERT_EQ(reader.ReadFull(bytes, sizeof bytes, &count), 0);
  EXPECT_EQ(std::string(bytes, count), "cdef");
  // An output naming the file being read is refused, and the file kept.
  File writer;
  // Passing the open reader lets the layer see that both are one file. The contents checked next
  // show that it refuses before emptying anything.
  EXPECT_EQ(OpenFileForWriting(path, &writer, &reader), 22);
  EXPECT_EQ(Contents(u"f\u00e9\u5b57\U0001F4C4.bin"), "abcdef");
  EXPECT_EQ(OpenFileForWriting(path, &writer, nullptr, &created), 0);
  EXPECT_FALSE(created) << "it was there";
  writer.Close();
  EXPECT_EQ(Contents(u"f\u00e9\u5b57\U0001F4C4.bin"), "") << "emptied";

  File appender;
  ASSERT_EQ(OpenFileForAppending(path, &appender), 0);
  ASSERT_EQ(appender.Write("xy", 2), 0);
  appender.Close();
  // Opened a second time so that "z" must land after "xy": appending neither empties the file nor
  // starts at its beginning.
  ASSERT_EQ(OpenFileForAppending(path, &appender), 0);
  ASSERT_EQ(appender.Write("z", 1), 0);
  appender.Close();
  EXPECT_EQ(Contents(u"f\u00e9\u5b57\U0001F4C4.bin"), "xyz");

  std::string native;
  ASSERT_EQ(NativePath(path, &native), 0);
  EXPECT_EQ(RegularFileAt(native), 0);
  std::string folder;
  ASSERT_EQ(NativePath(folder_.u16string(), &folder), 0);
  EXPECT_EQ(RegularFileAt(folder), 21) << "EISDIR";
  const FileStamp stamp = StampOfNativePath(native);
  EXPECT_TRUE(stamp.exists);
  EXPECT_EQ(stamp.size, 3);
  EXPECT_FALSE(StampOfNativePath(native + "-missing").exists);
  // Closed before the removal because Windows can refuse to remove a file that is still open.
  reader.Close();
  EXPECT_EQ(RemoveFile(path), 0);
  EXPECT_EQ(FileSize(path, &size), 2) << "ENOENT";
}

TEST_F(PlatformFilesTest, NamesThatNameNoFileAreRefused) {
  File file;
  EXPECT_EQ(OpenFileForReading(u"", &file), 2);
  std::u16string surrogate = Path(u"x");
  // A high surrogate with nothing after it is not valid UTF-16 and cannot be converted to another
  // encoding, hence the error.
  surrogate += u'\xD800';
  std::string native;
  EXPECT_EQ(NativePath(surrogate, &native), EILSEQ);
  EXPECT_EQ(OpenFileForWriting(surrogate, &file), EILSEQ);
  std::u16string cut = Path(u"x");
  // Systems that take names ending at a NUL would see only the part before it and make the file
  // "x" instead, so the name is refused whole.
  cut += u'\0';
  cut += u"y";
  EXPECT_EQ(OpenFileForWriting(cut, &file), 22);
  EXPECT_EQ(Entries(), 0u) << "nothing made";
  // A folder is no file to write, on every platform with the same number.
  EXPECT_EQ(OpenFileForWriting(folder_.u16string(), &file), 21);
  EXPECT_EQ(OpenFileForAppending(folder_.u16string(), &file), 21);
  Replacement replacement;
  EXPECT_EQ(OpenReplacement(folder_.u16string(), nullptr, &file, &replacement), 21);
  EXPECT_EQ(Entries(), 0u);
}

TEST_F(PlatformFilesTest, AReplacementChangesTheFileOnlyWhenCommitted) {
  const std::u16string path = Path(u"\u6f22\u5b57.out");
  ASSERT_EQ(Put(path, "old"), 0);
  Replacement replacement;
  File file;
  // The order is open, write, close, then commit or discard. Writing goes to a temporary file, so
  // the destination keeps its old bytes until the commit moves the new file over it.
  ASSERT_EQ(OpenReplacement(path, nullptr, &file, &replacement), 0);
  ASSERT_FALSE(replacement.temporary.empty()) << "a regular file is replaced by a new one";
  ASSERT_EQ(file.Write("new bytes", 9), 0);
  ASSERT_EQ(file.Close(), 0);
  EXPECT_EQ(Contents(u"\u6f22\u5b57.out"), "old") << "until committed";
  ASSERT_EQ(CommitReplacement(&replacement), 0);
  EXPECT_EQ(Contents(u"\u6f22\u5b57.out"), "new bytes");
  EXPECT_EQ(Entries(), 1u);

  // Discarded: nothing left behind, the file as it was.
  ASSERT_EQ(OpenReplacement(path, nullptr, &file, &replacement), 0);
  ASSERT_EQ(file.Write("lost", 4), 0);
  file.Close();
  DiscardReplacement(&replacement);
  EXPECT_EQ(Contents(u"\u6f22\u5b57.out"), "new bytes");
  EXPECT_EQ(Entries(), 1u);

  // A move the system refuses, a full disk: the same.
  ASSERT_EQ(OpenReplacement(path, nullptr, &file, &replacement), 0);
  ASSERT_EQ(file.Write("refused", 7), 0);
  file.Close();
  // Armed only after the write and close have succeeded, so that the commit's own move is what
  // fails. No discard follows, so the single entry left shows that a failed commit removes its
  // temporary file.
  FailSystemCall(SystemCall::kFileRename, 1, SystemFailure::kAccessDenied);
  EXPECT_EQ(CommitReplacement(&replacement), 13);
  EXPECT_EQ(Contents(u"\u6f22\u5b57.out"), "new bytes");
  EXPECT_EQ(Entries(), 1u);
  ASSERT_EQ(OpenReplacement(path, nullptr, &file, &replacement), 0);
  FailSystemCall(SystemCall::kFileWrite, 1, SystemFailure::kDiskFull);
  EXPECT_EQ(file.Write("full", 4), 28);
  file.Close();
  // Unlike a refused commit, a failed write leaves the temporary file to the caller, who has to
  // discard it.
  DiscardReplacement(&replacement);
  EXPECT_EQ(Entries(), 1u);

  // A missing destination is made on commit; the input itself is refused.
  const std::u16string fresh = Path(u"\U0001F600");
  ASSERT_EQ(OpenReplacement(fresh, nullptr, &file, &replacement), 0);
  ASSERT_EQ(file.Write("made", 4), 0);
  file.Close();
  ASSERT_EQ(CommitReplacement(&replacement), 0);
  EXPECT_EQ(Contents(u"\U0001F600"), "made");
  File input;
  ASSERT_EQ(OpenFileForReading(fresh, &input), 0);
  // Naming the file being read as the destination is refused with no temporary file made: the two
  // entries are the two finished files.
  EXPECT_EQ(OpenReplacement(fresh, &input, &file, &replacement), 22);
  EXPECT_EQ(Entries(), 2u);
}

// A whole regular file by native name, and a regular file opened only as
// its path is written: every platform refuses the same things alike.
TEST_F(PlatformFilesTest, RegularFilesAreReadAndOpenedOnlyAsTheirPathsSay) {
  const std::u16string path = Path(u"\u00e9.pem");
  ASSERT_EQ(Put(path, "certificate"), 0);
  std::string native, folder, bytes;
  ASSERT_EQ(NativePath(path, &native), 0);
  ASSERT_EQ(NativePath(folder_.u16string(), &folder), 0);
  EXPECT_EQ(ReadRegularFile(native, 100, &bytes), 0);
  EXPECT_EQ(bytes, "certificate");
  // The file has 11 bytes. Above the limit the read fails rather than returning the first five.
  EXPECT_EQ(ReadRegularFile(native, 5, &bytes), 27) << "EFBIG";
  EXPECT_EQ(ReadRegularFile(folder, 100, &bytes), 21) << "EISDIR";
  EXPECT_EQ(ReadRegularFile(native + "-missing", 100, &bytes), 2);
  EXPECT_NE(SearchPathSeparator(), static_cast<char>(DirectorySeparator()));

  File file;
  ASSERT_EQ(OpenRegularFileWithoutLinks(path, &file), 0);
  char read[32];
  std::size_t count = 0;
  ASSERT_EQ(file.ReadFull(read, sizeof read, &count), 0);
  EXPECT_EQ(std::string(read, count), "certificate");
  file.Close();
  // This path and the one through ".." below lead to a file that exists, so the refusal can only
  // come from how they are written. That is also why "sub" is really created.
  const std::u16string dotted = folder_.u16string() + DirectorySeparator() + u"." + DirectorySeparator() + u"\u00e9.pem";
  EXPECT_EQ(OpenRegularFileWithoutLinks(dotted, &file), 22) << "a \".\" part";
  fs::create_directories(folder_ / "sub");
  const std::u16string up = Path(u"sub") + DirectorySeparator() + u".." + DirectorySeparator() + u"\u00e9.pem";
  EXPECT_EQ(OpenRegularFileWithoutLinks(up, &file), 22) << "a \"..\" part";
  EXPECT_EQ(OpenRegularFileWithoutLinks(Path(u"sub"), &file), 22) << "a folder is no regular file";
  EXPECT_EQ(OpenRegularFileWithoutLinks(Path(u"missing"), &file), 2);

  // Links, where this system lets a test make them.
  std::error_code error;
  fs::create_symlink(folder_ / fs::path(u"\u00e9.pem"), folder_ / "link.pem", error);
  // Making links can need a special right on Windows, so the check is skipped where creation
  // fails.
  if (!error) {
    EXPECT_NE(OpenRegularFileWithoutLinks(Path(u"link.pem"), &file), 0) << "the last part a link";
    EXPECT_FALSE(file.IsOpen());
  }
  fs::create_directory_symlink(folder_ / "sub", folder_ / "linked", error);
  if (!error) {
    ASSERT_EQ(Put(Path(u"sub") + DirectorySeparator() + u"inner", "x"), 0);
    EXPECT_NE(OpenRegularFileWithoutLinks(Path(u"linked") + DirectorySeparator() + u"inner", &file), 0)
        << "a folder on the way a link";
    // The same file through the real folder opens, which shows that the link alone caused the
    // refusal above.
    EXPECT_EQ(OpenRegularFileWithoutLinks(Path(u"sub") + DirectorySeparator() + u"inner", &file), 0);
  }
}

TEST_F(PlatformFilesTest, SizesAndOffsetsAre64Bit) {
  const std::u16string path = Path(u"huge");
  File file;
  ASSERT_EQ(OpenFileForWriting(path, &file), 0);
  // 2147483648 is one more than a signed 32-bit number holds, so an offset cut to 32 bits would
  // turn negative. Writing one byte there makes the size 2147483649.
  const std::int64_t offset = std::int64_t{1} << 31;
  ASSERT_EQ(file.Seek(offset), 0);
  ASSERT_EQ(file.Write("x", 1), 0);
  std::int64_t size = 0;
  ASSERT_EQ(file.Size(&size), 0);
  EXPECT_EQ(size, offset + 1);
  file.Close();
  ASSERT_EQ(FileSize(path, &size), 0);
  EXPECT_EQ(size, offset + 1);
  File reader;
  ASSERT_EQ(OpenFileForReading(path, &reader), 0);
  ASSERT_EQ(reader.Seek(offset), 0);
  char byte = 0;
  std::size_t count = 0;
  ASSERT_EQ(reader.Read(&byte, 1, &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(byte, 'x');
  FileIdentity identity;
  ASSERT_EQ(reader.Identity(&identity), 0);
  File second;
  ASSERT_EQ(reader.Duplicate(&second), 0);
  EXPECT_TRUE(second.SameFileAs(reader));
  reader.Close();
  second.Close();
  // The identity was taken from the open file and outlives it. Both handles are closed first, and
  // the path is removed only if it still names that same file.
  ASSERT_EQ(RemoveIfSameFile(path, identity), 0);
  EXPECT_EQ(FileSize(path, &size), 2);
}

// --- Calendar, clock, seeding sources ---

TEST(PlatformTime, LocalCalendarClockAndSeedingSources) {
  // The third value is beyond signed 32 bits and the fourth beyond unsigned 32 bits as well. Going
  // to local fields and back must give the same second, whatever zone the machine is in.
  for (const std::int64_t seconds : {std::int64_t{0}, std::int64_t{1262304000}, std::int64_t{4102444800},
                                     std::int64_t{32503593600}}) {
    const auto local = LocalBreakDown(seconds);
    ASSERT_TRUE(local.has_value()) << seconds << ": 64-bit times, to the year 2999";
    const auto back = LocalBuildUp(*local);
    ASSERT_TRUE(back.has_value()) << seconds;
    EXPECT_EQ(*back, seconds);
    EXPECT_FALSE(LocalZoneName(*local).empty());
  }
  const std::int64_t before = MonotonicNanos();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Asks for 4 ms after a sleep of 5 ms, which leaves room for a coarse clock.
  EXPECT_GE(MonotonicNanos() - before, 4000000);
  unsigned char memory[64] = {};
  EXPECT_GT(MemoryStatus(memory, sizeof memory), 0u);
  EXPECT_NE(ProcessId(), 0u);
  // tm_year counts from 1900, so 126 stands for 2026. A machine whose clock is set earlier fails
  // here.
  EXPECT_GE(CurrentUtcFields().tm_year, 126);
}

}  // namespace
}  // namespace uvo::test
