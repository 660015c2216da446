// Network figures, each beside a plain-socket peer in the same run:
//  1. loopback throughput from one host process to another through RawSend
//     and RawReceive, against a plain C++ non-blocking socket loop moving the
//     same bytes in 32 KB pieces (same socket buffer sizes);
//  2. UVO_StreamSelect over 1000 open streams through the command path:
//     cost per stream per call, against poll() with a zero time-out over the
//     same 1000 sockets;
//  3. UVO_StreamConnect + UVO_StreamWaitState to state 8 on loopback,
//     against a plain non-blocking connect completed with poll().
//
//  4. UVO_StreamSendBLOB into UVO_StreamReceiveBLOB (count = every byte),
//     in two host processes and in one taking turns, against RawSend and
//     RawReceive in the same arrangement and against the plain loop.
//
//   bench_net [megabytes [throughput|commands|select|connect [runs]]]
//     (default 1024 MiB, all four; runs: best of that many, commands only)
//
// On Windows (run under Wine) the peers are Windows Sockets 2: the same
// loops, WSAPoll() in place of poll().
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host.h"
#include "loopback_sockets.h"
#include "host/host_bridge.h"
#include "host/marshal.h"
#include "net/network.h"
#include "net/socket_engine.h"
#include "net/stream_io.h"
#include "net/stream_send.h"
#include "net/stream_table.h"
#include "platform/socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using uvo::sim::Value;
namespace abi = uvo::abi;
constexpr std::int32_t kPiece = 32768;
constexpr std::int64_t kLoopback = 0x7F000001;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A connected pair of UVO records (client, accepted server) in the linked units.
std::pair<uvo::net::StreamRecord*, uvo::net::StreamRecord*> UvoPair() {
  using namespace uvo::net;
  StreamRecord* server = OpenListeningStream(0, kPiece, 0, static_cast<std::int32_t>(kLoopback), 0);
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  uvo::platform::LocalAddress(server->Socket(), address, port);
  StreamRecord* client = OpenClientStream("127.0.0.1", port, kPiece, 0, 0, 0);
  InsertStream(server);
  InsertStream(client);
  while (PollStream(server, 0) < kConnected || PollStream(client, 0) < kConnected) usleep(100);
  return {client, server};
}

// Appends a received piece to a host handle, as the BLOB command does (the
// same helper), when the figure is to deliver the bytes rather than drop
// them.
void Collect(abi::HostHandle into, abi::HostHandle piece, std::int32_t n) {
  if (into == nullptr || n <= 0) return;
  const std::uint8_t* bytes = uvo::host::HostLockHandle(piece);
  uvo::AppendBLOBBytes(into, bytes, n);
  uvo::host::HostUnlockHandle(piece);
}

// The sender is this process (1), the receiver a second one: the two take
// turns, and no third thread wakes at each hand-over. With `into`, every
// received byte is appended to that host handle (emptied first).
double UvoThroughput(uvo::sim::Host& host, std::int64_t total, abi::HostHandle into = nullptr) {
  auto [client, server] = UvoPair();
  const std::string piece(1 << 20, 'u');
  if (into != nullptr) uvo::host::HostSetHandleSize(into, 0);
  std::int64_t received = 0;
  const auto start = Clock::now();
  const int receiver = host.Processes().Spawn([&, server = server] {
    uvo::abi::HostHandle handle = nullptr;
    while (received < total) {
      const std::int32_t n = uvo::net::RawReceive(server, &handle, 0);
      if (n < 0) std::abort();
      if (n == 0) uvo::host::HostYield();
      Collect(into, handle, n);
      received += n;
    }
    uvo::host::HostDisposeHandle(handle);
  });
  for (std::int64_t sent = 0; sent < total;) {
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(piece.size(), total - sent));
    if (uvo::net::RawSend(client, piece.data(), n, false) != 0) std::abort();
    sent += n;
  }
  host.Processes().Join(receiver);
  const double seconds = Seconds(start);
  uvo::net::ShutdownNetwork();
  uvo::net::ResetNetworkState();
  return static_cast<double>(total) / seconds;
}

