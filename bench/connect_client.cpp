// The client of the servers benchmark (bench/servers_bench.py): opens
// CONNECTIONS TCP connections to 127.0.0.1:PORT, at most CONCURRENCY at a
// time, reads each one to its end (the server sends one line and closes) and
// checks that the line is LINE. The same program drives every server the
// benchmark compares, so that the client's own cost is the same for all.
//
//   bench_connect_client PORT CONNECTIONS CONCURRENCY LINE
//
// Prints one line: "connections=N failed=F seconds=S per_second=R".
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Connection {
  int fd = -1;
  std::string received;
};

int Open(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT CONNECTIONS CONCURRENCY LINE\n", argv[0]);
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const long total = std::atol(argv[2]);
  const long concurrency = std::max(1L, std::atol(argv[3]));
  const std::string expected = argv[4];

  std::vector<Connection> open(static_cast<std::size_t>(concurrency));
  std::vector<pollfd> fds(open.size());
  long started = 0, finished = 0, failed = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (finished < total) {
    for (auto& c : open) {
      if (c.fd < 0 && started < total) {
        ++started;
        c.received.clear();
        c.fd = Open(address);
        if (c.fd < 0) {
          ++failed;
          ++finished;
        }
      }
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < open.size(); ++i) {
      fds[i] = pollfd{open[i].fd, POLLIN, 0};
      if (open[i].fd >= 0) ++n;
    }
    if (n == 0) continue;
    if (poll(fds.data(), fds.size(), 10000) <= 0) {
      std::fprintf(stderr, "no progress for 10 s after %ld connections\n", finished);
      return 1;
    }
    for (std::size_t i = 0; i < open.size(); ++i) {
      Connection& c = open[i];
      if (c.fd < 0 || fds[i].revents == 0) continue;
      char buffer[512];
      const ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        c.received.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got < 0 || c.received != expected) ++failed;
      close(c.fd);
      c.fd = -1;
      ++finished;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("connections=%ld failed=%ld seconds=%.4f per_second=%.1f\n", total, failed, seconds,
              static_cast<double>(total) / seconds);
  return failed == 0 ? 0 : 1;
}
