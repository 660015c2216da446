// A temporary folder for tests that read and write files, and small file
// helpers. Not a test file itself; included by the file command tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "support/host_fixture.h"

namespace uvo::test {

class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/uvo-files-XXXXXX";
    path_ = mkdtemp(name) != nullptr ? name : "/tmp";
  }
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Exit status of a shell command (peers: python3, gzip, macutils).
inline int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard output of a shell command.
inline std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

inline std::string RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (auto& b : bytes) b = static_cast<char>(random() & 0xFF);
  return bytes;
}

// A fixture with a host and a temporary folder; Run calls a file command and
// checks that it left no host object behind.
class FileTest : public HostTest {
 protected:
  std::int64_t Run(std::string_view command, const std::string& source, const std::string& destination,
                   std::int64_t level = 6) {
    return CallNoLeak(command, {Value::Text(source), Value::Text(destination), Value::Int(level)}).result.integer;
  }
  std::string Path(std::string_view name) const { return folder_ / name; }

  TempFolder folder_;
};

}  // namespace uvo::test
