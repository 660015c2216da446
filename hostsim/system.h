// What the stand-in needs from the operating system, in one seam: loading
// the plug-in, parking a host process's thread on a word, the program's own
// path and arguments, and the host's file look-ups. One implementation per
// platform (system_posix.cpp, system_win32.cpp); nothing else in hostsim/
// includes an operating-system header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct lua_State;

namespace uvo::sim::system {

// A loaded library, or nullptr with the system's message in `error`. The
// library stays mapped after UnloadLibrary (as 4D keeps a plug-in), so that
// threads it left behind never run unmapped code.
void* LoadLibraryFile(const std::string& path, std::string& error);
void* FindSymbol(void* library, const char* name);
void UnloadLibrary(void* library);

// Keeps freed memory for re-use instead of handing large blocks back to the
// system, as a database host does (a hint; platforms without it do nothing).
void KeepFreedMemory();
// Asks for huge pages for a large buffer before it is first written (a hint).
void PreferHugePages(void* buffer, std::size_t bytes);

// Blocks while *word == expected (it may return early: callers re-check);
// WakeOne wakes one thread blocked on the word.
void WaitOnWord(std::atomic<std::uint32_t>* word, std::uint32_t expected);
void WakeOne(std::atomic<std::uint32_t>* word);
// Cores this process may run on.
int CoreCount();

// The running program's own file.
std::string ProgramPath();
// The program's arguments in UTF-8 (argv as given on POSIX; the wide
// command line on Windows, whose argv is in the ANSI code page).
std::vector<std::string> ProgramArguments(int argc, char** argv);
bool InputIsTerminal();
// Standard input, output and error carry bytes as they are (on Windows the
// C library would otherwise write "\n" as "\r\n"), so that a script's output
// is the same on every platform.
void UseBinaryStandardStreams();

// Makes Lua's own library calls that take or give names speak UTF-8 where
// the platform's C library does not: on Windows os.getenv, io.open,
// os.remove and os.rename go through the wide-character calls (the narrow
// ones use the ANSI code page), io.open always opens in binary mode, so
// that a file holds the bytes a script writes, as on Linux, and os.clock is
// the process's processor time, as C's clock() is on POSIX systems (the
// Microsoft C library's counts wall-clock time). Nothing to do on POSIX.
void AdaptLua(lua_State* L);

// Runs a shell command, its output the program's own, and gives its exit
// status (-1 when it could not run). On Windows it runs on the build
// machine's side through the test launcher (launcher.h), as uvo-host.exe's
// os.execute does.
int RunShell(const std::string& command);

// A path with every link, "." and ".." resolved, what it is and its size.
struct ResolvedPath {
  std::string path;
  const char* kind = "other";  // "file", "folder" or "other"
  std::int64_t size = 0;
};
// The resolved path, or nullopt with the system's message in `error`.
std::optional<ResolvedPath> Resolve(const std::string& path, std::string& error);

// Who may open a file, as Windows' security says it: its owner and the user
// this process runs as (SIDs in their text form, "S-1-5-21-..."), whether
// its access list is protected (takes nothing its folder hands down), and
// the list's entries in order.
struct FileSecurity {
  struct Entry {
    const char* kind = "other";  // "allow", "deny" or "other"
    std::string sid;
    std::uint32_t mask = 0;  // the access it allows or denies
  };
  std::string owner;
  std::string user;
  bool isProtected = false;
  std::vector<Entry> entries;
};
// The file's security, or nullopt with the reason in `error` (always on
// POSIX systems, whose files have a mode instead).
std::optional<FileSecurity> SecurityOf(const std::string& path, std::string& error);

}  // namespace uvo::sim::system
