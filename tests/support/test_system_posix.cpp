/*
 * Maps each helper straight onto POSIX calls; they share no state, and failures show in return
 * values or a null data().
 */
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/test_system.h"

namespace uvo::test {

std::string MakeTempFolder(const std::string& prefix) {
  // mkdtemp replaces the six X in place, so name then holds the created folder.
  std::string name = prefix + "XXXXXX";
  return mkdtemp(name.data()) != nullptr ? name : std::string("/tmp");
}

void SetVariable(const char* name, const char* value) { setenv(name, value, 1); }
void UnsetVariable(const char* name) { unsetenv(name); }

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // A command ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

UntouchedPages::UntouchedPages(std::size_t bytes) : bytes_(bytes) {
  pages_ = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null; data() and the destructor rely on null.
  if (pages_ == MAP_FAILED) pages_ = nullptr;
}

UntouchedPages::~UntouchedPages() {
  if (pages_ != nullptr) ::munmap(pages_, bytes_);
}

}  // namespace uvo::test
