// Helpers for the network tests: raw peer sockets, a connected pair of a
// UVO stream and a raw peer, descriptor counts. The peers are the system's
// own sockets (POSIX, or Windows Sockets 2 on Windows, where a socket's
// handle fits an int: Windows keeps handles within 32 bits so that 32- and
// 64-bit processes can share them).
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <unistd.h>  // usleep
#undef Yield  // Windows' obsolete macro, not the host's Yield
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include "host/host_bridge.h"
#include "host/marshal.h"
#include "net/network.h"
#include "net/socket_engine.h"
#include "net/stream_io.h"
#include "net/stream_send.h"
#include "net/stream_table.h"
#include "support/host_fixture.h"

namespace uvo::test {

#ifdef _WIN32
inline SOCKET Native(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }
inline void StartPeerSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
inline int NewPeerSocket(int family, int type) {
  StartPeerSockets();
  const SOCKET s = ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline void ClosePeer(int fd) { ::closesocket(Native(fd)); }
inline void ShutdownPeerSend(int fd) { ::shutdown(Native(fd), SD_SEND); }
inline long long PeerSend(int fd, const void* bytes, std::size_t n) {
  return ::send(Native(fd), static_cast<const char*>(bytes), static_cast<int>(n), 0);
}
inline long long PeerReceive(int fd, void* buffer, std::size_t n) {
  return ::recv(Native(fd), static_cast<char*>(buffer), static_cast<int>(n), 0);
}
// Whether the last failed peer call met a reset.
inline bool PeerCallWasReset() { return WSAGetLastError() == WSAECONNRESET; }
inline void SetPeerNonBlocking(int fd, bool on) {
  u_long value = on ? 1 : 0;
  ::ioctlsocket(Native(fd), FIONBIO, &value);
}
inline long long PeerReadable(int fd) {
  u_long n = 0;
  return ::ioctlsocket(Native(fd), FIONREAD, &n) == 0 ? static_cast<long long>(n) : -1;
}
inline void SetPeerReceiveTimeout(int fd, int ms) {
  const DWORD value = static_cast<DWORD>(ms);
  ::setsockopt(Native(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
}
// Whether the one connecting socket's connect has finished (or failed)
// within ms.
inline bool PeerConnectFinishes(int fd, int ms) {
  WSAPOLLFD p{Native(fd), POLLWRNORM, 0};
  return ::WSAPoll(&p, 1, ms) > 0;
}
inline int PeerOption(int fd, int level, int name) {
  int value = 0;
  int len = sizeof value;
  ::getsockopt(Native(fd), level, name, reinterpret_cast<char*>(&value), &len);
  return value;
}
inline void SetPeerOption(int fd, int level, int name, const void* value, int size) {
  ::setsockopt(Native(fd), level, name, static_cast<const char*>(value), size);
}

// Sockets the process holds now: the handles that are sockets (a Windows
// handle is a multiple of 4; the test process holds a few thousand at most).
inline int CountSockets() {
  StartPeerSockets();
  int n = 0;
  for (std::uintptr_t h = 4; h < 4 * 16384; h += 4) {
    DWORD flags = 0;
    if (!::GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) continue;
    int type = 0;
    int len = sizeof type;
    if (::getsockopt(static_cast<SOCKET>(h), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0) ++n;
  }
  return n;
}

// Whether the test runs under Wine (which shows some socket events
// otherwise than Windows does: docs/porting.md, "Under Wine").
inline bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}
#else
inline int NewPeerSocket(int family, int type) { return ::socket(family, type | SOCK_CLOEXEC, 0); }
inline void ClosePeer(int fd) { ::close(fd); }
inline void ShutdownPeerSend(int fd) { ::shutdown(fd, SHUT_WR); }
inline long long PeerSend(int fd, const void* bytes, std::size_t n) { return ::send(fd, bytes, n, MSG_NOSIGNAL); }
inline long long PeerReceive(int fd, void* buffer, std::size_t n) { return ::recv(fd, buffer, n, 0); }
inline bool PeerCallWasReset() { return errno == ECONNRESET; }
inline void SetPeerNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}
inline long long PeerReadable(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}
inline void SetPeerReceiveTimeout(int fd, int ms) {
  timeval value{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}
inline bool PeerConnectFinishes(int fd, int ms) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, ms) > 0;
}
inline int PeerOption(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  ::getsockopt(fd, level, name, &value, &len);
  return value;
}
inline void SetPeerOption(int fd, int level, int name, const void* value, int size) {
  ::setsockopt(fd, level, name, value, static_cast<socklen_t>(size));
}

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

inline bool UnderWine() { return false; }
#endif

// Ends the connection with a reset (SO_LINGER on, time 0, then close).
inline void ResetPeer(int fd) {
  linger abort{};
  abort.l_onoff = 1;
  abort.l_linger = 0;
  SetPeerOption(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ClosePeer(fd);
}

// A raw listening socket on 127.0.0.1 and a free port.
struct RawListener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit RawListener(int backlog = 16) {
    fd = NewPeerSocket(AF_INET, SOCK_STREAM);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, backlog);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~RawListener() {
    if (fd >= 0) ClosePeer(fd);
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  // The next connection (blocking), or -1.
  int Accept() const {
#ifdef _WIN32
    const SOCKET s = ::accept(Native(fd), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
#endif
  }
};

// A raw client socket connected (blocking) to 127.0.0.1:port.
inline int RawConnect(std::uint16_t port) {
  const int fd = NewPeerSocket(AF_INET, SOCK_STREAM);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ClosePeer(fd);
    return -1;
  }
  return fd;
}

// Reads from a blocking socket until `count` bytes or the end.
inline std::string ReadExactly(int fd, std::size_t count) {
  std::string out;
  char buffer[65536];
  while (out.size() < count) {
    const long long n = PeerReceive(fd, buffer, std::min(sizeof buffer, count - out.size()));
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

inline std::string ReadToEnd(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const long long n = PeerReceive(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Bytes the peer could read right now without waiting.
inline std::string ReadNow(int fd) {
  std::string out;
  char buffer[65536];
  SetPeerNonBlocking(fd, true);
  for (;;) {
    const long long n = PeerReceive(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  SetPeerNonBlocking(fd, false);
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
    for (int fd : peers_) ClosePeer(fd);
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
  const HostBuffer& in = record->PendingInput();
  return HandleBytes(in.handle()).substr(static_cast<std::size_t>(in.start()), static_cast<std::size_t>(in.size()));
}

}  // namespace uvo::test
