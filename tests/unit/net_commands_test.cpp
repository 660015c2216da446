// The network commands through the entry point (the handle table, the
// unload event), and UVO streams talking to peers UVO did not write.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "callback_timing.h"
#include "net/stream_wait.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "support/process.h"
#include "unit/net_support.h"

namespace uvo::test {
namespace {

using sim::Value;
constexpr std::int64_t kLoopback = 0x7F000001;

// Calls the commands by name, as a host does, so the handle table and the argument conversion are
// tested along with the network code. The open helpers pass a refusal on as handle 0 and assert
// nothing themselves.
class NetCommandsTest : public HostTest {
 protected:
  // Port 0 lets the system choose a free port, which LocalPort then reads back. A given port joins
  // the listeners already on it.
  std::int64_t Listen(std::int64_t port, std::int64_t address = kLoopback) {
    return Call("UVO_StreamListen", {Value::Int(0), Value::Int(0), Value::Int(port), Value::Int(0), Value::Int(0),
                                     Value::Int(0), Value::Int(address), Value::Int(0)})
        .result.integer;
  }
  // Returns as soon as the stream has its handle. The connection may still be under way, so a test
  // that needs it waits with UVO_StreamWaitState first.
  std::int64_t Connect(std::int64_t port) {
    return Call("UVO_StreamConnect", {Value::Text("127.0.0.1"), Value::Int(port), Value::Int(0), Value::Int(0),
                                      Value::Int(0), Value::Int(0), Value::Int(0)})
        .result.integer;
  }
  // The port is the third output. The mask keeps its low 16 bits, so a value that came back as
  // -15536 still reads as 50000.
  std::int64_t LocalPort(std::int64_t handle) {
    return Call("UVO_StreamAddresses", {Value::Int(handle)}).outputs.at(2).integer & 0xFFFF;
  }
  // Drops the outputs; a test that needs them uses Call directly.
  std::int64_t Result(std::string_view name, std::vector<Value> arguments) {
    return Call(name, arguments).result.integer;
  }
};

// Fills the table, checks that each kind of open is refused, then frees two slots in the middle to
// see how handles are counted and given out again.
TEST_F(NetCommandsTest, TableHolds1023StreamsThenRefusesWithoutLeavingASocket) {
  const int sockets = CountSockets();
  const sim::LiveObjects before = host().Live();
  const std::int64_t first = Listen(0);
  ASSERT_EQ(first, 1);
  const std::int64_t port = LocalPort(first);
  // Handles go up from 1 without gaps as long as nothing is released, so h is both the loop
  // counter and the expected handle.
  for (int h = 2; h <= 1023; ++h) ASSERT_EQ(Listen(port), h);
  EXPECT_EQ(CountSockets(), sockets + 1) << "1023 listening streams share one socket";
  EXPECT_EQ(Listen(0), 0);
  EXPECT_EQ(Result("UVO_DatagramOpen", {Value::Int(0)}), 0);
  EXPECT_EQ(Connect(port), 0);
  EXPECT_EQ(CountSockets(), sockets + 1) << "a refused open leaves no socket behind";
  EXPECT_EQ(Result("UVO_NetStatistics", {Value::Int(5)}), 1024);
  // Index 0 asks for the number of open streams; a higher index n asks for the handle in the nth
  // occupied slot. Without gaps the two agree, as 700 shows.
  EXPECT_EQ(Result("UVO_StreamAt", {Value::Int(0)}), 1023);
  EXPECT_EQ(Result("UVO_StreamAt", {Value::Int(700)}), 700);

  EXPECT_EQ(Result("UVO_StreamRelease", {Value::Int(5), Value::Int(0)}), 0);
  EXPECT_EQ(Result("UVO_StreamRelease", {Value::Int(900), Value::Int(0)}), 0);
  EXPECT_EQ(Result("UVO_StreamAt", {Value::Int(0)}), 1021);
  // With 5 and 900 released, the occupied slots start 1, 2, 3, 4, 6, so index and handle differ
  // from here on.
  EXPECT_EQ(Result("UVO_StreamAt", {Value::Int(5)}), 6) << "the fifth occupied slot skips the freed one";
  EXPECT_EQ(Result("UVO_DatagramOpen", {Value::Int(0)}), 5) << "the lowest free handle comes first";
  // Handle 5 has just gone to the UDP stream, which leaves 900 as the lowest free one.
  EXPECT_EQ(Connect(port), 900);
  EXPECT_EQ(Result("UVO_StreamWaitState", {Value::Int(900), Value::Int(8), Value::Int(5)}), 8);
  // The connection went to the stream that polls first: release everything,
  // the last listener with mode 2 so that the shared socket closes at once.
  for (int h = 1; h <= 1022; ++h) ASSERT_EQ(Result("UVO_StreamRelease", {Value::Int(h), Value::Int(0)}), 0) << h;
  EXPECT_EQ(Result("UVO_StreamRelease", {Value::Int(1023), Value::Int(2)}), 0);
  EXPECT_EQ(Result("UVO_StreamAt", {Value::Int(0)}), 0);
  EXPECT_EQ(CountSockets(), sockets);
  ExpectSameLive(before, host().Live(), "1023 streams");
}

// A refusal that came after the socket work would also return 0, so this test looks from the
// peer's side for traces of a connect or an accept.
TEST_F(NetCommandsTest, AFullTableRefusesBeforeAnyNetworkWork) {
  const std::int64_t first = Listen(0);
  ASSERT_EQ(first, 1);
  const std::int64_t port = LocalPort(first);
  for (int h = 2; h <= 1023; ++h) ASSERT_EQ(Listen(port), h);
  // A connect never reaches the peer.
  RawListener peer;
  EXPECT_EQ(Connect(peer.port), 0);
  // Accept must return at once when no connection is queued. A blocking accept would hang here in
  // just the case the test wants to see.
  SetPeerNonBlocking(peer.fd, true);
  const int reached = peer.Accept();
  EXPECT_LT(reached, 0) << "the peer saw a connection";
  if (reached >= 0) ClosePeer(reached);
  // A listen on the shared port leaves the waiting client to the listeners.
  const int client = RawConnect(static_cast<std::uint16_t>(port));
  // The system completes this handshake from the listening socket's backlog, so the client is
  // connected before any stream has accepted it.
  ASSERT_GE(client, 0);
  EXPECT_EQ(Listen(port), 0);
  char byte = 0;
  SetPeerNonBlocking(client, true);
  // A negative result means that there is nothing to read yet. Had the refused listen accepted the
  // client and closed it in the ordinary way, the receive would return 0.
  EXPECT_LT(PeerReceive(client, &byte, 1), 0) << "the client's connection was closed";
  EXPECT_EQ(Result("UVO_StreamWaitState", {Value::Int(1), Value::Int(8), Value::Int(5)}), 8)
      << "a listener gets the client";
  ClosePeer(client);
  for (int h = 1; h <= 1022; ++h) ASSERT_EQ(Result("UVO_StreamRelease", {Value::Int(h), Value::Int(0)}), 0) << h;
  EXPECT_EQ(Result("UVO_StreamRelease", {Value::Int(1023), Value::Int(2)}), 0);
}

// Builds one plug-in state that holds streams at many stages at once, then unloads without
// releasing them. The socket count and the host's live objects must both return to their values
// from before.
TEST_F(NetCommandsTest, UnloadWithStreamsOfEveryKindClosesEverySocketAndHandle) {
  const int sockets = CountSockets();
  const sim::LiveObjects before = host().Live();
  // a shared listening socket with one stream still waiting, one that lingers
  const std::int64_t probe = Listen(0);
  // The probe stream is there to learn a port number. It is released, and the two listeners that
  // share the port are opened after it.
  const std::int64_t port = LocalPort(probe);
  ASSERT_EQ(Result("UVO_StreamRelease", {Value::Int(probe), Value::Int(0)}), 0);
  const std::int64_t listenerA = Listen(port), listenerB = Listen(port);
  ASSERT_GT(listenerB, 0);
  // Another address gives this pair a listening socket of its own, apart from the one listenerA
  // and listenerB share.
  const std::int64_t lingerProbe = Listen(0, kLoopback + 1);
  const std::int64_t lingerPort = LocalPort(lingerProbe);
  ASSERT_EQ(Result("UVO_StreamRelease", {Value::Int(lingerProbe), Value::Int(0)}), 0);
  const std::int64_t l1 = Listen(lingerPort, kLoopback + 1), l2 = Listen(lingerPort, kLoopback + 1);
  // Both streams go with mode 0, so no handle refers to this listening socket any more when the
  // unload comes.
  ASSERT_EQ(Result("UVO_StreamRelease", {Value::Int(l1), Value::Int(0)}), 0);
  ASSERT_EQ(Result("UVO_StreamRelease", {Value::Int(l2), Value::Int(0)}), 0);
  // connected, accepted, closing, refused, UDP
  const std::int64_t client = Connect(port);
  ASSERT_EQ(Result("UVO_StreamWaitState", {Value::Int(client), Value::Int(8), Value::Int(5)}), 8);
  // Waiting on listenerB makes it the stream that takes the client, while listenerA, which is not
  // asked, is the one left waiting.
  ASSERT_EQ(Result("UVO_StreamWaitState", {Value::Int(listenerB), Value::Int(8), Value::Int(5)}), 8);
  const std::int64_t closing = Connect(port);
  ASSERT_EQ(Result("UVO_StreamWaitState", {Value::Int(closing), Value::Int(8), Value::Int(5)}), 8);
  // Starts the close but keeps the handle, so the unload meets a stream that is part way through
  // closing.
  ASSERT_EQ(Result("UVO_StreamClose", {Value::Int(closing)}), 0);
  const std::int64_t closedProbe = Listen(0);
  const std::int64_t closedPort = LocalPort(closedProbe);
  ASSERT_EQ(Result("UVO_StreamRelease", {Value::Int(closedProbe), Value::Int(0)}), 0);
  const std::int64_t refused = Connect(closedPort);
  const std::int64_t udp = Result("UVO_DatagramOpen", {Value::Int(0)});
  ASSERT_GT(udp, 0);
  (void)listenerA;
  (void)refused;
  EXPECT_GT(CountSockets(), sockets);

  host().Deinit();
  EXPECT_EQ(CountSockets(), sockets) << "every socket of the plug-in is closed";
  ExpectSameLive(before, host().Live(), "unload");
  // The commands need a loaded plug-in again. The checks below show that the new session starts
  // with an empty table and can use the old port.
  host().Init();
  EXPECT_EQ(Result("UVO_StreamAt", {Value::Int(0)}), 0);
  EXPECT_EQ(Result("UVO_NetStatistics", {Value::Int(6)}), 0) << "counters start again at 0";
  EXPECT_GT(Listen(port), 0) << "the port is free again";
}

// Processor time the whole process used so far, in seconds.
double ProcessCpuSeconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  // FILETIME splits a 64-bit count of 100-nanosecond units into two 32-bit halves. Ten million
  // units make a second, hence the division by 1e7.
  const auto hundreds = [](const FILETIME& t) {
    return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  };
  return (hundreds(kernel) + hundreds(user)) / 1e7;
#else
  // RUSAGE_SELF covers all threads of the process. User and system time are added, whole seconds
  // and microseconds apart: 2 s and 500000 us give 2.5.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
#endif
}

// A receive that waits sleeps between its looks, as a wait for a stream
// state does: it uses little processor time, ends no earlier than its
// time-out, and still takes a datagram that arrives while it sleeps.
TEST_F(NetCommandsTest, DatagramReceiveWaitsWithoutSpinning) {
  const std::int64_t udp = Result("UVO_DatagramOpen", {Value::Int(0)});
  ASSERT_GT(udp, 0);
  // The second case gives its time-out in ticks: 30 ticks at 60 a second are the 0.5 seconds
  // expected of it.
  const struct {
    const char* command;
    std::int64_t timeout;  // seconds, or negative ticks
    double seconds;
  } cases[] = {{"UVO_DatagramReceiveText", 1, 1.0}, {"UVO_DatagramReceiveBLOB", -30, 0.5}};
  for (const auto& c : cases) {
    // The buffer's type has to match the command, text for the one and BLOB for the other.
    const Value buffer = std::string_view(c.command).ends_with("Text") ? Value::Text("") : Value::Blob("");
    const double cpuBefore = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Result(c.command, {Value::Int(udp), buffer, Value::Int(0), Value::Int(0), Value::Int(0),
                                 Value::Int(c.timeout)}),
              -1)
        << c.command;
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited.count(), c.seconds) << c.command << ": ended before its time-out";
    // A loop that spun would use about as much processor time as the wait lasts. The limit is half
    // of that: 0.5 s for the first case and 0.25 s for the second.
    EXPECT_LT(ProcessCpuSeconds() - cpuBefore, c.seconds / 2) << c.command << ": the wait spun";
  }
  // A datagram sent while the receive sleeps.
  const auto port = static_cast<std::uint16_t>(
      Call("UVO_StreamAddresses", {Value::Int(udp)}).outputs.at(2).integer & 0xFFFF);
  // The 200 ms delay lets the receive below find nothing and go to sleep first. Keep ASSERT macros
  // out of the code between here and the join: an early return would destroy a joinable thread,
  // which ends the process.
  std::thread sender([port] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int fd = NewPeerSocket(AF_INET, SOCK_DGRAM);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd, "late", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ClosePeer(fd);
  });
  const auto late = Call("UVO_DatagramReceiveText", {Value::Int(udp), Value::Text(""), Value::Int(0), Value::Int(0),
                                                     Value::Int(0), Value::Int(5)});
  sender.join();
  EXPECT_EQ(late.result.integer, 0);
  EXPECT_EQ(late.outputs.at(0).bytes, "late");
  EXPECT_EQ(Result("UVO_DatagramClose", {Value::Int(udp)}), 0);
}

