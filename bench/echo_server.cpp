// The echo peer of bench/many_processes_bench.lua: listens on 127.0.0.1 (a
// free port, printed as "listening on PORT") and sends every byte it
// receives straight back, on any number of connections, from one epoll loop
// per thread (THREADS threads, 4 by default, sharing the port through
// SO_REUSEPORT), so that the peer is not what limits the host processes'
// round trips. Runs until killed.
//
//   bench_echo_server [THREADS]
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

int Listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1024) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

void Serve(int listening) {
  const int poller = epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listening;
  epoll_ctl(poller, EPOLL_CTL_ADD, listening, &event);
  std::vector<epoll_event> ready(256);
  char buffer[65536];
  for (;;) {
    const int n = epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), -1);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listening) {
        const int c = accept4(listening, nullptr, nullptr, SOCK_NONBLOCK);
        if (c < 0) continue;
        const int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        event.data.fd = c;
        epoll_ctl(poller, EPOLL_CTL_ADD, c, &event);
        continue;
      }
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN)) {
        close(fd);
        continue;
      }
      // Small lines: the socket's send buffer always has room for them.
      for (ssize_t sent = 0; got > 0 && sent < got;) {
        const ssize_t m = send(fd, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
        if (m <= 0) break;
        sent += m;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  const int first = Listen(0);
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(first, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.sin_port);
  std::printf("listening on %d\n", port);
  std::fflush(stdout);
  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i) workers.emplace_back(Serve, Listen(port));
  Serve(first);
}
