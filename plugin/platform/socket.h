// IPv4 sockets, the part of networking that differs between operating
// systems. Everything above this header sees sockets as unsigned 64-bit
// numbers (0 = no socket) and socket errors as the numbers of UVO's error
// table (ErrorNumber below), never as the platform's own codes.
//
// Every call records its outcome as the calling thread's last socket error:
// 0 after a success, the mapped number after a failure. LastSocketError()
// reads it, the way a Windows Sockets program reads WSAGetLastError().
#pragma once

#include <cstddef>
#include <cstdint>

namespace uvo::platform {

using SocketHandle = std::uint64_t;
inline constexpr SocketHandle kNoSocket = 0;

// UVO's socket error numbers, the ones the engine and the I/O primitives act on.
inline constexpr int kErrInterrupted = 4;
inline constexpr int kErrBrokenPipe = 32;
inline constexpr int kErrAddressInUse = 100;
inline constexpr int kErrAlreadyInProgress = 103;
inline constexpr int kErrConnectionAborted = 106;
inline constexpr int kErrConnectionRefused = 107;
inline constexpr int kErrConnectionReset = 108;
inline constexpr int kErrInProgress = 112;
inline constexpr int kErrIsConnected = 113;
inline constexpr int kErrMessageSize = 115;
inline constexpr int kErrNetworkDown = 116;
inline constexpr int kErrNetworkReset = 117;
inline constexpr int kErrNotConnected = 126;
inline constexpr int kErrWouldBlock = 140;

// The number of UVO's table for a platform error code (errno on POSIX);
// a code the table does not list passes unchanged, no error is 0.
int ErrorNumber(int platformError);
// The other way: the platform's code for one of UVO's numbers (the first
// the table maps to it), for a library that names system errors by the
// platform's codes (OpenSSL's error texts). Unlisted numbers pass unchanged.
int PlatformErrorOf(int number);

int LastSocketError();
void SetLastSocketError(int number);

// The system's sockets for this library: on Windows, Windows Sockets 2
// started (WSAStartup) at the init event and ended (WSACleanup) at the
// deinit event, once each however often they are asked; elsewhere nothing
// to do. False when they cannot be started.
bool StartSockets();
void StopSockets();

// --- Making and closing (OpenTcpSocket and OpenUdpSocket: endpoint.h) ---
// 0, or the error number of a failed close. The socket is gone either way.
int CloseSocket(SocketHandle socket);

// Owns one socket and closes it when it goes, unless Release hands it on.
// Movable, never copied: a socket has exactly one owner, so it is closed
// exactly once.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketHandle handle) : handle_(handle) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : handle_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.Release();
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  SocketHandle get() const { return handle_; }
  explicit operator bool() const { return handle_ != kNoSocket; }
  // The socket, no longer owned here.
  SocketHandle Release() {
    const SocketHandle handle = handle_;
    handle_ = kNoSocket;
    return handle;
  }
  // Closes it now: CloseSocket's result (0 when there was none).
  int Close() { return CloseSocket(Release()); }

 private:
  SocketHandle handle_ = kNoSocket;
};

// --- Options (each returns true on success) ---
bool SetNonBlocking(SocketHandle socket);
bool SetReuseAddress(SocketHandle socket);
bool SetKeepAlive(SocketHandle socket);
// Sends small writes at once instead of holding them for an acknowledgement
// (TCP_NODELAY).
bool SetNoDelay(SocketHandle socket);
bool SetBroadcast(SocketHandle socket);
bool SetBufferSizes(SocketHandle socket, int bytes);
// Lingering off: a close returns at once and lets the system send what is left.
bool SetLingerOff(SocketHandle socket);

// --- Addresses are IPv4 in network byte order, ports in host order (both
// families, and binding and connecting: endpoint.h) ---
bool Listen(SocketHandle socket, int backlog);
// The accepted socket (non-blocking, with the listening socket's buffer
// sizes and keep-alive), or 0 when none is waiting or the accept failed.
SocketHandle Accept(SocketHandle listening);
bool LocalAddress(SocketHandle socket, std::uint32_t& address, std::uint16_t& port);
bool ShutdownSend(SocketHandle socket);

// --- Moving bytes (never raises a signal; a broken pipe is a result) ---
// Bytes moved, or -1 with the error recorded. Receive gives 0 when the peer
// has closed.
std::int64_t Send(SocketHandle socket, const void* bytes, std::int64_t length);
std::int64_t Receive(SocketHandle socket, void* buffer, std::int64_t capacity);

// --- Readiness, all without waiting ---
bool IsWritable(SocketHandle socket);
bool HasException(SocketHandle socket);
// The pending error of a socket (the outcome of a non-blocking connect):
// false when it could not be read.
bool PendingError(SocketHandle socket, int& number);
// Bytes a receive could take now (0 when unknown).
std::int64_t ReadableBytes(SocketHandle socket);

// Readiness of many sockets in one call, without waiting: ready[i] gets a
// mask of the kReady bits for sockets[i]. False when the check failed.
inline constexpr std::uint8_t kReadyRead = 1;     // data, a pending connection, or the end
inline constexpr std::uint8_t kReadyWrite = 2;
inline constexpr std::uint8_t kReadyError = 4;
inline constexpr std::uint8_t kReadyHangUp = 8;
inline constexpr std::uint8_t kReadyUrgent = 16;
bool CheckReadiness(const SocketHandle* sockets, std::size_t count, std::uint8_t* ready);
// The one readiness test that waits, for the wait helper (net/stream_wait.h)
// alone: until one of the sockets is ready for what wanted[i] asks
// (kReadyRead, kReadyWrite; an error or a hang-up always counts) or
// timeoutNanos passed (rounded up to whole milliseconds). ready[i] as
// CheckReadiness; the number of sockets ready, 0 after the time-out, -1
// when the wait failed (an interrupted wait counts as a time-out).
int WaitForReadiness(const SocketHandle* sockets, const std::uint8_t* wanted, std::size_t count,
                     std::int64_t timeoutNanos, std::uint8_t* ready);

// A check of the connection that consumes no data.
enum class ProbeResult { Nothing, Closed, Failed };
ProbeResult Probe(SocketHandle socket);
// Whether the probe sees the peer's end queued behind bytes not yet read
// (Linux reports it by itself). Where it does not (the portable POSIX form,
// Windows), the end shows once those bytes are read.
bool ProbeSeesEndBehindData();

// --- Names ---
// The first IPv4 answer for a name (network byte order), 0 for none.
std::uint32_t LookupIPv4(const char* name);
// Reverse look-up; flags 0, kNameNumericOnly or kNameRequired.
inline constexpr int kNameNumericOnly = 1;
inline constexpr int kNameRequired = 2;
bool LookupName(std::uint32_t address, int flags, char* name, std::size_t capacity);
// This machine's host name; empty when it cannot be had.
bool MachineName(char* name, std::size_t capacity);

}  // namespace uvo::platform
