// Text addresses of both families, the order a connect by name tries them,
// and the race of connect attempts with the clock given by the test.
#include <thread>
#include <vector>

#include "net/address.h"
#include "net/connect_attempts.h"
#include "unit/net_support.h"

namespace uvo::test {
namespace {

using net::ConnectAttempts;
using platform::Endpoint;
using platform::Family;

Endpoint Parsed(std::string_view text) {
  Endpoint e;
  EXPECT_TRUE(net::ParseTextAddress(text, 0, e)) << text;
  return e;
}

TEST(TextAddresses, ParseAndFormatBothFamilies) {
  struct Case {
    const char* text;
    Family family;
    const char* formatted;  // nullptr: not an address
  };
  const Case cases[] = {
      {"192.0.2.1", Family::IPv4, "192.0.2.1"},
      {"::1", Family::IPv6, "::1"},
      {"[::1]", Family::IPv6, "::1"},
      {"2001:DB8:0:0:0:0:0:1", Family::IPv6, "2001:db8::1"},
      {"::ffff:127.0.0.1", Family::IPv6, "127.0.0.1"},  // mapped: shown as IPv4
      {"fe80::1%lo", Family::IPv6, "fe80::1%lo"},
      {"", Family::None, nullptr},
      {"[]", Family::None, nullptr},
      {"[::1", Family::None, nullptr},
      {"127.1", Family::None, nullptr},  // only dotted quads
      {"localhost", Family::None, nullptr},
      {"1.2.3.4.5", Family::None, nullptr},
      {"2001:db8::1::2", Family::None, nullptr},
  };
  for (const Case& c : cases) {
    Endpoint e;
    const bool parsed = net::ParseTextAddress(c.text, 80, e);
    EXPECT_EQ(parsed, c.formatted != nullptr) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(e.family, c.family) << c.text;
    EXPECT_EQ(e.port, 80) << c.text;
    EXPECT_EQ(net::EndpointText(e), c.formatted) << c.text;
  }
  const std::string withZero("::1\0", 4);
  Endpoint e;
  EXPECT_FALSE(net::ParseTextAddress(withZero, 0, e));
}

TEST(TextAddresses, IntegerFormIsIPv4OrMappedElseZero) {
  EXPECT_EQ(ntohl(platform::IPv4Of(Parsed("192.0.2.1"))), 0xC0000201u);
  EXPECT_EQ(ntohl(platform::IPv4Of(Parsed("::ffff:192.0.2.1"))), 0xC0000201u);
  EXPECT_EQ(platform::IPv4Of(Parsed("::1")), 0u);
  EXPECT_EQ(platform::IPv4Of(Parsed("2001:db8::c000:201")), 0u);
  EXPECT_EQ(net::EndpointText(platform::MappedToIPv6(Parsed("10.0.0.1"))), "10.0.0.1");
  EXPECT_EQ(platform::MappedToIPv6(Parsed("10.0.0.1")).family, Family::IPv6);
}

TEST(TextAddresses, FamiliesTakeTurnsFromTheFirstAnswersFamily) {
  const std::vector<Endpoint> found = {Parsed("2001:db8::1"), Parsed("2001:db8::2"), Parsed("2001:db8::3"),
                                       Parsed("192.0.2.1"), Parsed("192.0.2.2")};
  std::vector<std::string> order;
  for (const Endpoint& e : net::InterleaveFamilies(found)) order.push_back(net::EndpointText(e));
  EXPECT_EQ(order, (std::vector<std::string>{"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2",
                                             "2001:db8::3"}));
  order.clear();
  for (const Endpoint& e : net::InterleaveFamilies({Parsed("192.0.2.1"), Parsed("::1")})) {
    order.push_back(net::EndpointText(e));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"192.0.2.1", "::1"}));
}

TEST(TextAddresses, ConnectCandidatesRefuseWhatIsNoPeerAndLeaveNamesToTheResolver) {
  std::vector<Endpoint> candidates;
  std::string lookUp;
  for (const char* host : {"::", "[::]", "0.0.0.0", "255.255.255.255", "[::1", "a:b"}) {
    EXPECT_FALSE(net::ConnectCandidates(host, false, candidates, lookUp)) << host;
    EXPECT_TRUE(candidates.empty()) << host;
    EXPECT_EQ(lookUp, "") << host << ": nothing to look up";
  }
  EXPECT_FALSE(net::ConnectCandidates(std::string_view("::1\0", 4), false, candidates, lookUp));
  EXPECT_EQ(lookUp, "");
  EXPECT_FALSE(net::ConnectCandidates(std::string_view("host\0x", 6), false, candidates, lookUp));
  EXPECT_EQ(lookUp, "") << "a name with a 0 byte names nothing";
  EXPECT_FALSE(net::ConnectCandidates("::1", true, candidates, lookUp)) << "a local IPv4 address keeps IPv4 only";
  EXPECT_FALSE(net::ConnectCandidates("no-such-host.invalid", false, candidates, lookUp));
  EXPECT_EQ(lookUp, "no-such-host.invalid") << "a name is looked up, not resolved here";
  ASSERT_TRUE(net::ConnectCandidates("[::1]", false, candidates, lookUp));
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(net::EndpointText(candidates[0]), "::1");
  // What a look-up found is filtered and ordered the same way.
  const std::vector<Endpoint> found{Parsed("0.0.0.0"), Parsed("::1"), Parsed("127.0.0.1"), Parsed("::")};
  ASSERT_TRUE(net::CandidatesFromAnswer(found, false, candidates));
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(net::EndpointText(candidates[0]), "::1") << "families interleaved, no peers left out";
  EXPECT_EQ(net::EndpointText(candidates[1]), "127.0.0.1");
  EXPECT_FALSE(net::CandidatesFromAnswer({Parsed("::1")}, true, candidates));
}