// The same bytes with sender and receiver taking turns in one host process:
// the primitives' own cost, without the stand-in's switches between
// processes (each one a hand-over between two threads).
double UvoThroughputOneProcess(std::int64_t total, abi::HostHandle into = nullptr) {
  auto [client, server] = UvoPair();
  const std::string piece(kPiece, 'u');
  if (into != nullptr) uvo::host::HostSetHandleSize(into, 0);
  uvo::abi::HostHandle handle = nullptr;
  std::int64_t sent = 0, received = 0;
  const auto start = Clock::now();
  while (received < total) {
    if (sent < total) {
      const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(kPiece, total - sent));
      if (uvo::net::RawSend(client, piece.data(), n, false) != 0) std::abort();
      sent += n;
    }
    // One receive per round, as the plain loop does.
    const std::int32_t n = uvo::net::RawReceive(server, &handle, 0);
    if (n < 0) std::abort();
    Collect(into, handle, n);
    received += n;
  }
  const double seconds = Seconds(start);
  uvo::host::HostDisposeHandle(handle);
  uvo::net::ShutdownNetwork();
  uvo::net::ResetNetworkState();
  return static_cast<double>(total) / seconds;
}

// Wall time of one hand-over between two host processes of the stand-in.
double SwitchSeconds(uvo::sim::Host& host) {
  constexpr int kRounds = 20000;
  const auto start = Clock::now();
  const int other = host.Processes().Spawn([] {
    for (int i = 0; i < kRounds; ++i) uvo::host::HostYield();
  });
  for (int i = 0; i < kRounds; ++i) uvo::host::HostYield();
  host.Processes().Join(other);
  return Seconds(start) / (2 * kRounds);
}

double PlainThroughput(std::int64_t total) {
  const auto [out, in] = uvo::bench::ConnectedPair(kPiece);
  uvo::bench::SetNonBlocking(out);
  uvo::bench::SetNonBlocking(in);
  std::vector<char> piece(kPiece, 'p'), buffer(kPiece);
  std::int64_t sent = 0, received = 0;
  const auto start = Clock::now();
  while (received < total) {
    if (sent < total) {
      const long long n = uvo::bench::SendSome(out, piece.data(), static_cast<std::size_t>(std::min<std::int64_t>(kPiece, total - sent)));
      if (n > 0) sent += n;
    }
    const long long r = uvo::bench::ReceiveSome(in, buffer.data(), buffer.size());
    if (r > 0) received += r;
  }
  const double seconds = Seconds(start);
  uvo::bench::CloseSocket(in);
  uvo::bench::CloseSocket(out);
  return static_cast<double>(total) / seconds;
}

std::int64_t Call(uvo::sim::Host& host, const char* name, std::vector<Value> arguments) {
  return host.Call(name, arguments).result.integer;
}

std::int64_t LocalPort(uvo::sim::Host& host, std::int64_t handle) {
  return host.Call("UVO_StreamAddresses", {Value::Int(handle)}).outputs.at(2).integer & 0xFFFF;
}

// --- The send and receive commands through the loaded plug-in ---------------

// A command of the loaded plug-in called through FourDPackex with pointers
// to prepared arguments (no copies of the BLOBs): its longint result.
std::int32_t EntryLongint(uvo::sim::Host& host, std::int32_t command, std::initializer_list<void*> parameters) {
  void* array[8] = {};
  std::size_t i = 0;
  for (void* p : parameters) array[i++] = p;
  std::int64_t slot = 0;
  host.Entry(command, array, &slot);
  return static_cast<std::int32_t>(slot);
}

constexpr std::int32_t kSendBLOB = 74;
constexpr std::int32_t kReceiveBLOB = 75;

