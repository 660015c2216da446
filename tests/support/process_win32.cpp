// PeerProcess on Windows: the command runs with bash on the build machine's
// side, started by the test launcher (hostsim/launcher.h); its input and
// output are relayed over loopback.
#include <chrono>
#include <cstdint>

#include "launcher.h"
#include "support/process.h"

namespace uvo::test {
namespace {

// The steady clock only moves forward, so setting the system time can't stretch or cut a deadline.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

PeerProcess::PeerProcess(const std::string& command) {
  sim::launcher::Request request;
  request.command = command;
  request.input = true;
  request.mergeErrors = true;
  std::string error;
  // A failed start leaves command_ null, which Fill, Write, CloseInput and Wait each test for.
  command_ = sim::launcher::Command::Start(request, error);
}

PeerProcess::~PeerProcess() = default;  // the launcher ends the command's group

// Takes one event from the launcher and returns true when it added bytes to buffered_. False
// covers both a timeout and the end, so callers look at ended_ to tell them apart.
bool PeerProcess::Fill(int timeoutMs) {
  if (ended_ || command_ == nullptr) return false;
  std::string bytes;
  for (;;) {
    switch (command_->Next(bytes, timeoutMs)) {
      case sim::launcher::Command::Event::Output:
      case sim::launcher::Command::Event::Errors:
        buffered_ += bytes;
        return true;
      case sim::launcher::Command::Event::Exit:
        status_ = sim::launcher::ShellStatus(bytes);
        ended_ = true;
        return false;
      // status_ keeps its -1 here, so Wait returns -1.
      case sim::launcher::Command::Event::Lost:
        ended_ = true;
        return false;
      case sim::launcher::Command::Event::Timeout:
        return false;
    }
  }
}

std::string PeerProcess::ReadLine(int timeoutMs) {
  const std::int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const std::size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const std::int64_t left = deadline - NowMs();
    if (left <= 0 || !Fill(static_cast<int>(left))) {
      std::string rest;
      // After a timeout an unfinished line stays buffered for the next call. Once the command has
      // ended it is handed out: a last "ab" without a line end comes back as "ab".
      if (ended_) rest.swap(buffered_);
      return rest;
    }
  }
}

std::string PeerProcess::WaitFor(const std::string& text, int timeoutMs) {
  const std::int64_t deadline = NowMs() + timeoutMs;
  while (NowMs() < deadline) {
    std::string line = ReadLine(static_cast<int>(deadline - NowMs()));
    if (line.find(text) != std::string::npos) return line;
    // An empty line alone may be a blank output line or a timeout, so the search goes on until
    // nothing more can come.
    if (line.empty() && ended_ && buffered_.empty()) break;
  }
  return {};
}

std::string PeerProcess::ReadAll(int timeoutMs) {
  const std::int64_t deadline = NowMs() + timeoutMs;
  while (!ended_ && NowMs() < deadline) Fill(static_cast<int>(deadline - NowMs()));
  // At the deadline this hands over what has come so far.
  std::string all;
  all.swap(buffered_);
  return all;
}

void PeerProcess::Write(const std::string& bytes) {
  if (command_ != nullptr && !inputClosed_) command_->Send(bytes);
}

void PeerProcess::CloseInput() {
  if (command_ != nullptr && !inputClosed_) command_->EndInput();
  // The flag keeps a second call from ending the input twice and turns later writes into no-ops.
  inputClosed_ = true;
}

// Output that arrives during the wait stays in buffered_, where ReadAll still finds it.
int PeerProcess::Wait(int timeoutMs) {
  if (command_ == nullptr) return -1;
  const std::int64_t deadline = NowMs() + timeoutMs;
  while (!ended_) {
    const std::int64_t left = deadline - NowMs();
    if (left <= 0) {
      command_->Stop();
      return -1;
    }
    if (!Fill(static_cast<int>(left)) && !ended_ && NowMs() >= deadline) {
      command_->Stop();
      return -1;
    }
  }
  return status_;
}

}  // namespace uvo::test
