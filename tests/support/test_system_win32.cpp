/*
 * Provides the helpers through the Windows API and C runtime, while shell commands go through
 * RunProgram and CommandOutput to the build machine.
 */
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "support/peer.h"
#include "support/test_system.h"

namespace uvo::test {

std::string MakeTempFolder(const std::string& prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    const std::string name = prefix + suffix;
    std::error_code error;
    // create_directories returns false without an error when the folder already exists, so a taken
    // name leads to another try.
    if (std::filesystem::create_directories(name, error) && !error) return name;
  }
  return "/tmp";
}

void SetVariable(const char* name, const char* value) { _putenv_s(name, value); }
// An empty value makes _putenv_s remove the variable.
void UnsetVariable(const char* name) { _putenv_s(name, ""); }

int Shell(const std::string& command) {
  const ProgramRun run = RunProgram({"/bin/bash", "-c", command}, {}, {});
  // RunProgram captures the output, so it is passed on here, after the command has ended.
  std::fwrite(run.out.data(), 1, run.out.size(), stdout);
  std::fwrite(run.err.data(), 1, run.err.size(), stderr);
  return run.status;
}

std::string ShellOutput(const std::string& command) { return CommandOutput(command); }

UntouchedPages::UntouchedPages(std::size_t bytes) : bytes_(bytes) {
  pages_ = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
}

UntouchedPages::~UntouchedPages() {
  // MEM_RELEASE requires a size of 0 and frees the whole reservation.
  if (pages_ != nullptr) ::VirtualFree(pages_, 0, MEM_RELEASE);
}

}  // namespace uvo::test