// The datagram close command is given a UDP stream, an accepted stream and a client stream in
// turn, and must free the handle and the socket of each.
TEST_F(NetCommandsTest, DatagramCloseTearsDownUdpAndTcpStreamsAlike) {
  const int sockets = CountSockets();
  const sim::LiveObjects before = host().Live();
  const std::int64_t udp = Result("UVO_DatagramOpen", {Value::Int(0)});
  const std::int64_t listener = Listen(0);
  const std::int64_t client = Connect(LocalPort(listener));
  ASSERT_GT(udp, 0);
  ASSERT_GT(client, 0);
  ASSERT_EQ(Result("UVO_StreamWaitState", {Value::Int(listener), Value::Int(8), Value::Int(5)}), 8);
  // The three are the UDP socket, the client's end and the accepted end. No separate listening
  // socket is left once its single stream has its connection.
  EXPECT_EQ(CountSockets(), sockets + 3);
  for (const std::int64_t h : {udp, listener, client}) EXPECT_EQ(Result("UVO_DatagramClose", {Value::Int(h)}), 0) << h;
  EXPECT_EQ(Result("UVO_StreamAt", {Value::Int(0)}), 0);
  EXPECT_EQ(CountSockets(), sockets);
  ExpectSameLive(before, host().Live(), "datagram close");
}

