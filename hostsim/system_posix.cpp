// The stand-in's system seam on Linux.
#include "system.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace uvo::sim::system {

void* LoadLibraryFile(const std::string& path, std::string& error) {
  // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load with
  // a message instead of ending the program at its first call. RTLD_LOCAL keeps its names out of
  // the look-ups of libraries loaded later.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) error = dlerror();
  return library;
}

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

void UnloadLibrary(void* library) { dlclose(library); }

// (Blocks above 32 MB could only be mapped, never re-used, so no block is mapped.)
void KeepFreedMemory() {
  mallopt(M_MMAP_MAX, 0);
  // The top of the heap goes back to the system only once more than 1 GiB of it is free.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// A 170 MB text is then 85 page faults instead of 43,000, which cost more
// than the copy itself. Only the 2 MB blocks wholly inside the buffer are
// advised; the advice is a hint, and its failure changes nothing.
void PreferHugePages(void* buffer, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  if (bytes < 2 * kHuge) return;
  // Start rounds up and end rounds down to 2 MB: a 6 MB buffer at address 3 MB gives 4 MB and 8
  // MB, so 4 MB are advised.
  const auto start = (reinterpret_cast<std::uintptr_t>(buffer) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(buffer) + bytes) & ~(kHuge - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

namespace {

long Futex(std::atomic<std::uint32_t>* word, int operation, std::uint32_t value) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), operation | FUTEX_PRIVATE_FLAG, value, nullptr,
                 nullptr, 0);
}

}  // namespace

// The kernel compares the word with expected before it sleeps, so a store and wake that come just
// before this call are not lost. The result is dropped because callers check the word again
// anyway.
void WaitOnWord(std::atomic<std::uint32_t>* word, std::uint32_t expected) { Futex(word, FUTEX_WAIT, expected); }

void WakeOne(std::atomic<std::uint32_t>* word) { Futex(word, FUTEX_WAKE, 1); }

int CoreCount() {
  cpu_set_t set;
  // The affinity mask counts only the cores this thread is allowed, which may be fewer than the
  // machine has.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

std::string ProgramPath() {
  char self[PATH_MAX] = {};
  // readlink writes no terminator, so the string is built from the returned length; a failure
  // gives an empty path.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> ProgramArguments(int argc, char** argv) { return {argv, argv + argc}; }

bool InputIsTerminal() { return isatty(0) != 0; }

void UseBinaryStandardStreams() {}

void AdaptLua(lua_State*) {}

int RunShell(const std::string& command) {
  const int status = std::system(command.c_str());
  // A command ended by a signal has no exit status and gives -1, like one that could not be
  // started.
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<ResolvedPath> Resolve(const std::string& path, std::string& error) {
  char* real = realpath(path.c_str(), nullptr);
  struct stat info {};
  // When realpath fails, stat is not reached and errno is still realpath's. The message is taken
  // before free, and freeing a null pointer does nothing.
  if (real == nullptr || stat(real, &info) != 0) {
    error = std::strerror(errno);
    std::free(real);
    return std::nullopt;
  }
  ResolvedPath resolved;
  resolved.path = real;
  std::free(real);
  resolved.kind = S_ISREG(info.st_mode) ? "file" : S_ISDIR(info.st_mode) ? "folder" : "other";
  resolved.size = static_cast<std::int64_t>(info.st_size);
  return resolved;
}

std::optional<FileSecurity> SecurityOf(const std::string& /*path*/, std::string& error) {
  error = "files have a mode here, not an access list";
  return std::nullopt;
}

}  // namespace uvo::sim::system
