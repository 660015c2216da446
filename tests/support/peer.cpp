#include "support/peer.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace uvo::test {
namespace {

// A temporary file holding the bytes; removed when the owner goes.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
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
  const TempFile program(script);
  const TempFile data(input);
  std::istringstream out(CommandOutput(std::string("python3 ") + program.path() + " < " + data.path()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

}  // namespace uvo::test