// The init event arrives a second time with streams still open and no unload between, so init
// itself has to do the clean-up.
TEST_F(NetCommandsTest, InitWithoutUnloadReleasesWhatWasLeftOpen) {
  const int sockets = CountSockets();
  const sim::LiveObjects before = host().Live();
  ASSERT_GT(Listen(0), 0);
  ASSERT_GT(Result("UVO_DatagramOpen", {Value::Int(0)}), 0);
  host().SendInitEvent(abi::kInitEvent, 0x1800);
  EXPECT_EQ(Result("UVO_StreamAt", {Value::Int(0)}), 0);
  EXPECT_EQ(CountSockets(), sockets);
  ExpectSameLive(before, host().Live(), "second init");
}

// Internal units: the unload clean-up with bytes held both ways.
class NetShutdownTest : public NetTest {};

// Both directions hold bytes when the shutdown comes: "in" was pushed back to be read again and
// "out" waits in the send buffer. The live-object comparison at the end would show a buffer that
// was not released.
TEST_F(NetShutdownTest, ShutdownReleasesBuffersOfEveryStream) {
  const int sockets = CountSockets();
  const sim::LiveObjects before = host().Live();
  int peer = -1;
  net::StreamRecord* record = ConnectedPair(peer);
  ASSERT_NE(record, nullptr);
  net::PushBackInput(record, "in", 2, false);
  EXPECT_EQ(net::BufferedSend(record, "out", 3, 1000), 3);
  net::StreamRecord* listener = net::OpenListeningStream(0, 0, 0, 0x7F000001, 0);
  ASSERT_NE(listener, nullptr);
  ASSERT_GT(net::InsertStream(listener), 0);
  net::ShutdownNetwork();
  // The socket count was taken before this peer existed, so it has to be closed before the counts
  // are compared. Clearing peers_ then keeps the closed descriptor out of the fixture's list.
  ClosePeer(peer);
  peers_.clear();
  EXPECT_EQ(net::OpenStreamCount(), 0);
  EXPECT_EQ(CountSockets(), sockets);
  ExpectSameLive(before, host().Live(), "shutdown");
  net::ResetNetworkState();
}