// A connected pair of streams of the loaded plug-in (client, server) with
// 32 KB socket buffers, as UvoPair makes them for the linked units.
std::pair<std::int32_t, std::int32_t> CommandPair(uvo::sim::Host& host) {
  const std::int64_t listener = Call(host, "UVO_StreamListen", {Value::Int(0), Value::Int(0), Value::Int(0), Value::Int(kPiece),
                                                                Value::Int(0), Value::Int(0), Value::Int(kLoopback), Value::Int(0)});
  const std::int64_t port = LocalPort(host, listener);
  const std::int64_t client = Call(host, "UVO_StreamConnect", {Value::Text("127.0.0.1"), Value::Int(port), Value::Int(kPiece),
                                                               Value::Int(0), Value::Int(0), Value::Int(0), Value::Int(0)});
  if (Call(host, "UVO_StreamWaitState", {Value::Int(client), Value::Int(8), Value::Int(5)}) != 8 ||
      Call(host, "UVO_StreamWaitState", {Value::Int(listener), Value::Int(8), Value::Int(5)}) != 8) {
    std::abort();
  }
  return {static_cast<std::int32_t>(client), static_cast<std::int32_t>(listener)};
}

// total bytes of the BLOB out through UVO_StreamSendBLOB into
// UVO_StreamReceiveBLOB (flags 0, no terminator, keeping the stream) into
// the BLOB in. Two host processes: the sender sends the whole BLOB in one
// call while the receiver's one call collects the count of total bytes. One
// host process: the two take turns, a send of the next 32 KB of the BLOB,
// then a receive that appends until the BLOB holds everything sent so far
// (count = total sent), so that it ends with the whole count too. Checks
// that every byte arrived in order.
double CommandThroughput(uvo::sim::Host& host, abi::HostHandle out, abi::HostHandle& in, bool twoProcesses) {
  const std::int64_t total = uvo::host::HostGetHandleSize(out);
  auto [client, server] = CommandPair(host);
  uvo::host::HostSetHandleSize(in, 0);
  abi::HostText noTerminator = host.NewText(u"");
  std::int32_t zero = 0, keep = 2, appendKeep = 3, forever = -1;
  const auto start = Clock::now();
  if (twoProcesses) {
    std::int32_t count = static_cast<std::int32_t>(total), received = 0;
    const int receiver = host.Processes().Spawn([&, server = server] {
      std::int32_t stream = server;
      received = EntryLongint(host, kReceiveBLOB, {&stream, &in, &count, &zero, &keep, &noTerminator, &forever});
    });
    std::int32_t stream = client, first = 0, last = 0;
    if (EntryLongint(host, kSendBLOB, {&stream, &out, &zero, &zero, &first, &last}) != 0) std::abort();
    host.Processes().Join(receiver);
    if (received != total) std::abort();
  } else {
    for (std::int64_t sent = 0; sent < total;) {
      std::int32_t stream = client, first = static_cast<std::int32_t>(sent);
      std::int32_t last = static_cast<std::int32_t>(std::min<std::int64_t>(sent + kPiece, total) - 1);
      if (EntryLongint(host, kSendBLOB, {&stream, &out, &zero, &zero, &first, &last}) != 0) std::abort();
      sent = std::int64_t{last} + 1;
      stream = server;
      std::int32_t count = static_cast<std::int32_t>(sent);
      EntryLongint(host, kReceiveBLOB, {&stream, &in, &count, &zero, &appendKeep, &noTerminator, &forever});
    }
  }
  const double seconds = Seconds(start);
  const bool same = uvo::host::HostGetHandleSize(in) == total &&
                    std::memcmp(uvo::host::HostLockHandle(in), uvo::host::HostLockHandle(out), static_cast<std::size_t>(total)) == 0;
  uvo::host::HostUnlockHandle(in);
  uvo::host::HostUnlockHandle(out);
  if (!same) std::abort();
  host.DisposeText(&noTerminator);
  Call(host, "UVO_StreamRelease", {Value::Int(client), Value::Int(0)});
  Call(host, "UVO_StreamRelease", {Value::Int(server), Value::Int(0)});
  return static_cast<double>(total) / seconds;
}

