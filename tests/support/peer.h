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

}  // namespace uvo::test
