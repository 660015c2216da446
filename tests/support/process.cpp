/*
 * Starts a bash command in a process group of its own and exchanges bytes with it over two pipes.
 * Fill is the one place that reads the pipe; it appends to buffered_, from which the reading
 * methods take their text, so calls to them can be mixed. Wait does not read output, so a child
 * that fills the pipe must be drained first.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace uvo::test {
namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

PeerProcess::PeerProcess(const std::string& command) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of the started programs, where a stray write end would hide
  // the end of input. The dup2 copies do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
  signal(SIGPIPE, SIG_IGN);
}

PeerProcess::~PeerProcess() {
  if (input_ >= 0) close(input_);
  if (pid_ > 0) {
    // The negative number addresses the whole group, so programs that bash started are ended too.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) close(output_);
}

bool PeerProcess::Fill(int timeoutMs) {
  // False also covers a timeout; only ended_ tells that the output is over.
  if (ended_ || output_ < 0) return false;
  pollfd p{output_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(output_, buffer, sizeof buffer);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buffered_.append(buffer, static_cast<std::size_t>(n));
  return true;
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
      // After a timeout an unfinished line stays buffered: "ab" gives an empty result now, and
      // "abc" once "c" and a newline arrive. At the end the unfinished rest is returned.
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
    // An empty result may be a blank line or a timeout, so the end needs all three conditions.
    if (line.empty() && ended_ && buffered_.empty()) break;
  }
  return {};
}

std::string PeerProcess::ReadAll(int timeoutMs) {
  const std::int64_t deadline = NowMs() + timeoutMs;
  while (!ended_ && NowMs() < deadline) Fill(static_cast<int>(deadline - NowMs()));
  std::string all;
  all.swap(buffered_);
  return all;
}

void PeerProcess::Write(const std::string& bytes) {
  std::size_t done = 0;
  while (input_ >= 0 && done < bytes.size()) {
    const ssize_t n = write(input_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void PeerProcess::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

int PeerProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const std::int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A reaped number may be reused by the system; -1 keeps the destructor from signalling it.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (NowMs() >= deadline) return -1;
    usleep(5000);
  }
}

}  // namespace uvo::test