// Seconds it takes to write every byte of a fresh block of memory the size
// of what a receive collects: on some virtual machines the first touch of
// a page costs far more than the bytes moved into it.
double FreshMemorySeconds(std::int64_t total) {
  const auto start = Clock::now();
  abi::HostHandle fresh = uvo::host::HostNewHandle(total);
  std::memset(uvo::host::HostLockHandle(fresh), 1, static_cast<std::size_t>(total));
  uvo::host::HostUnlockHandle(fresh);
  const double seconds = Seconds(start);
  uvo::host::HostDisposeHandle(fresh);
  return seconds;
}

// The commands beside the primitives in the same arrangement and beside the
// plain loop, all on the same number of bytes in this run, each figure the
// best of `runs`. Every way of delivering the bytes collects them in the
// same host handle, whose memory a first run has touched: the figures then
// compare the work of UVO and its peers, not the machine's first touch of
// fresh memory (printed beside them).
void CommandFigures(uvo::sim::Host& host, std::int64_t total, int runs) {
  abi::HostHandle out = uvo::host::HostNewHandle(total);
  {
    std::uint8_t* bytes = uvo::host::HostLockHandle(out);
    for (std::int64_t i = 0; i < total; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 15));
    uvo::host::HostUnlockHandle(out);
  }
  abi::HostHandle in = uvo::host::HostNewHandle(0);
  const double fresh = FreshMemorySeconds(total);
  CommandThroughput(host, out, in, false);  // touches the memory of `in`
  const auto best = [runs](const std::function<double()>& rate) {
    double top = 0;
    for (int i = 0; i < runs; ++i) top = std::max(top, rate());
    return top;
  };
  const double plain = best([&] { return PlainThroughput(total); });
  const double twoCommands = best([&] { return CommandThroughput(host, out, in, true); });
  const double twoCollect = best([&] { return UvoThroughput(host, total, in); });
  const double twoDrop = best([&] { return UvoThroughput(host, total); });
  const double oneCommands = best([&] { return CommandThroughput(host, out, in, false); });
  const double oneCollect = best([&] { return UvoThroughputOneProcess(total, in); });
  const double oneDrop = best([&] { return UvoThroughputOneProcess(total); });
  uvo::host::HostDisposeHandle(in);
  uvo::host::HostDisposeHandle(out);
  const long long mib = static_cast<long long>(total >> 20);
  std::printf("UVO_StreamSendBLOB -> UVO_StreamReceiveBLOB (count %lld MiB, flags 0, kept stream), best of %d\n"
              "  peers: RawSend/RawReceive in the same arrangement, appending what arrives to a host handle as the "
              "command does (collect) or dropping it (drop);\n"
              "         a plain C++ non-blocking socket loop in 32 KB pieces, same socket buffer sizes, dropping it\n"
              "  first touch of %lld MiB of fresh memory on this machine: %.2f s (not in the figures)\n",
              mib, runs, mib, fresh);
  const auto line = [&](const char* arrangement, double commands, double collect, double drop) {
    std::printf("  %-20s commands %5.0f MB/s   primitives, collect %5.0f MB/s: ratio %.2f (%+.0f%% cost)   "
                "drop %5.0f MB/s: ratio %.2f   plain loop %5.0f MB/s: ratio %.2f\n",
                arrangement, commands / 1e6, collect / 1e6, commands / collect, 100 * (collect / commands - 1),
                drop / 1e6, commands / drop, plain / 1e6, commands / plain);
  };
  line("two host processes:", twoCommands, twoCollect, twoDrop);
  line("one host process:", oneCommands, oneCollect, oneDrop);
}

