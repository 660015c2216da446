// The plain C++ receive loop that bench/stream_transfer_bench.lua sets
// beside UVO_StreamReceiveBLOB and UVO_StreamReceiveFile: a blocking socket
// that takes one connection and reads it to its end, 32768 bytes per recv
// (what UVO asks per pass), into memory or into a file.
//
//   bench_plain_receive memory|FILE-PATH [RCVBUF]
//
// Listens on 127.0.0.1 (a free port), prints "port N" and flushes, accepts
// one connection, reads until the peer closes, then prints "bytes N". The
// receive buffer is set to RCVBUF bytes when given (the bench gives UVO's
// stream buffer size, so both read through the same socket buffer).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s memory|FILE-PATH [RCVBUF]\n", argv[0]);
    return 2;
  }
  const bool toMemory = std::strcmp(argv[1], "memory") == 0;
  const int receiveBuffer = argc > 2 ? std::atoi(argv[2]) : 0;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  const int connection = ::accept(listener, nullptr, nullptr);
  if (connection < 0) {
    std::perror("accept");
    return 1;
  }
  int out = -1;
  if (!toMemory) {
    out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
      std::perror(argv[1]);
      return 1;
    }
  }
  std::vector<char> chunk(32768);
  std::vector<char> memory;
  long long total = 0;
  for (;;) {
    const ssize_t n = ::recv(connection, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("recv");
      return 1;
    }
    if (n == 0) break;
    total += n;
    if (toMemory) {
      memory.insert(memory.end(), chunk.data(), chunk.data() + n);
    } else if (::write(out, chunk.data(), static_cast<std::size_t>(n)) != n) {
      std::perror("write");
      return 1;
    }
  }
  if (out >= 0) ::close(out);
  ::close(connection);
  ::close(listener);
  std::printf("bytes %lld\n", total);
  return 0;
}