// Peers UVO did not write: Python's socket module and socat.
class PeerTest : public NetTest {
 protected:
  // Receives until the peer closes (state 14), for at most a few seconds.
  std::string ReceiveToEnd(net::StreamRecord* record) {
    // The state is looked at after a receive that brought no bytes, so data that arrived ahead of
    // the peer's close is read out before the loop ends. The same handle is passed to each receive
    // and disposed once, after the loop.
    std::string got;
    abi::HostHandle handle = nullptr;
    for (int i = 0; i < 20000; ++i) {
      const std::int32_t n = net::RawReceive(record, &handle, 0);
      if (n > 0) {
        got += HandleBytes(handle);
        continue;
      }
      // A quiet look sleeps half a millisecond, so 20000 of them bound the wait at about ten
      // seconds plus overhead.
      if (n < 0 || record->State() >= net::kClosedByPeer) break;
      ::usleep(500);
    }
    if (handle != nullptr) host::HostDisposeHandle(handle);
    return got;
  }
};

TEST_F(PeerTest, PythonEchoServer) {
  PeerProcess server(
      "exec /usr/bin/python3 -c '\n"
      "import socket\n"
      "s = socket.socket(); s.bind((\"127.0.0.1\", 0)); s.listen(1)\n"
      "print(s.getsockname()[1], flush=True)\n"
      "c, _ = s.accept()\n"
      "while True:\n"
      "    d = c.recv(65536)\n"
      "    if not d: break\n"
      "    c.sendall(d)\n"
      "c.close()\n"
      "'");
  // The server prints its port after listen has returned, so the connect below cannot arrive too
  // early. A missing line gives 0, which the next check stops.
  const int port = std::atoi(server.ReadLine().c_str());
  ASSERT_GT(port, 0);
  net::StreamRecord* record = net::OpenClientStream("localhost", static_cast<std::uint16_t>(port), 32768, 0, 0, 0);
  ASSERT_NE(record, nullptr);
  ASSERT_GT(net::InsertStream(record), 0);
  ASSERT_EQ(PollUntil(record, net::kConnected), net::kConnected);
  const std::string data = Pattern(300000, 11);
  std::string echoed;
  abi::HostHandle handle = nullptr;
  // 300000 bytes go out as 18 pieces of 16384 and a last one of 5088. Reading the echo between
  // sends keeps it from piling up until the server blocks in sendall and stops reading.
  for (std::size_t sent = 0; sent < data.size(); sent += 16384) {
    ASSERT_EQ(net::RawSend(record, data.data() + sent, 16384 > data.size() - sent ? static_cast<std::int32_t>(data.size() - sent) : 16384, false), 0);
    while (net::RawReceive(record, &handle, 0) > 0) echoed += HandleBytes(handle);
  }
  host::HostDisposeHandle(handle);
  // Ends the sending direction alone. The server's recv then returns nothing, it leaves its loop
  // and closes, while the rest of the echo can still be read here.
  ASSERT_TRUE(platform::ShutdownSend(record->Socket()));
  net::PollStream(record, net::kClosing);
  echoed += ReceiveToEnd(record);
  EXPECT_EQ(echoed.size(), data.size());
  // Compared as a bool so that a failure does not print both 300000-byte strings; the size check
  // above gives the first hint.
  EXPECT_TRUE(echoed == data);
  EXPECT_EQ(server.Wait(), 0);
  // 14 when the receive saw the end first, 18 when the probe of our own
  // close did.
  const std::int32_t state = net::PollStream(record, 0);
  EXPECT_TRUE(state == net::kClosedByPeer || state == net::kClosed) << state;
}

