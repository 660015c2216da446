// Running the real peers tests compare against: a shell command's output,
// and a Python script fed an input, line by line.
#pragma once

#include <string>
#include <vector>

namespace uvo::test {

// Everything the command writes on its standard output.
std::string CommandOutput(const std::string& command);

// Runs a Python 3 script with the input on its standard input; its output lines.
std::vector<std::string> PythonLines(const std::string& script, const std::string& input);

// What a program wrote and how it ended (exit status, or 128 + signal).
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program without a shell, in the folder, with the input on its
// standard input.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input, const std::string& folder);

}  // namespace uvo::test
