#include "net/connect_attempts.h"

#include <algorithm>

#include "net/socket_engine.h"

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
    if (ready && ConnectStillRunning(SocketErrorNumber())) {
      running_.push_back(socket);
      nextStart_ = now + kAttemptDelayNanos;
      return;
    }
    lastError_ = SocketErrorNumber();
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
    lastError_ = known ? error : SocketErrorNumber();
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

}  // namespace uvo::net