TEST_F(PeerTest, PythonClientAndSocatClient) {
  struct Case {
    const char* command;  // %d is the port
    std::string sent;
  } cases[] = {
      {"exec /usr/bin/python3 -c '\n"
       "import socket\n"
       "c = socket.create_connection((\"127.0.0.1\", %d))\n"
       "c.sendall(b\"hello from python\"); c.shutdown(socket.SHUT_WR)\n"
       "out = b\"\"\n"
       "while True:\n"
       "    d = c.recv(65536)\n"
       "    if not d: break\n"
       "    out += d\n"
       "print(out.decode(), end=\"\")\n"
       "'",
       "hello from python"},
      {"printf ping | socat -t 5 - TCP:127.0.0.1:%d", "ping"},
  };
  // Both clients end their sending side first and then wait for the reply, so this covers a stream
  // that must still send after its peer's end was seen.
  for (const auto& c : cases) {
    net::StreamRecord* listener = net::OpenListeningStream(0, 0, 0, 0x7F000001, 0);
    ASSERT_NE(listener, nullptr);
    ASSERT_GT(net::InsertStream(listener), 0);
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    ASSERT_TRUE(platform::LocalAddress(listener->Socket(), address, port));
    char command[1024];
    // The command is the format string itself, so a percent sign other than the one for the port
    // would have to be doubled. Text beyond the 1024-byte buffer would be cut off.
    std::snprintf(command, sizeof command, c.command, port);
    PeerProcess client(command);
    ASSERT_EQ(PollUntil(listener, net::kConnected), net::kConnected) << c.command;
    EXPECT_EQ(ReceiveToEnd(listener), c.sent);
    const std::string reply = "reply to " + c.sent;
    EXPECT_EQ(net::RawSend(listener, reply.data(), static_cast<std::int32_t>(reply.size()), false), 0);
    // The Python client prints nothing before it sees the end of the reply, so this has to come
    // before ReadAll, which would otherwise wait for output that does not come.
    EXPECT_TRUE(platform::ShutdownSend(listener->Socket()));
    // Both directions have ended by now, so one poll takes the stream to closed.
    EXPECT_EQ(net::PollStream(listener, net::kClosing), net::kClosed);
    EXPECT_EQ(client.ReadAll(), reply);
    EXPECT_EQ(client.Wait(), 0);
  }
}

