// IPv4 sockets on POSIX systems (built and tested on Linux, in its own form
// and in the portable one: system_calls_posix.h). Every socket call goes
// through the table `os`.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/endpoint.h"
#include "platform/socket.h"
#include "platform/system_calls_posix.h"

namespace uvo::platform {
namespace {

thread_local int t_lastError = 0;

struct ErrorEntry {
  int platform;
  int number;
};

// errno names and the numbers UVO reports for them (the POSIX numbers of the
// Microsoft C library, which the rest of UVO tests against on every
// platform). EAGAIN is EWOULDBLOCK on Linux; EPIPE is 32 as everywhere.
constexpr ErrorEntry kErrorTable[] = {
    {EINTR, 4},
    {EBADF, 9},
    {EACCES, 13},
    {EFAULT, 14},
    {EINVAL, 22},
    {EMFILE, 24},
    {EPIPE, kErrBrokenPipe},
    {EWOULDBLOCK, kErrWouldBlock},
#if EAGAIN != EWOULDBLOCK
    {EAGAIN, kErrWouldBlock},
#endif
    {EINPROGRESS, kErrInProgress},
    {EALREADY, kErrAlreadyInProgress},
    {ENOTSOCK, 128},
    {EDESTADDRREQ, 109},
    {EMSGSIZE, kErrMessageSize},
    {EPROTOTYPE, 136},
    {ENOPROTOOPT, 123},
    {EPROTONOSUPPORT, 135},
    {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 130},
    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 102},
    {EADDRINUSE, kErrAddressInUse},
    {EADDRNOTAVAIL, 101},
    {ENETDOWN, kErrNetworkDown},
    {ENETUNREACH, 118},
    {ENETRESET, kErrNetworkReset},
    {ECONNABORTED, kErrConnectionAborted},
    {ECONNRESET, kErrConnectionReset},
    {ENOBUFS, 119},
    {EISCONN, kErrIsConnected},
    {ENOTCONN, kErrNotConnected},
    {ETIMEDOUT, 138},
    {ECONNREFUSED, kErrConnectionRefused},
    {ELOOP, 114},
    {ENAMETOOLONG, 38},
    {EHOSTDOWN, 110},
    {EHOSTUNREACH, 110},
    {ENOTEMPTY, 41},
    {EDQUOT, 5},
    {ESTALE, 5},
};

int Fd(SocketHandle socket) { return static_cast<int>(socket); }

// Records errno as the last socket error and gives back `failed`.
template <typename T>
T Fail(T failed) {
  t_lastError = ErrorNumber(errno);
  return failed;
}

template <typename T>
T Succeed(T value) {
  t_lastError = 0;
  return value;
}

// UVO's socket number 0 means "no socket", so descriptor 0 (free when the
// host closed its standard input) is never handed out: it is moved up.
SocketHandle Adopt(int fd) {
  if (fd < 0) return Fail(kNoSocket);
  if (fd == 0) {
    const int moved = os.socketControl(fd, F_DUPFD_CLOEXEC, 1);
    const int saved = errno;
    os.socketClose(fd);
    if (moved < 0) {
      errno = saved;
      return Fail(kNoSocket);
    }
    fd = moved;
  }
  return Succeed(static_cast<SocketHandle>(fd));
}

sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  return sa;
}

bool SetIntOption(SocketHandle socket, int level, int name, int value) {
  if (os.setOption(Fd(socket), level, name, &value, sizeof value) != 0) return Fail(false);
  return Succeed(true);
}

