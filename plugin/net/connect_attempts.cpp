#include "net/connect_attempts.h"

#include <algorithm>

#include "platform/socket.h"

namespace uvo::net {

using platform::Endpoint;
using platform::Family;
using platform::SocketHandle;

ConnectAttempts::ConnectAttempts(std::vector<Endpoint> candidates, std::uint16_t port, std::int32_t bufferSize,
                                 const Endpoint& local)
    : candidates_(std::move(candidates)), port_(port), bufferSize_(bufferSize), local_(local) {}

ConnectAttempts::~ConnectAttempts() {
  for (SocketHandle s : running_) platform::CloseSocket(s);
  platform::CloseSocket(lastFailed_);
  platform::CloseSocket(final_);
}

SocketHandle ConnectAttempts::Current() const {
  if (outcome_ != Outcome::Pending) return final_;
  return running_.empty() ? 0 : running_.back();
}

SocketHandle ConnectAttempts::TakeFinal() {
  const SocketHandle taken = final_;
  // Clearing the member keeps the destructor from closing a socket the caller now owns.
  final_ = 0;
  return taken;
}

// A winner closes every other attempt at once; a failure keeps the last
// attempt's socket, so that the stream ends as a failed single connect does.
void ConnectAttempts::Finish(Outcome outcome, SocketHandle socket) {
  outcome_ = outcome;
  for (SocketHandle s : running_) {
    if (s != socket) platform::CloseSocket(s);
  }
  running_.clear();
  // On failure the socket passed in is lastFailed_ itself, so it must stay open while it moves to
  // final_.
  if (lastFailed_ != socket) platform::CloseSocket(lastFailed_);
  lastFailed_ = 0;
  final_ = socket;
}

void ConnectAttempts::StartNext(std::int64_t now) {
  while (next_ < candidates_.size()) {
    Endpoint to = candidates_[next_++];
    to.port = port_;
    const SocketHandle socket = OpenStreamSocket(to.family, bufferSize_);
    if (socket == 0) continue;  // no socket of this family here
    bool ready = true;
    if (local_.family != Family::None || local_.port != 0) {
      const Endpoint local = local_.family == to.family ? local_ : platform::AnyAddress(to.family, local_.port);
      ready = platform::BindEndpoint(socket, local);
    }
    if (ready && platform::ConnectEndpoint(socket, to)) {
      Finish(Outcome::Connected, socket);
      return;
    }
    if (ready && ConnectStillRunning(platform::LastSocketError())) {
      running_.push_back(socket);
      nextStart_ = now + kAttemptDelayNanos;
      return;
    }
    lastError_ = platform::LastSocketError();
    platform::CloseSocket(lastFailed_);
    lastFailed_ = socket;
  }
}

ConnectAttempts::Outcome ConnectAttempts::Step(std::int64_t now) {
  if (outcome_ != Outcome::Pending) return outcome_;
  bool failed = false;
  for (std::size_t i = 0; i < running_.size();) {
    const SocketHandle socket = running_[i];
    // A finished connect is writable; one that failed shows its error.
    if (!platform::IsWritable(socket)) {
      ++i;
      continue;
    }
    int error = 0;
    const bool known = platform::PendingError(socket, error);
    if (known && error == 0) {
      Finish(Outcome::Connected, socket);
      return outcome_;
    }
    lastError_ = known ? error : platform::LastSocketError();
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
    platform::CloseSocket(lastFailed_);
    lastFailed_ = socket;
    failed = true;
  }
  // A failure hands its turn to the next address at once.
  if (next_ < candidates_.size() && (running_.empty() || failed || now >= nextStart_)) StartNext(now);
  if (outcome_ == Outcome::Pending && running_.empty()) Finish(Outcome::Failed, lastFailed_);
  return outcome_;
}

bool ConnectStillRunning(int error) {
  return error == platform::kErrAlreadyInProgress || error == platform::kErrInProgress ||
         error == platform::kErrIsConnected || error == platform::kErrWouldBlock;
}

SocketHandle OpenStreamSocket(platform::Family family, std::int32_t bufferSize) {
  platform::Socket socket(platform::OpenTcpSocket(family));
  if (!socket) return 0;
  // Size 0 leaves the system's buffers, which grow with the connection
  // (autotuning); a size set by hand turns that off, so only a size asked
  // for is set.
  if (bufferSize != 0) {
    platform::SetBufferSizes(socket.get(), std::clamp(bufferSize, kMinSocketBuffer, kMaxSocketBuffer));
  }
  // A socket that stayed blocking would stall the host's thread; unlike the
  // other options, that failure is not ignored.
  if (!platform::SetNonBlocking(socket.get())) return 0;
  platform::SetReuseAddress(socket.get());
  platform::SetKeepAlive(socket.get());
  return socket.Release();
}

}  // namespace uvo::net
