// A peer program run in the background for a test: its standard input and
// output are pipes, its standard error goes into its output, and it is
// stopped (its own process group) when the owner goes. On Windows it runs
// on the build machine's side, through the test launcher (process_win32.cpp).
#pragma once

#include <memory>
#include <string>

#ifdef _WIN32
#include "launcher.h"
#endif

namespace uvo::test {

class PeerProcess {
 public:
  // Runs the command with bash.
  explicit PeerProcess(const std::string& command);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // One line of output (without its end), waiting at most timeoutMs; empty
  // at the end or after the time.
  std::string ReadLine(int timeoutMs = 20000);
  // Reads output lines until one contains `text`: that line, or empty.
  std::string WaitFor(const std::string& text, int timeoutMs = 20000);
  // Everything it writes until it ends (at most timeoutMs).
  std::string ReadAll(int timeoutMs = 20000);
  void Write(const std::string& bytes);
  void CloseInput();
  // Waits for the end: the exit status, or -1 after timeoutMs (then stopped).
  int Wait(int timeoutMs = 20000);

 private:
  bool Fill(int timeoutMs);

#ifdef _WIN32
  std::unique_ptr<sim::launcher::Command> command_;
  bool inputClosed_ = false;
  int status_ = -1;
#else
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
#endif
  std::string buffered_;
  bool ended_ = false;
};

}  // namespace uvo::test