bool SetNonBlockingFd(int fd) {
  const int flags = os.socketControl(fd, F_GETFL, 0);
  return flags >= 0 && os.socketControl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

#if !UVO_LINUX_CALLS
// A socket made here or accepted: not inherited by child processes, and,
// where the system can say so per socket, raising no SIGPIPE. The Linux
// form passes the first with the call that makes the socket (SOCK_CLOEXEC,
// accept4) and the second with every send (MSG_NOSIGNAL).
bool MakePrivate(int fd) {
  const int flags = os.socketControl(fd, F_GETFD, 0);
  if (flags < 0 || os.socketControl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return false;
#ifdef SO_NOSIGPIPE
  const int on = 1;
  if (os.setOption(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return false;
#endif
  return true;
}

// A new descriptor that failed to be set up is closed, with the set-up's errno.
int Discard(int fd) {
  const int saved = errno;
  os.socketClose(fd);
  errno = saved;
  return -1;
}
#endif

SocketHandle OpenSocket(Family family, int type, int protocol) {
  const int domain = family == Family::IPv6 ? AF_INET6 : AF_INET;
#if UVO_LINUX_CALLS
  return Adopt(os.socketOpen(domain, type | SOCK_CLOEXEC, protocol));
#else
  const int fd = os.socketOpen(domain, type, protocol);
  return Adopt(fd < 0 || MakePrivate(fd) ? fd : Discard(fd));
#endif
}

// Where the peer's end shows in poll() by itself (POLLRDHUP), without a read.
#if UVO_LINUX_CALLS
constexpr short kPeerEnd = POLLRDHUP;
#else
constexpr short kPeerEnd = 0;
#endif

short PollEvents(SocketHandle socket, short events) {
  pollfd p{Fd(socket), events, 0};
  if (os.poll(&p, 1, 0) < 0) return Fail(static_cast<short>(0));
  t_lastError = 0;
  return p.revents;
}

}  // namespace

int ErrorNumber(int platformError) {
  if (platformError == 0) return 0;
  for (const auto& entry : kErrorTable) {
    if (entry.platform == platformError) return entry.number;
  }
  return platformError;
}

int PlatformErrorOf(int number) {
  if (number == 0) return 0;
  for (const auto& entry : kErrorTable) {
    if (entry.number == number) return entry.platform;
  }
  return number;
}

bool StartSockets() { return true; }
void StopSockets() {}

int LastSocketError() { return t_lastError; }
void SetLastSocketError(int number) { t_lastError = number; }

SocketHandle OpenTcpSocket(Family family) {
  return OpenSocket(family, SOCK_STREAM, IPPROTO_TCP);
}
SocketHandle OpenUdpSocket(Family family) {
  return OpenSocket(family, SOCK_DGRAM, IPPROTO_UDP);
}

int CloseSocket(SocketHandle socket) {
  if (socket == kNoSocket) return 0;
  // On Linux the descriptor is released even when close reports an error,
  // so a failed close is never retried.
  if (os.socketClose(Fd(socket)) != 0) return Fail(ErrorNumber(errno));
  return Succeed(0);
}

bool SetNonBlocking(SocketHandle socket) {
  if (!SetNonBlockingFd(Fd(socket))) return Fail(false);
  return Succeed(true);
}

bool SetReuseAddress(SocketHandle socket) { return SetIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1); }
bool SetKeepAlive(SocketHandle socket) { return SetIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1); }
bool SetNoDelay(SocketHandle socket) { return SetIntOption(socket, IPPROTO_TCP, TCP_NODELAY, 1); }
bool SetBroadcast(SocketHandle socket) { return SetIntOption(socket, SOL_SOCKET, SO_BROADCAST, 1); }

bool SetBufferSizes(SocketHandle socket, int bytes) {
  const bool sendSet = SetIntOption(socket, SOL_SOCKET, SO_SNDBUF, bytes);
  const bool receiveSet = SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
  return sendSet && receiveSet;
}

bool SetLingerOff(SocketHandle socket) {
  linger off{0, 0};
  if (os.setOption(Fd(socket), SOL_SOCKET, SO_LINGER, &off, sizeof off) != 0) return Fail(false);
  return Succeed(true);
}

bool Listen(SocketHandle socket, int backlog) {
  if (os.listen(Fd(socket), backlog) != 0) return Fail(false);
  return Succeed(true);
}

SocketHandle Accept(SocketHandle listening) {
  // Linux does not pass O_NONBLOCK on to the accepted socket (the buffer
  // sizes and keep-alive it does), hence accept4 with SOCK_NONBLOCK, or
  // fcntl after a plain accept in the portable form.
#if UVO_LINUX_CALLS
  const int fd = os.accept(Fd(listening), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
  int fd = os.accept(Fd(listening), nullptr, nullptr);
  if (fd >= 0 && !(MakePrivate(fd) && SetNonBlockingFd(fd))) fd = Discard(fd);
#endif
  const SocketHandle accepted = Adopt(fd);
  if (accepted != kNoSocket) {
    SetKeepAlive(accepted);
    t_lastError = 0;
  }
  return accepted;
}

bool LocalAddress(SocketHandle socket, std::uint32_t& address, std::uint16_t& port) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (os.localName(Fd(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0 || sa.sin_family != AF_INET) {
    return Fail(false);
  }
  address = sa.sin_addr.s_addr;
  port = ntohs(sa.sin_port);
  return Succeed(true);
}

bool ShutdownSend(SocketHandle socket) {
  if (os.shutdown(Fd(socket), SHUT_WR) != 0) return Fail(false);
  return Succeed(true);
}

std::int64_t Send(SocketHandle socket, const void* bytes, std::int64_t length) {
  // A peer that has gone gives EPIPE, not SIGPIPE.
  const ssize_t n = WithoutSigpipe([&] {
    return os.send(Fd(socket), bytes, static_cast<std::size_t>(length), kSendFlags);
  });
  if (n < 0) return Fail(std::int64_t{-1});
  return Succeed(std::int64_t{n});
}

std::int64_t Receive(SocketHandle socket, void* buffer, std::int64_t capacity) {
  const ssize_t n = os.receive(Fd(socket), buffer, static_cast<std::size_t>(capacity), 0);
  if (n < 0) return Fail(std::int64_t{-1});
  return Succeed(std::int64_t{n});
}

// A connect that failed counts as finished, so that its pending error is
// read: Linux shows it with POLLERR (and usually POLLOUT as well).
bool IsWritable(SocketHandle socket) { return (PollEvents(socket, POLLOUT) & (POLLOUT | POLLERR)) != 0; }

bool HasException(SocketHandle socket) {
  // An exception condition is urgent data (POLLPRI). Linux reports a failed
  // non-blocking connect as writable with a pending error instead, which the
  // caller finds through PendingError.
  return (PollEvents(socket, POLLPRI) & POLLPRI) != 0;
}

bool PendingError(SocketHandle socket, int& number) {
  int error = 0;
  socklen_t length = sizeof error;
  if (os.getOption(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Fail(false);
  number = ErrorNumber(error);
  return Succeed(true);
}

std::int64_t ReadableBytes(SocketHandle socket) {
  int count = 0;
  if (os.readableCount(Fd(socket), &count) != 0) return Fail(std::int64_t{0});
  return Succeed(std::int64_t{count > 0 ? count : 0});
}

bool CheckReadiness(const SocketHandle* sockets, std::size_t count, std::uint8_t* ready) {
  // Kept from call to call (UVO_StreamSelect polls the same streams again
  // and again): nothing is allocated once it is large enough.
  thread_local std::vector<pollfd> polls;
  if (polls.size() < count) polls.resize(count);
  for (std::size_t i = 0; i < count; ++i) polls[i] = {Fd(sockets[i]), POLLIN | POLLOUT | POLLPRI | kPeerEnd, 0};
  if (count > 0 && os.poll(polls.data(), count, 0) < 0) return Fail(false);
  for (std::size_t i = 0; i < count; ++i) {
    const short e = polls[i].revents;
    ready[i] = static_cast<std::uint8_t>(((e & POLLIN) ? kReadyRead : 0) | ((e & POLLOUT) ? kReadyWrite : 0) |
                                         ((e & (POLLERR | POLLNVAL)) ? kReadyError : 0) |
                                         ((e & (POLLHUP | kPeerEnd)) ? kReadyHangUp : 0) |
                                         ((e & POLLPRI) ? kReadyUrgent : 0));
  }
  return Succeed(true);
}

int WaitForReadiness(const SocketHandle* sockets, const std::uint8_t* wanted, std::size_t count,
                     std::int64_t timeoutNanos, std::uint8_t* ready) {
  // Kept from call to call: a watch runs every few milliseconds.
  thread_local std::vector<pollfd> polls;
  polls.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const short events = static_cast<short>(((wanted[i] & kReadyRead) ? POLLIN | POLLRDHUP : 0) |
                                            ((wanted[i] & kReadyWrite) ? POLLOUT : 0));
    polls[i] = {Fd(sockets[i]), events, 0};
  }
  const std::int64_t millis = timeoutNanos <= 0 ? 0 : (timeoutNanos + 999999) / 1000000;
  const int n = os.poll(polls.data(), count, static_cast<int>(millis < 1000000 ? millis : 1000000));
  if (n < 0) {
    if (errno == EINTR) return Succeed(0);
    return Fail(-1);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const short e = polls[i].revents;
    ready[i] = static_cast<std::uint8_t>(((e & POLLIN) ? kReadyRead : 0) | ((e & POLLOUT) ? kReadyWrite : 0) |
                                         ((e & (POLLERR | POLLNVAL)) ? kReadyError : 0) |
                                         ((e & (POLLHUP | POLLRDHUP)) ? kReadyHangUp : 0));
  }
  return Succeed(n);
}

ProbeResult Probe(SocketHandle socket) {
  // The classic probe receives one byte of urgent data, which consumes
  // nothing; Linux fails such a receive with EINVAL whenever no urgent data
  // is pending, so a peek at one normal byte stands in for it: 0 bytes means
  // the peer closed, would-block or a byte waiting means nothing to report.
  // A peek that finds a byte never reaches the reset or end of stream
  // queued behind it, so what poll() reports is read too, which consumes
  // nothing either: a pending error fails the probe, a hang-up (the peer's
  // end of stream) closes it. With no byte waiting, the peek itself gives
  // the error (and clears it, as any receive would). When poll() reports
  // no end and no error (it always reports those), the peek could only
  // find that no byte waits (nothing reported) or that one does (POLLIN
  // alone): it is left out, and the outcome is the peek's. Where poll()
  // does not report the peer's end by itself (the portable form), the peek
  // is always made, and finds the end only once no byte waits before it.
  pollfd entry{Fd(socket), static_cast<short>(POLLIN | kPeerEnd), 0};
  const int polled = os.poll(&entry, 1, 0);
  if (polled == 0) {
    t_lastError = kErrWouldBlock;
    return ProbeResult::Nothing;
  }
  if (kPeerEnd != 0 && polled > 0 && entry.revents == POLLIN) return Succeed(ProbeResult::Nothing);
  const short events = polled > 0 ? entry.revents : 0;
  char byte;
  const ssize_t n = os.receive(Fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return Succeed(ProbeResult::Closed);
  if (n < 0) {
    t_lastError = ErrorNumber(errno);
    if (t_lastError != kErrWouldBlock && t_lastError != kErrInterrupted) return ProbeResult::Failed;
  }
  if ((events & POLLERR) != 0) {
    // The error waits behind the bytes; reading it (SO_ERROR) would clear
    // it before the reader of those bytes meets it. A connected stream's
    // error is a reset, and is reported as one.
    t_lastError = kErrConnectionReset;
    return ProbeResult::Failed;
  }
  if ((events & (POLLHUP | kPeerEnd)) != 0) return Succeed(ProbeResult::Closed);
  return n > 0 ? Succeed(ProbeResult::Nothing) : ProbeResult::Nothing;
}

bool ProbeSeesEndBehindData() { return kPeerEnd != 0; }

std::uint32_t LookupIPv4(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* answers = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &answers) != 0 || answers == nullptr) return 0;
  std::uint32_t address = 0;
  for (const addrinfo* a = answers; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
      address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(answers);
  return address;
}

bool LookupName(std::uint32_t address, int flags, char* name, std::size_t capacity) {
  const sockaddr_in sa = MakeAddress(address, 0);
  int systemFlags = 0;
  if (flags == kNameNumericOnly) systemFlags = NI_NUMERICHOST;
  if (flags == kNameRequired) systemFlags = NI_NAMEREQD;
  return getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, name, static_cast<socklen_t>(capacity),
                     nullptr, 0, systemFlags) == 0;
}

bool MachineName(char* name, std::size_t capacity) {
  if (capacity == 0) return false;
  if (gethostname(name, capacity) != 0) {
    name[0] = 0;
    return false;
  }
  name[capacity - 1] = 0;
  return true;
}

}  // namespace uvo::platform
