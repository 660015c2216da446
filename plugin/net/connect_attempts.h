// The race of connection attempts behind a connect by name (RFC 8305,
// "Happy Eyeballs"): the addresses are tried in the order ConnectCandidates
// gives (the preferred family first, then the families taking turns); each
// next attempt starts when the one before it failed, or kAttemptDelay after
// it started while it is still under way. The first attempt to connect
// wins and every other is closed. Nothing here waits: Step looks at the
// attempts without waiting and starts those that are due, and the stream's
// polls call it (socket_engine.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/dns.h"
#include "platform/endpoint.h"

namespace uvo::net {

// Socket buffer sizes a stream may ask for (0 leaves the system's).
inline constexpr int kMinSocketBuffer = 4096;
inline constexpr int kMaxSocketBuffer = 32768;

// True for a connect that started and has not finished (in progress,
// already under way, would block): the outcome comes later.
bool ConnectStillRunning(int error);

// A new TCP socket of `family`, set up as every stream's (non-blocking,
// buffer sizes clamped to 4096..32768 unless 0, address re-use,
// keep-alive); 0 when none could be made.
platform::SocketHandle OpenStreamSocket(platform::Family family, std::int32_t bufferSize);

// The head start of each attempt over the next. RFC 8305 recommends 250 ms
// (and no less than 100 ms): a reachable peer on either family answers well
// within it, and an address that swallows the connect costs a quarter of a
// second instead of the system's connect time-out.
inline constexpr std::int64_t kAttemptDelayNanos = 250'000'000;

class ConnectAttempts {
 public:
  enum class Outcome { Pending, Connected, Failed };

  // `candidates` with `port`; each attempt's socket is a stream socket of
  // `bufferSize` (as CreateStreamSocket), bound first to `local` when its
  // family is set (a local address or port asked for).
  ConnectAttempts(std::vector<platform::Endpoint> candidates, std::uint16_t port, std::int32_t bufferSize,
                  const platform::Endpoint& local);
  ~ConnectAttempts();
  ConnectAttempts(const ConnectAttempts&) = delete;
  ConnectAttempts& operator=(const ConnectAttempts&) = delete;

  // One look without waiting (`now` in monotonic nanoseconds): finished
  // attempts are taken in, due ones started. Connected: a winner. Failed:
  // every address was tried and none connected. The outcome stays once
  // reached.
  Outcome Step(std::int64_t now);

  // While Pending: the socket of the latest attempt still under way (the one
  // the stream shows meanwhile; still owned here). After Connected: the
  // winner; after Failed: the last attempt's socket (its error still
  // pending). TakeFinal hands that socket over; the rest close with this.
  platform::SocketHandle Current() const;
  platform::SocketHandle TakeFinal();
  // The error number of the latest attempt that failed (0 = none yet): after
  // Failed, why the connect failed.
  int LastError() const { return lastError_; }

 private:
  // Starts attempts until one is under way, connects at once, or none is left.
  void StartNext(std::int64_t now);
  void Finish(Outcome outcome, platform::SocketHandle socket);

  std::vector<platform::Endpoint> candidates_;
  std::size_t next_ = 0;
  std::uint16_t port_;
  std::int32_t bufferSize_;
  platform::Endpoint local_;
  std::vector<platform::SocketHandle> running_;
  std::int64_t nextStart_ = 0;
  platform::SocketHandle final_ = 0;
  platform::SocketHandle lastFailed_ = 0;
  Outcome outcome_ = Outcome::Pending;
  int lastError_ = 0;
};

// A connect by name whose name is still being looked up (the stream is in
// 6 meanwhile): the look-up, and what the race of its addresses then needs.
struct PendingConnect {
  dns::Lookup lookup;
  std::uint16_t port = 0;
  std::int32_t bufferSize = 0;
  platform::Endpoint local;
  bool ipv4Only = false;
  // The empty name, looked up as the machine's: its first IPv4 address fills
  // the local address cache (ResolveHost's).
  bool ownAddress = false;
};

}  // namespace uvo::net
