// Plain loopback sockets for the benchmarks' peer loops: the same socket
// buffer size as a UVO stream's, and a connected pair made in one call.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace uvo::bench {

// A TCP socket whose send and receive buffers are bufferSize bytes.
inline int PlainSocket(int bufferSize) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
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
  const int in = accept(listener, nullptr, nullptr);
  if (in < 0) std::abort();
  close(listener);
  return {out, in};
}

}  // namespace uvo::bench