void SelectFigures(uvo::sim::Host& host) {
  constexpr int kPairs = 500;
  const std::int64_t probe = Call(host, "UVO_StreamListen", {Value::Int(0), Value::Int(0), Value::Int(0), Value::Int(0),
                                                             Value::Int(0), Value::Int(0), Value::Int(kLoopback), Value::Int(0)});
  const std::int64_t port = LocalPort(host, probe);
  Call(host, "UVO_StreamRelease", {Value::Int(probe), Value::Int(0)});
  Value handles = Value::Array(uvo::sim::ArrayKind::Longint);
  std::vector<int> fds;
  for (int i = 0; i < kPairs; ++i) {
    const std::int64_t l = Call(host, "UVO_StreamListen", {Value::Int(0), Value::Int(0), Value::Int(port), Value::Int(0),
                                                            Value::Int(0), Value::Int(0), Value::Int(kLoopback), Value::Int(0)});
    const std::int64_t c = Call(host, "UVO_StreamConnect", {Value::Text("127.0.0.1"), Value::Int(port), Value::Int(0),
                                                             Value::Int(0), Value::Int(0), Value::Int(0), Value::Int(0)});
    Call(host, "UVO_StreamWaitState", {Value::Int(c), Value::Int(8), Value::Int(5)});
    Call(host, "UVO_StreamWaitState", {Value::Int(l), Value::Int(8), Value::Int(5)});
    handles.numbers.push_back(l);
    handles.numbers.push_back(c);
  }
  Value states = handles;
  const std::vector<Value> arguments = {handles, states, Value::Int(20)};
  constexpr int kCalls = 200;
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) host.Call("UVO_StreamSelect", arguments);
  const double uvoPerStream = Seconds(start) / kCalls / (2 * kPairs);

  // The peer: poll() (WSAPoll() on Windows) over as many connected sockets.
  using uvo::bench::kReadable;
  using uvo::bench::kWritable;
  std::vector<uvo::bench::PollEntry> polls;
  for (int i = 0; i < kPairs; ++i) {
    const auto [c, a] = uvo::bench::ConnectedPair(kPiece);
    fds.push_back(c);
    fds.push_back(a);
    polls.push_back(uvo::bench::Watch(c, kReadable | kWritable));
    polls.push_back(uvo::bench::Watch(a, kReadable | kWritable));
  }
  start = Clock::now();
  for (int i = 0; i < kCalls; ++i) uvo::bench::PollAll(polls, 0);
  const double pollPerStream = Seconds(start) / kCalls / (2 * kPairs);
  for (int fd : fds) uvo::bench::CloseSocket(fd);
  for (std::int64_t h : handles.numbers) Call(host, "UVO_StreamRelease", {Value::Int(h), Value::Int(2)});
  std::printf("arrangement: the stand-in's call by name (its marshalling of the two 1000-element arrays "
              "included), one host process; peer: %s\n", uvo::bench::kPollName);
  std::printf("UVO_StreamSelect over %d streams: %.0f ns per stream per call (whole command path)   "
              "poll(): %.0f ns per socket per call   ratio (poll/UVO) %.2f\n",
              2 * kPairs, uvoPerStream * 1e9, pollPerStream * 1e9, pollPerStream / uvoPerStream);
}

