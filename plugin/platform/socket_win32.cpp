// IPv4 sockets on Windows (Windows Sockets 2). Every socket call goes
// through the table `os`. Errors are Windows Sockets codes, turned into
// UVO's numbers by the table below as it stands; the POSIX layer maps its
// errno names to the same numbers, so that commands answer alike.
#include "platform/system_calls_win32.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/endpoint.h"
#include "platform/socket.h"

namespace uvo::platform {
namespace {

thread_local int t_lastError = 0;

struct ErrorEntry {
  int platform;
  int number;
};

// Windows Sockets codes and UVO's numbers for them (the POSIX numbers of
// the Microsoft C library; two codes pass as they are). A send after the
// socket's own shutdown (WSAESHUTDOWN) is the broken pipe POSIX reports.
constexpr ErrorEntry kErrorTable[] = {
    {10004, 4},   {10009, 9},   {10013, 13},  {10014, 14},  {10022, 22},  {10024, 24},
    {10035, 140}, {10036, 112}, {10037, 103}, {10038, 128}, {10039, 109}, {10040, 115},
    {10041, 136}, {10042, 123}, {10043, 135}, {10044, 10044}, {10045, 130}, {10046, 10046},
    {10047, 102}, {10048, 100}, {10049, 101}, {10050, 116}, {10051, 118}, {10052, 117},
    {10053, 106}, {10054, 108}, {10055, 119}, {10056, 113}, {10057, 126}, {10058, 32},  {10060, 138},
    {10061, 107}, {10062, 114}, {10063, 38},  {10064, 110}, {10065, 110}, {10066, 41},
    {10067, 119}, {10069, 5},   {10070, 5},
};

SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

template <typename T>
T Fail(T failed) {
  t_lastError = ErrorNumber(::WSAGetLastError());
  return failed;
}

template <typename T>
T Succeed(T value) {
  t_lastError = 0;
  return value;
}

SocketHandle Adopt(SOCKET socket) {
  if (socket == INVALID_SOCKET) return Fail(kNoSocket);
  return Succeed(static_cast<SocketHandle>(socket));
}

sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  return sa;
}

bool SetIntOption(SocketHandle socket, int level, int name, int value) {
  if (os.setOption(Native(socket), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return Fail(false);
  }
  return Succeed(true);
}

bool SetNonBlockingNative(SOCKET socket) {
  u_long on = 1;
  return os.socketControl(socket, FIONBIO, &on) == 0;
}

// select() on one socket, without waiting: which of the three sets it is in.
struct OneReadiness {
  bool readable = false;
  bool writable = false;
  bool failed = false;
};

bool SelectOne(SocketHandle socket, bool read, bool write, bool except, OneReadiness& out) {
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  if (read) FD_SET(Native(socket), &readable);
  if (write) FD_SET(Native(socket), &writable);
  if (except) FD_SET(Native(socket), &failed);
  if (os.poll(read ? &readable : nullptr, write ? &writable : nullptr, except ? &failed : nullptr) < 0) {
    return Fail(false);
  }
  out.readable = read && FD_ISSET(Native(socket), &readable);
  out.writable = write && FD_ISSET(Native(socket), &writable);
  out.failed = except && FD_ISSET(Native(socket), &failed);
  return Succeed(true);
}

// A select() set of any size. Windows' select reads fd_count and that many
// sockets after it, whatever FD_SETSIZE says (FD_SETSIZE only sizes the
// fd_set type and bounds the FD_SET macro), so a set for more sockets is
// the same header over a longer array.
class SocketSet {
 public:
  explicit SocketSet(std::size_t capacity)
      : storage_(1 + capacity) {}
  fd_set* get() { return reinterpret_cast<fd_set*>(storage_.data()); }
  void Add(SOCKET s) {
    fd_set* set = get();
    set->fd_array[set->fd_count++] = s;
  }
  // After select() (which keeps only the ready ones): sorted once, so that
  // each look-up is a search, not a walk of the set.
  void Sort() { std::sort(storage_.begin() + 1, storage_.begin() + 1 + get()->fd_count); }
  bool Has(SOCKET s) const {
    const auto end = storage_.begin() + 1 + reinterpret_cast<const fd_set*>(storage_.data())->fd_count;
    return std::binary_search(storage_.begin() + 1, end, s);
  }

 private:
  static_assert(offsetof(fd_set, fd_array) == sizeof(SOCKET), "fd_set is a count, then sockets");
  std::vector<SOCKET> storage_;  // [0] holds fd_count (zero: empty); the sockets follow
};

// Windows Sockets, started once for the library.
std::mutex g_startLock;
bool g_started = false;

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

bool StartSockets() {
  std::lock_guard<std::mutex> lock(g_startLock);
  if (g_started) return true;
  WSADATA data{};
  g_started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  return g_started;
}

void StopSockets() {
  std::lock_guard<std::mutex> lock(g_startLock);
  if (!g_started) return;
  ::WSACleanup();
  g_started = false;
}

int LastSocketError() { return t_lastError; }
void SetLastSocketError(int number) { t_lastError = number; }

SocketHandle OpenTcpSocket(Family family) {
  return Adopt(os.socketOpen(family == Family::IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP));
}
SocketHandle OpenUdpSocket(Family family) {
  return Adopt(os.socketOpen(family == Family::IPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP));
}

int CloseSocket(SocketHandle socket) {
  if (socket == kNoSocket) return 0;
  // closesocket frees the handle even when it reports an error.
  if (os.socketClose(Native(socket)) != 0) return Fail(ErrorNumber(::WSAGetLastError()));
  return Succeed(0);
}

bool SetNonBlocking(SocketHandle socket) {
  if (!SetNonBlockingNative(Native(socket))) return Fail(false);
  return Succeed(true);
}

// What SO_REUSEADDR gives on POSIX systems (a port whose old connections
// wait in TIME_WAIT can be bound again, a port in use cannot) is Windows'
// default. Windows' SO_REUSEADDR would let a second socket take a port
// another one listens on, so nothing is set.
bool SetReuseAddress(SocketHandle) { return Succeed(true); }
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
  if (os.setOption(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off) != 0) {
    return Fail(false);
  }
  return Succeed(true);
}

bool Listen(SocketHandle socket, int backlog) {
  if (os.listen(Native(socket), backlog) != 0) return Fail(false);
  return Succeed(true);
}

SocketHandle Accept(SocketHandle listening) {
  // The accepted socket takes the listening socket's options; it is made
  // non-blocking here all the same, as on every platform.
  SOCKET accepted = os.accept(Native(listening), nullptr, nullptr);
  if (accepted != INVALID_SOCKET && !SetNonBlockingNative(accepted)) {
    const int error = ::WSAGetLastError();
    os.socketClose(accepted);
    ::WSASetLastError(error);
    accepted = INVALID_SOCKET;
  }
  const SocketHandle handle = Adopt(accepted);
  if (handle != kNoSocket) {
    SetKeepAlive(handle);
    t_lastError = 0;
  }
  return handle;
}

bool LocalAddress(SocketHandle socket, std::uint32_t& address, std::uint16_t& port) {
  sockaddr_in sa{};
  int length = sizeof sa;
  if (os.localName(Native(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0 || sa.sin_family != AF_INET) {
    return Fail(false);
  }
  address = sa.sin_addr.s_addr;
  port = ntohs(sa.sin_port);
  return Succeed(true);
}

bool ShutdownSend(SocketHandle socket) {
  if (os.shutdown(Native(socket), SD_SEND) != 0) return Fail(false);
  return Succeed(true);
}

std::int64_t Send(SocketHandle socket, const void* bytes, std::int64_t length) {
  // Windows raises no signal for a peer that has gone; one call moves at
  // most INT_MAX bytes.
  const int n = os.send(Native(socket), static_cast<const char*>(bytes),
                        static_cast<int>(std::min<std::int64_t>(length, INT_MAX)), 0);
  if (n < 0) return Fail(std::int64_t{-1});
  return Succeed(std::int64_t{n});
}

std::int64_t Receive(SocketHandle socket, void* buffer, std::int64_t capacity) {
  const int n = os.receive(Native(socket), static_cast<char*>(buffer),
                           static_cast<int>(std::min<std::int64_t>(capacity, INT_MAX)), 0);
  if (n < 0) return Fail(std::int64_t{-1});
  return Succeed(std::int64_t{n});
}

// Windows reports a failed non-blocking connect in the exception set, not
// as writable: either counts as finished, so that the pending error is read.
bool IsWritable(SocketHandle socket) {
  OneReadiness ready;
  return SelectOne(socket, false, true, true, ready) && (ready.writable || ready.failed);
}

bool HasException(SocketHandle socket) {
  OneReadiness ready;
  return SelectOne(socket, false, false, true, ready) && ready.failed;
}

bool PendingError(SocketHandle socket, int& number) {
  int error = 0;
  int length = sizeof error;
  if (os.getOption(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return Fail(false);
  }
  number = ErrorNumber(error);
  return Succeed(true);
}

std::int64_t ReadableBytes(SocketHandle socket) {
  u_long count = 0;
  if (os.readableCount(Native(socket), &count) != 0) return Fail(std::int64_t{0});
  return Succeed(static_cast<std::int64_t>(count));
}

// select() in slices of FD_SETSIZE sockets. The exception set holds a
// failed connect or urgent data: it is reported as both kReadyError (the
// connect's outcome is read from the pending error) and kReadyUrgent.
// select() does not report the peer's end by itself (no kReadyHangUp): the
// end makes the socket readable, and the probe finds it.
bool CheckReadiness(const SocketHandle* sockets, std::size_t count, std::uint8_t* ready) {
  auto sets = std::make_unique<fd_set[]>(3);
  for (std::size_t first = 0; first < count; first += FD_SETSIZE) {
    const std::size_t n = std::min<std::size_t>(FD_SETSIZE, count - first);
    for (int i = 0; i < 3; ++i) FD_ZERO(&sets[i]);
    for (std::size_t i = 0; i < n; ++i) {
      for (int set = 0; set < 3; ++set) FD_SET(Native(sockets[first + i]), &sets[set]);
    }
    if (os.poll(&sets[0], &sets[1], &sets[2]) < 0) return Fail(false);
    for (std::size_t i = 0; i < n; ++i) {
      const SOCKET s = Native(sockets[first + i]);
      ready[first + i] = static_cast<std::uint8_t>((FD_ISSET(s, &sets[0]) ? kReadyRead : 0) |
                                                   (FD_ISSET(s, &sets[1]) ? kReadyWrite : 0) |
                                                   (FD_ISSET(s, &sets[2]) ? kReadyError | kReadyUrgent : 0));
    }
  }
  return Succeed(true);
}

int WaitForReadiness(const SocketHandle* sockets, const std::uint8_t* wanted, std::size_t count,
                     std::int64_t timeoutNanos, std::uint8_t* ready) {
  const std::int64_t millis = timeoutNanos <= 0 ? 0 : (timeoutNanos + 999999) / 1000000;
  const long wait = static_cast<long>(std::min<std::int64_t>(millis, 1000000));
  // select() refuses empty sets: with nothing to watch the wait is a sleep.
  if (count == 0) {
    ::Sleep(static_cast<DWORD>(wait));
    return Succeed(0);
  }
  // Every socket is watched, however many: sets sized to the count.
  SocketSet readable(count), writable(count), failed(count);
  for (std::size_t i = 0; i < count; ++i) {
    const SOCKET s = Native(sockets[i]);
    if ((wanted[i] & kReadyRead) != 0) readable.Add(s);
    if ((wanted[i] & kReadyWrite) != 0) writable.Add(s);
    failed.Add(s);  // a failed connect, and urgent data
  }
  const int n = os.waitReady(readable.get(), writable.get(), failed.get(), wait);
  if (n < 0) return Fail(-1);
  readable.Sort();
  writable.Sort();
  failed.Sort();
  for (std::size_t i = 0; i < count; ++i) {
    const SOCKET s = Native(sockets[i]);
    ready[i] = static_cast<std::uint8_t>((readable.Has(s) ? kReadyRead : 0) | (writable.Has(s) ? kReadyWrite : 0) |
                                         (failed.Has(s) ? kReadyError : 0));
  }
  return Succeed(n);
}

ProbeResult Probe(SocketHandle socket) {
  // As the POSIX portable form: nothing to read means nothing to report;
  // otherwise a peek at one byte (consuming nothing) tells the end (0),
  // a byte waiting (nothing to report) or the connection's error.
  OneReadiness ready;
  if (!SelectOne(socket, true, false, false, ready)) return ProbeResult::Failed;
  if (!ready.readable) {
    t_lastError = kErrWouldBlock;
    return ProbeResult::Nothing;
  }
  char byte;
  const int n = os.receive(Native(socket), &byte, 1, MSG_PEEK);
  if (n == 0) return Succeed(ProbeResult::Closed);
  if (n > 0) return Succeed(ProbeResult::Nothing);
  t_lastError = ErrorNumber(::WSAGetLastError());
  if (t_lastError != kErrWouldBlock && t_lastError != kErrInterrupted) return ProbeResult::Failed;
  return ProbeResult::Nothing;
}

bool ProbeSeesEndBehindData() { return false; }

std::uint32_t LookupIPv4(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* answers = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &answers) != 0 || answers == nullptr) return 0;
  std::uint32_t address = 0;
  for (const addrinfo* a = answers; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
      address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  ::freeaddrinfo(answers);
  return address;
}

bool LookupName(std::uint32_t address, int flags, char* name, std::size_t capacity) {
  const sockaddr_in sa = MakeAddress(address, 0);
  int systemFlags = 0;
  if (flags == kNameNumericOnly) systemFlags = NI_NUMERICHOST;
  if (flags == kNameRequired) systemFlags = NI_NAMEREQD;
  return ::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, name,
                       static_cast<DWORD>(std::min<std::size_t>(capacity, NI_MAXHOST)), nullptr, 0,
                       systemFlags) == 0;
}

bool MachineName(char* name, std::size_t capacity) {
  if (capacity == 0) return false;
  if (::gethostname(name, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX))) != 0) {
    name[0] = 0;
    return false;
  }
  name[capacity - 1] = 0;
  return true;
}

}  // namespace uvo::platform