// A listening socket on 127.0.0.1 whose backlog is full: a new connect to it
// stays under way (its handshake is not answered) for as long as it lives.
struct StalledListener {
  RawListener listener;
  std::vector<int> fillers;
  bool stalled = false;
  StalledListener() {
    ::listen(listener.fd, 0);
    for (int i = 0; i < 16 && !stalled; ++i) {
      const int fd = NewPeerSocket(AF_INET, SOCK_STREAM);
      SetPeerNonBlocking(fd, true);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(listener.port);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(fd);
      stalled = !PeerConnectFinishes(fd, 500);
    }
  }
  ~StalledListener() {
    for (int fd : fillers) ClosePeer(fd);
  }
};

Endpoint Loopback4(std::uint16_t port) { return platform::IPv4Endpoint(htonl(INADDR_LOOPBACK), port); }

// Steps until the race ends (each look is at the same moment `now`).
ConnectAttempts::Outcome StepUntilDone(ConnectAttempts& attempts, std::int64_t now) {
  for (int i = 0; i < 500; ++i) {
    const ConnectAttempts::Outcome outcome = attempts.Step(now);
    if (outcome != ConnectAttempts::Outcome::Pending) return outcome;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ConnectAttempts::Outcome::Pending;
}

// A raw listening socket on ::1 at a given port; fd -1 when the system has
// no IPv6 loopback or the port is taken there.
struct RawListener6 {
  int fd = -1;
  explicit RawListener6(std::uint16_t port) {
    fd = NewPeerSocket(AF_INET6, SOCK_STREAM);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    sa.sin6_port = htons(port);
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0)) {
      ClosePeer(fd);
      fd = -1;
    }
  }
  ~RawListener6() {
    if (fd >= 0) ClosePeer(fd);
  }
};

// 127.0.0.1 never answers, ::1 on the same port does: the IPv6 attempt
// starts exactly when the delay has passed (the clock is the test's), wins,
// and the stalled attempt is closed with it.
TEST(ConnectAttemptsTest, NextAddressStartsAfterTheDelayAndTheWinnerClosesTheRest) {
  StalledListener stalled;
  if (!stalled.stalled) GTEST_SKIP() << "this system answers every connect to a full backlog";
  RawListener6 answering(stalled.listener.port);
  if (answering.fd < 0) GTEST_SKIP() << "no IPv6 loopback";
  const int before = CountSockets();
  const std::int64_t t0 = 1'000'000'000;
  {
    ConnectAttempts attempts({Loopback4(0), Parsed("::1")}, stalled.listener.port, 0, Endpoint{});
    EXPECT_EQ(attempts.Step(t0), ConnectAttempts::Outcome::Pending);
    const platform::SocketHandle first = attempts.Current();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(attempts.Step(t0 + net::kAttemptDelayNanos - 1), ConnectAttempts::Outcome::Pending);
    EXPECT_EQ(attempts.Current(), first) << "no second attempt before the delay";
    EXPECT_EQ(CountSockets(), before + 1);
    ASSERT_EQ(StepUntilDone(attempts, t0 + net::kAttemptDelayNanos), ConnectAttempts::Outcome::Connected);
    const platform::SocketHandle winner = attempts.TakeFinal();
    EXPECT_NE(winner, first);
    Endpoint peer;
    ASSERT_TRUE(platform::PeerEndpoint(winner, peer));
    EXPECT_EQ(net::EndpointText(peer), "::1");
    EXPECT_EQ(CountSockets(), before + 1) << "the stalled attempt is closed";
    platform::CloseSocket(winner);
  }
  EXPECT_EQ(CountSockets(), before);
  // A race dropped while it runs leaves nothing open.
  {
    ConnectAttempts attempts({Loopback4(0), Loopback4(0)}, stalled.listener.port, 0, Endpoint{});
    attempts.Step(t0);
    attempts.Step(t0 + net::kAttemptDelayNanos);
    EXPECT_EQ(CountSockets(), before + 2);
  }
  EXPECT_EQ(CountSockets(), before);
}

// Refused addresses hand their turn on at once; when all fail the last
// attempt's socket is what remains.
TEST(ConnectAttemptsTest, FailuresMoveOnAtOnceAndAllFailedKeepsTheLastSocket) {
  std::uint16_t closed;
  {
    RawListener probe;
    closed = probe.port;
  }
  RawListener6 answering(closed);
  if (answering.fd < 0) GTEST_SKIP() << "no IPv6 loopback";
  const int before = CountSockets();
  const std::int64_t t0 = 1'000'000'000;
  {
    ConnectAttempts attempts({Loopback4(0), Parsed("::1")}, closed, 0, Endpoint{});
    // the clock never moves: only the refusal lets the second start
    ASSERT_EQ(StepUntilDone(attempts, t0), ConnectAttempts::Outcome::Connected);
    platform::CloseSocket(attempts.TakeFinal());
  }
  {
    ConnectAttempts attempts({Loopback4(0), Loopback4(0)}, closed, 0, Endpoint{});
    ASSERT_EQ(StepUntilDone(attempts, t0), ConnectAttempts::Outcome::Failed);
    const platform::SocketHandle last = attempts.TakeFinal();
    EXPECT_EQ(CountSockets(), before + 1);
    platform::CloseSocket(last);
  }
  EXPECT_EQ(CountSockets(), before);
}

}  // namespace
}  // namespace uvo::test