// A wait that finds nothing watches through its first quarter second, then
// sleeps 1, 2 and 4 ticks, then 6: it never spins (a second's wait uses
// little processor time and a bounded number of sleeps) and it still ends
// with the listening state at its time-out.
TEST_F(NetCommandsTest, AnIdleWaitYieldsBrieflyThenSleeps) {
  const std::int64_t listener = Listen(0);
  ASSERT_GT(listener, 0);
  // Counting is on just around the wait, so the callbacks of opening and releasing the listener
  // stay out of the numbers.
  sim::CallbackTiming::Reset();
  sim::CallbackTiming::Enable(true);
  const double cpuBefore = ProcessCpuSeconds();
  // Nobody connects, so state 8 is not reached and the wait has to run its full second. It returns
  // the state it found, 2.
  const std::int64_t state = Result("UVO_StreamWaitState", {Value::Int(listener), Value::Int(8), Value::Int(1)});
  const double cpuSeconds = ProcessCpuSeconds() - cpuBefore;
  sim::CallbackTiming::Enable(false);
  EXPECT_EQ(state, 2);
  std::int64_t yields = 0, sleeps = 0;
  for (const auto& entry : sim::CallbackTiming::Entries()) {
    if (entry.selector == abi::kSelYield) yields += entry.calls;
    if (entry.selector == abi::kSelDelayProcess) sleeps += entry.calls;
  }
  sim::CallbackTiming::Reset();
  EXPECT_GE(yields, 1);
  // The limit is below the quarter second of watching, so that phase too must give the processor
  // away rather than loop through it.
  EXPECT_LT(cpuSeconds, 0.2) << yields << " yields";
  // 1 + 2 + 4 ticks, then 6-tick sleeps for the rest of the second.
  EXPECT_GE(sleeps, 4);
  // Three growing sleeps, at most 60 / 6 = 10 long ones in a second of 60 ticks, and one to spare:
  // 14.
  EXPECT_LE(sleeps, 3 + 60 / 6 + 1);
  EXPECT_EQ(Result("UVO_StreamRelease", {Value::Int(listener), Value::Int(0)}), 0);
}

