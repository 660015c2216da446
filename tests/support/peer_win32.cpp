// The peers on Windows: each runs on the build machine's side, started by
// the test launcher (hostsim/launcher.h), with its input and output relayed.
#include <sstream>
#include <thread>

#include "launcher.h"
#include "support/peer.h"

namespace uvo::test {

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input, const std::string& folder) {
  ProgramRun run;
  sim::launcher::Request request;
  request.argv = argv;
  request.folder = folder;
  request.input = true;
  std::string error;
  auto command = sim::launcher::Command::Start(request, error);
  if (command == nullptr) {
    run.err = error;
    return run;
  }
  // The input goes from a thread of its own, so that a peer that writes
  // much before it reads on is read meanwhile.
  std::thread feeder([&] {
    for (std::size_t done = 0; done < input.size(); done += 65536) command->Send(input.substr(done, 65536));
    command->EndInput();
  });
  for (std::string bytes; run.status < 0;) {
    const auto event = command->Next(bytes);
    if (event == sim::launcher::Command::Event::Output) {
      run.out += bytes;
    } else if (event == sim::launcher::Command::Event::Errors) {
      run.err += bytes;
    } else if (event == sim::launcher::Command::Event::Exit) {
      run.status = sim::launcher::ShellStatus(bytes);
    } else {
      break;
    }
  }
  feeder.join();
  return run;
}

std::string CommandOutput(const std::string& command) { return RunProgram({"/bin/bash", "-c", command}, {}, {}).out; }

std::vector<std::string> PythonLines(const std::string& script, const std::string& input) {
  std::istringstream out(RunProgram({"python3", "-c", script}, input, {}).out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

}  // namespace uvo::test
