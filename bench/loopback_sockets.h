// Plain loopback sockets for the benchmarks' peer loops: the same socket
// buffer size as a UVO stream's, and a connected pair made in one call.
// POSIX sockets, or Windows Sockets 2 on Windows (a socket's handle kept in
// an int: Windows keeps handles within 32 bits).
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#undef Yield  // Windows' obsolete macro, not the host's Yield
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif
#include <unistd.h>  // usleep (mingw-w64 has it too)

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace uvo::bench {

#ifdef _WIN32
inline SOCKET Native(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }
inline void StartSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
inline int NewSocket() {
  StartSockets();
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline void CloseSocket(int fd) { closesocket(Native(fd)); }
inline void SetNonBlocking(int fd) {
  u_long on = 1;
  ioctlsocket(Native(fd), FIONBIO, &on);
}
inline void SetOption(int fd, int name, int value) {
  setsockopt(Native(fd), SOL_SOCKET, name, reinterpret_cast<const char*>(&value), sizeof value);
}
inline long long SendSome(int fd, const void* bytes, std::size_t n) {
  return send(Native(fd), static_cast<const char*>(bytes), static_cast<int>(n), 0);
}
inline long long ReceiveSome(int fd, void* buffer, std::size_t n) {
  return recv(Native(fd), static_cast<char*>(buffer), static_cast<int>(n), 0);
}
inline int Accept(int listener) {
  const SOCKET s = accept(Native(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline int PendingError(int fd) {
  int error = 0;
  int len = sizeof error;
  getsockopt(Native(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
  return error;
}
// The system's readiness call over sockets, and its name in the figures.
using PollEntry = WSAPOLLFD;
inline PollEntry Watch(int fd, short events) { return {Native(fd), events, 0}; }
inline int PollAll(std::vector<PollEntry>& entries, int timeoutMs) {
  return WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeoutMs);
}
constexpr short kReadable = POLLRDNORM;
constexpr short kWritable = POLLWRNORM;
constexpr const char* kPollName = "WSAPoll()";
#else
inline void StartSockets() {}
inline int NewSocket() { return socket(AF_INET, SOCK_STREAM, 0); }
inline void CloseSocket(int fd) { close(fd); }
inline void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
inline void SetOption(int fd, int name, int value) { setsockopt(fd, SOL_SOCKET, name, &value, sizeof value); }
inline long long SendSome(int fd, const void* bytes, std::size_t n) { return send(fd, bytes, n, MSG_NOSIGNAL); }
inline long long ReceiveSome(int fd, void* buffer, std::size_t n) { return recv(fd, buffer, n, 0); }
inline int Accept(int listener) { return accept(listener, nullptr, nullptr); }
inline int PendingError(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  return error;
}
using PollEntry = pollfd;
inline PollEntry Watch(int fd, short events) { return {fd, events, 0}; }
inline int PollAll(std::vector<PollEntry>& entries, int timeoutMs) {
  return poll(entries.data(), entries.size(), timeoutMs);
}
constexpr short kReadable = POLLIN;
constexpr short kWritable = POLLOUT;
constexpr const char* kPollName = "poll()";
#endif

// A TCP socket whose send and receive buffers are bufferSize bytes.
inline int PlainSocket(int bufferSize) {
  const int fd = NewSocket();
  SetOption(fd, SO_SNDBUF, bufferSize);
  SetOption(fd, SO_RCVBUF, bufferSize);
  return fd;
}

inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// A blocking connected pair on loopback: {the connecting end, the accepted
// end}. Aborts when the system refuses (a benchmark has no other answer).
inline std::pair<int, int> ConnectedPair(int bufferSize) {
  const int listener = PlainSocket(bufferSize);
  sockaddr_in sa = Loopback(0);
  socklen_t len = sizeof sa;
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::abort();
  }
  const int out = PlainSocket(bufferSize);
  if (connect(out, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  const int in = Accept(listener);
  if (in < 0) std::abort();
  CloseSocket(listener);
  return {out, in};
}

}  // namespace uvo::bench