// The pacing rule, step by step at given moments: which pause follows an
// empty look `idleMillis` after the wait's first one, for a stream with a
// given estimate (mean and deviation in ms, 0 = none) and deadline.
TEST_F(NetCommandsTest, APauseWatchesUntilQuietSleepsWhileTheReplyIsFarAndNeverPassesTheDeadline) {
  const std::int64_t ms = 1'000'000;
  const std::int64_t t0 = 1000 * ms;
  // A watch step lasts 2 ms, so an empty look at 240 expects 242. A deadline cuts it short: at 300
  // with the deadline at 301 the step ends at 301. With 20 ms left a sleep of one tick, about 16.7
  // ms, still fits, while two ticks would overshoot.
  const struct {
    const char* what;
    std::int64_t idleMillis;
    std::int64_t meanMillis, deviationMillis;
    std::int64_t deadlineMillis;  // from the first empty look; 0 = none
    std::int64_t watchAtLeastMillis, watchUntilMillis;
    bool watch;
    std::int32_t ticks;          // for a sleep
    std::int64_t untilMillis;    // for a watch, from the first empty look
  } cases[] = {
      {"a new wait watches", 5, 0, 0, 0, 0, 0, true, 0, 7},
      {"still watching near the end of its quarter second", 240, 0, 0, 0, 0, 0, true, 0, 242},
      {"quiet for long: a tick", 260, 0, 0, 0, 0, 0, false, 1, 0},
      {"a reply 80 ms away: watched", 0, 80, 1, 0, 0, 0, true, 0, 2},
      {"a stream whose waits last 400 ms watches longer", 600, 400, 20, 0, 0, 0, true, 0, 602},
      {"but not beyond a second", 1100, 1000, 100, 0, 0, 0, false, 1, 0},
      {"a port taking connections close together watches on", 400, 0, 0, 0, 0, 500, true, 0, 402},
      {"a deadline in 1 ms: watch until it", 300, 0, 0, 301, 0, 0, true, 0, 301},
      {"a deadline 20 ms away: one tick, not more", 300, 0, 0, 320, 0, 0, false, 1, 0},
  };
  // An IdlePause remembers when its wait began and how far its sleeps have grown, so each case
  // needs a fresh one.
  for (const auto& c : cases) {
    host::IdlePause pause;
    host::ReplyEstimate estimate{c.meanMillis * ms, c.deviationMillis * ms};
    // A 0 in the table must stay 0, meaning none. Adding t0 to it would turn it into a real
    // deadline at the first look.
    const std::int64_t deadline = c.deadlineMillis != 0 ? t0 + c.deadlineMillis * ms : 0;
    const std::int64_t until = c.watchUntilMillis != 0 ? t0 + c.watchUntilMillis * ms : 0;
    // This first call sets the start of the idle time and its step is not used. The second call is
    // the one under test.
    pause.Next(t0, estimate, deadline, c.watchAtLeastMillis * ms, until);
    const host::IdlePause::Step step =
        pause.Next(t0 + c.idleMillis * ms, estimate, deadline, c.watchAtLeastMillis * ms, until);
    EXPECT_EQ(step.watch, c.watch) << c.what;
    if (c.watch) {
      EXPECT_EQ(step.until, t0 + c.untilMillis * ms) << c.what;
    } else {
      EXPECT_EQ(step.ticks, c.ticks) << c.what;
    }
  }
  // Once quiet, the sleeps grow 1, 2, 4, then 6 ticks.
  host::IdlePause pause;
  std::int64_t now = t0;
  pause.Next(now, {}, 0);
  // 300 ms is past the quarter second of watching, so the next step is already a sleep.
  now += 300 * ms;
  // The second 6 shows that the growth stops there. The clock moves on by exactly the sleep asked
  // for, as if each one ended on time with nothing found.
  for (const std::int32_t ticks : {1, 2, 4, 6, 6}) {
    const host::IdlePause::Step step = pause.Next(now, {}, 0);
    EXPECT_FALSE(step.watch);
    EXPECT_EQ(step.ticks, ticks);
    now += step.ticks * host::IdlePause::kTickNanos;
  }
}

