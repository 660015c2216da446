// What the C++ tests need from the operating system beyond the peers
// (support/peer.h): temporary folders, environment variables, shell
// commands. POSIX in test_system_posix.cpp; Windows under Wine in
// test_system_win32.cpp, where paths are the build machine's (/tmp/...,
// which Wine's drive Z: shows as they are) so that a peer on the Linux side
// and the plug-in see the same files, and shell commands run there.
#pragma once

#include <cstddef>
#include <string>

namespace uvo::test {

// A new empty folder whose name starts with prefix (e.g. "/tmp/uvo-files-").
std::string MakeTempFolder(const std::string& prefix);
void SetVariable(const char* name, const char* value);
void UnsetVariable(const char* name);
// A shell command's exit status (its output goes to the test's own).
int Shell(const std::string& command);
// A shell command's standard output.
std::string ShellOutput(const std::string& command);

// Readable memory whose pages are never touched (a large input that costs
// no memory unless it is read): null when it cannot be had.
class UntouchedPages {
 public:
  explicit UntouchedPages(std::size_t bytes);
  ~UntouchedPages();
  UntouchedPages(const UntouchedPages&) = delete;
  UntouchedPages& operator=(const UntouchedPages&) = delete;
  const char* data() const { return static_cast<const char*>(pages_); }

 private:
  void* pages_ = nullptr;
  std::size_t bytes_;
};

}  // namespace uvo::test
