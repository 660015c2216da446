// Commands run on the build machine's side for a Windows program under Wine
// (which cannot start a Linux program and read its output itself): the
// client of tests/support/launcher.py, which the Windows test configuration
// starts and names in UVO_LAUNCHER_FILE (its port and secret).
//
// uvo-host.exe replaces Lua's io.popen and os.execute with these when the
// variable is set, so that a script's shell commands run with bash as on
// Linux; the C++ tests start their peers through the same class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace uvo::sim::launcher {

// Whether a launcher is named (UVO_LAUNCHER_FILE).
bool Available();

struct Request {
  std::string command;            // run with bash -c, or
  std::vector<std::string> argv;  // run as it stands (when not empty)
  std::string folder;             // where it runs, as the build machine names it (default: the current folder)
  bool input = false;             // standard input from Send/EndInput (else empty)
  bool mergeErrors = false;       // standard error into the output
  bool waitForOutput = true;      // the end is told once the output ends (popen), else at the exit (system)
};

// One command on the other side. Its process group is ended when the
// Command goes before the command has ended (what a finished command left
// running in the background stays, as after system()).
class Command {
 public:
  // The running command, or nullptr with the reason in `error`.
  static std::unique_ptr<Command> Start(const Request& request, std::string& error);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  enum class Event { Output, Errors, Exit, Lost, Timeout };
  // The next event, its bytes (for Exit: "exit N" or "signal N") in `bytes`;
  // timeoutMs < 0 waits as long as it takes.
  Event Next(std::string& bytes, int timeoutMs = -1);
  bool Send(const std::string& bytes);
  void EndInput();
  void Stop();

 private:
  explicit Command(std::uintptr_t socket) : socket_(socket) {}
  bool SendFrame(char kind, const std::string& bytes);
  std::uintptr_t socket_;
  std::string buffered_;
  bool ended_ = false;  // its end came: nothing is left to stop
};

// Exit status of an "exit N" / "signal N" end as a shell gives it ($?).
int ShellStatus(const std::string& end);

// Replaces io.popen, os.execute and os.tmpname in the state with commands
// run through the launcher (when one is named; else leaves them).
void OpenLua(lua_State* L);

}  // namespace uvo::sim::launcher
