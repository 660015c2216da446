// A temporary folder for tests that read and write files, and small file
// helpers. Not a test file itself; included by the file command tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "support/host_fixture.h"
#include "support/test_system.h"

namespace uvo::test {

class TempFolder {
 public:
  TempFolder() {
    path_ = MakeTempFolder("/tmp/uvo-files-");
  }
  ~TempFolder() { Shell("rm -rf '" + path_ + "'"); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A UTF-8 path as the file system takes it (on Windows a narrow name would
// be read in the ANSI code page).
inline std::filesystem::path FilePath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(FilePath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(FilePath(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(FilePath(path), error);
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