// The estimate learns from each wait: a wait seen by a watch gives its
// whole idle time, one found after a sleep only the time before that sleep
// (a reply that came early pulls the estimate down instead of the sleep
// pushing it up), and a wait that never paused gives nothing.
TEST_F(NetCommandsTest, TheReplyEstimateLearnsFromWaitsAsTcpLearnsItsRoundTrip) {
  const std::int64_t ms = 1'000'000;
  host::IdlePause pause;
  EXPECT_EQ(pause.Progress(5 * ms), -1) << "no pause, no sample";
  host::IdlePause::Step watch = pause.Next(0, {}, 0);
  pause.Ended(watch, 0, 2 * ms);
  EXPECT_EQ(pause.Progress(5 * ms), 5 * ms) << "seen by a watch";
  // Progress closed the first wait, so this call starts a new one at 10 ms and its idle time
  // counts from there.
  pause.Next(10 * ms, {}, 0);
  const host::IdlePause::Step sleep = pause.Next(300 * ms, {}, 0);
  ASSERT_FALSE(sleep.watch);
  pause.Ended(sleep, 300 * ms, 317 * ms);
  // The look before the sleep was at 300, so the sample is 300 - 10 = 290 ms, not the 307 ms that
  // had passed when the sleep ended.
  EXPECT_EQ(pause.Progress(317 * ms), 290 * ms) << "found after a sleep: the time before it";

  host::ReplyEstimate estimate;
  EXPECT_FALSE(estimate.Known());
  estimate.Add(80 * ms);
  EXPECT_EQ(estimate.mean, 80 * ms);
  // The first sample has nothing to differ from, so the deviation starts at half of it.
  EXPECT_EQ(estimate.deviation, 40 * ms);
  // Each equal sample takes a quarter off the deviation, so 40 of them shrink the 40 ms to well
  // under a microsecond.
  for (int i = 0; i < 40; ++i) estimate.Add(80 * ms);
  EXPECT_EQ(estimate.mean, 80 * ms);
  EXPECT_LT(estimate.deviation, 1 * ms) << "steady replies: a small deviation";
  estimate.Add(0);
  // The error is 80 ms, so the mean drops by 80 / 8 = 10 to 70 ms. The tolerance of one nanosecond
  // leaves room for integer rounding.
  EXPECT_NEAR(estimate.mean, 70 * ms, 1) << "one eighth of the error";
  // A quarter of the 80 ms error is 20 ms, added to a deviation near 0; the limit of 19 leaves a
  // margin.
  EXPECT_GT(estimate.deviation, 19 * ms) << "a quarter of it";
}

}  // namespace
}  // namespace uvo::test