void ConnectFigures(uvo::sim::Host& host) {
  const std::int64_t listener = Call(host, "UVO_StreamListen", {Value::Int(0), Value::Int(0), Value::Int(0), Value::Int(0),
                                                                Value::Int(0), Value::Int(0), Value::Int(kLoopback), Value::Int(0)});
  const std::int64_t port = LocalPort(host, listener);
  Call(host, "UVO_StreamRelease", {Value::Int(listener), Value::Int(0)});
  // A plain listening socket with a long backlog takes every connect.
  const int plainListener = uvo::bench::NewSocket();
#ifndef _WIN32  // Windows' default; its SO_REUSEADDR would share a port in use
  uvo::bench::SetOption(plainListener, SO_REUSEADDR, 1);
#endif
  sockaddr_in sa = uvo::bench::Loopback(static_cast<std::uint16_t>(port));
  bind(plainListener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(plainListener, 1000);
  constexpr int kConnects = 300;
  double uvoTotal = 0, plainTotal = 0;
  for (int i = 0; i < kConnects; ++i) {
    auto start = Clock::now();
    const std::int64_t h = Call(host, "UVO_StreamConnect", {Value::Text("127.0.0.1"), Value::Int(port), Value::Int(0),
                                                             Value::Int(0), Value::Int(0), Value::Int(0), Value::Int(0)});
    if (Call(host, "UVO_StreamWaitState", {Value::Int(h), Value::Int(8), Value::Int(5)}) != 8) std::abort();
    uvoTotal += Seconds(start);
    Call(host, "UVO_StreamRelease", {Value::Int(h), Value::Int(-1)});

    start = Clock::now();
    const int fd = uvo::bench::NewSocket();
    uvo::bench::SetNonBlocking(fd);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    std::vector<uvo::bench::PollEntry> p{uvo::bench::Watch(fd, uvo::bench::kWritable)};
    uvo::bench::PollAll(p, 5000);
    if (uvo::bench::PendingError(fd) != 0) std::abort();
    plainTotal += Seconds(start);
    uvo::bench::CloseSocket(fd);
    for (int k = 0; k < 2; ++k) {
      const int a = uvo::bench::Accept(plainListener);
      if (a >= 0) uvo::bench::CloseSocket(a);
    }
  }
  uvo::bench::CloseSocket(plainListener);
  std::printf("arrangement: the stand-in's call by name (its marshalling included), one host process; "
              "peer: plain non-blocking connect + poll()\n");
  std::printf("connect to state 8 on loopback (UVO_StreamConnect + UVO_StreamWaitState): %.1f us   "
              "plain connect + poll: %.1f us   ratio (plain/UVO) %.2f\n",
              uvoTotal / kConnects * 1e6, plainTotal / kConnects * 1e6, plainTotal / uvoTotal);
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t megabytes = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 1024;
  const std::int64_t total = megabytes << 20;
  uvo::sim::Host host(UVO_PLUGIN_PATH);
  uvo::host::StoreHostCallback(uvo::sim::Host::Callback());
  uvo::net::ResetNetworkState();

  const std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "throughput") {
    std::printf("loopback throughput: arrangements = two host processes (sender, receiver) and one host process, "
                "RawSend/RawReceive of the linked units\n  peer: a plain C++ non-blocking socket loop in 32 KB "
                "pieces, same socket buffer sizes\n");
    const double plain = PlainThroughput(total);
    using Spinning = uvo::sim::Scheduler::Spinning;
    const std::pair<Spinning, const char*> modes[] = {
        {Spinning::Auto, "spins only while a core is free"}, {Spinning::Never, "never spins"}, {Spinning::Always, "always spins"}};
    for (const auto& [mode, label] : modes) {
      host.Processes().SetSpinning(mode);
      const double uvo = UvoThroughput(host, total);
      const double handOver = SwitchSeconds(host);
      std::printf("  two host processes, a waiting process %s: %lld MiB %.0f MB/s   plain loop %.0f MB/s   "
                  "ratio %.2f   one hand-over %.1f us\n",
                  label, static_cast<long long>(megabytes), uvo / 1e6, plain / 1e6, uvo / plain, handOver * 1e6);
    }
    host.Processes().SetSpinning(Spinning::Auto);
    const double single = UvoThroughputOneProcess(total);
    std::printf("  one host process (sender and receiver taking turns): %lld MiB %.0f MB/s   ratio to the plain loop "
                "%.2f\n",
                static_cast<long long>(megabytes), single / 1e6, single / plain);
  }
  if (only.empty() || only == "commands") CommandFigures(host, total, argc > 3 ? std::atoi(argv[3]) : 1);
  if (only.empty() || only == "select") SelectFigures(host);
  if (only.empty() || only == "connect") ConnectFigures(host);
  uvo::host::StoreHostCallback(nullptr);
  return 0;
}
