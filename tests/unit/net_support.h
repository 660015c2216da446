// Helpers for the network tests: raw peer sockets, a connected pair of a
// UVO stream and a raw peer, descriptor counts.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "host/host_bridge.h"
#include "host/lifecycle.h"
#include "host/marshal.h"
#include "net/socket_engine.h"
#include "net/stream_io.h"
#include "net/stream_send.h"
#include "net/stream_table.h"
#include "support/host_fixture.h"

namespace uvo::test {

// Sockets the process holds now.
inline int CountSockets() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// A raw listening socket on 127.0.0.1 and a free port.
struct RawListener {
  int fd = -1;
  std::uint16_t port = 0;
  RawListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~RawListener() {
    if (fd >= 0) ::close(fd);
  }
  int Accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A raw client socket connected (blocking) to 127.0.0.1:port.
inline int RawConnect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads from a blocking socket until `count` bytes or the end.
inline std::string ReadExactly(int fd, std::size_t count) {
  std::string out;
  char buffer[65536];
  while (out.size() < count) {
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

inline std::string ReadToEnd(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Bytes the peer could read right now without waiting.
inline std::string ReadNow(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

inline std::string Pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// The plug-in's units linked into the test, with their own network state,
// talking to the fixture's host.
class NetTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    net::ResetNetworkState();
  }
  void TearDown() override {
    for (int fd : peers_) ::close(fd);
    net::ShutdownNetwork();
    HostTest::TearDown();
  }

  // Polls until the state is at least `wanted` (or 2000 polls passed).
  static std::int32_t PollUntil(net::StreamRecord* record, std::int32_t wanted) {
    std::int32_t state = net::PollStream(record, 0);
    for (int i = 0; i < 2000 && state < wanted; ++i) {
      ::usleep(1000);
      state = net::PollStream(record, 0);
    }
    return state;
  }

  // A UVO client stream connected to a raw peer; the record is in the table.
  net::StreamRecord* ConnectedPair(int& peer, std::int32_t bufferSize = 0) {
    RawListener listener;
    net::StreamRecord* record = net::OpenClientStream("127.0.0.1", listener.port, bufferSize, 0, 0, 0);
    EXPECT_NE(record, nullptr);
    if (record == nullptr) return nullptr;
    EXPECT_GT(net::InsertStream(record), 0);
    peer = listener.Accept();
    peers_.push_back(peer);
    EXPECT_EQ(PollUntil(record, net::kConnected), net::kConnected);
    return record;
  }

  std::vector<int> peers_;
};

inline std::string HandleBytes(abi::HostHandle handle) {
  if (handle == nullptr) return {};
  const std::int64_t size = host::HostGetHandleSize(handle);
  const std::uint8_t* data = host::HostLockHandle(handle);
  std::string out(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  host::HostUnlockHandle(handle);
  return out;
}

// The bytes a stream has received and not yet delivered.
inline std::string PendingInputBytes(const net::StreamRecord* record) {
  return HandleBytes(record->pendingInput.handle())
      .substr(static_cast<std::size_t>(record->pendingInput.start()), static_cast<std::size_t>(record->pendingInput.size()));
}

}  // namespace uvo::test
