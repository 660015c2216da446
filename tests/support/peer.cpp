/*
 * Runs other programs to their end and collects what they write. PythonLines puts script and input
 * into temporary files and goes through the shell with CommandOutput, while RunProgram forks,
 * connects three pipes and serves them in one poll loop until both outputs have ended.
 */
#include "support/peer.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <csignal>
#include <fstream>
#include <sstream>
#include <vector>

namespace uvo::test {
namespace {

// A temporary file holding the bytes; removed when the owner goes.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    // mkstemp writes the chosen name over the X's, so path_ must be a writable array; the
    // destructor removes that same name.
    const int fd = mkstemp(path_);
    if (fd >= 0) close(fd);
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() { std::remove(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const char* path() const { return path_; }

 private:
  char path_[32] = "/tmp/uvo_peer_XXXXXX";
};

}  // namespace

std::string CommandOutput(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::vector<std::string> PythonLines(const std::string& script, const std::string& input) {
  // Both files must outlive the command; CommandOutput returns only after pclose has waited for
  // it.
  const TempFile program(script);
  const TempFile data(input);
  std::istringstream out(CommandOutput(std::string("python3 ") + program.path() + " < " + data.path()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

}  // namespace uvo::test

namespace uvo::test {

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input, const std::string& folder) {
  ProgramRun run;
  std::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A write end of the input left open here would keep the child from ever seeing the end of its
    // own input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // 126 reports a folder that cannot be entered, 127 below a program that cannot be started.
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent drops the child's ends; while it held a write end of an output, read would never
  // report the end and the loop would not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  std::size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  int outFd = out[0], errFd = err[0];
  while (outFd >= 0 || errFd >= 0) {
    // poll skips negative descriptors and leaves their revents at zero, so a closed stream stays
    // in its slot as -1.
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        (k == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[k].fd);
        (k == 0 ? outFd : errFd) = -1;
      }
    }
    if (inFd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || written == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  int status = 0;
  waitpid(pid, &status, 0);
  // For example, a child ended by SIGKILL (9) gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace uvo::test
