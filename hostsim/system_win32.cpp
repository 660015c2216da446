// The stand-in's system seam on Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <lua.hpp>
#include <thread>

#include "launcher.h"
#include "system.h"

namespace uvo::sim::system {
namespace {

// Converts in two calls, the first of which only measures. The explicit length keeps a terminator
// out of the count, and empty text returns early because the call treats a length of 0 as an
// error.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

// The reverse of Wide, with the same measuring call and the same early return for a length of 0.
// The length counts UTF-16 units, not characters.
std::string Narrow(const wchar_t* wide, int length) {
  if (length == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, length, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

std::string Narrow(const std::wstring& wide) { return Narrow(wide.data(), static_cast<int>(wide.size())); }

// The system's message for an error code, without its line end.
std::string Message(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text itself and stores its address through the
  // cast pointer, hence the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they
  // stand, since no arguments are passed for them.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n > 0 ? Narrow(text, static_cast<int>(n)) : "error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

}  // namespace

// --- Lua's name-taking calls in UTF-8 ------------------------------------------

namespace {

int GetVariable(lua_State* L) {
  const std::wstring name = Wide(luaL_checkstring(L, 1));
  // Room for the longest value Windows allows, 32,767 characters, and its terminator, so one call
  // is enough.
  std::wstring value(32768, L'\0');
  const DWORD n = GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
  // An empty variable has length 0 as well, so nil also needs the error code that says the name is
  // unknown.
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    lua_pushnil(L);
  } else {
    const std::string utf8 = Narrow(value.data(), static_cast<int>(n));
    lua_pushlstring(L, utf8.data(), utf8.size());
  }
  return 1;
}

// Lua calls this through the stream's closef when a script closes the file or the handle is
// collected. The script gets true, or nil with the message and number from errno.
int CloseFile(lua_State* L) {
  auto* stream = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  return luaL_fileresult(L, std::fclose(stream->f) == 0, nullptr);
}

// io.open with Lua's own check of the mode: [rwa]%+?b*, by UTF-16 name.
int OpenFile(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  const char* m = mode;
  // The test for an empty mode comes first because strchr would find the terminator too. For
  // "r+b", "r" is accepted, "+" is skipped and the remaining "b" is all b's; for "rw" the
  // remaining "w" is not, so it is refused.
  const bool valid = *m != '\0' && std::strchr("rwa", *m++) != nullptr && (*m != '+' || ((void)++m, true)) &&
                     std::strspn(m, "b") == std::strlen(m);
  luaL_argcheck(L, valid, 2, "invalid mode");
  auto* stream = static_cast<luaL_Stream*>(lua_newuserdatauv(L, sizeof(luaL_Stream), 0));
  // A null closef marks the handle as closed in Lua's io library. Until the open succeeds,
  // collecting this userdata must not try to close a file, so closef is set only at the end.
  stream->closef = nullptr;
  luaL_setmetatable(L, LUA_FILEHANDLE);
  // Always binary: a file holds the bytes a script writes, as on Linux (text
  // mode would write "\n" as "\r\n").
  std::string binary = mode;
  if (binary.find('b') == std::string::npos) binary += 'b';
  stream->f = _wfopen(Wide(name).c_str(), Wide(binary).c_str());
  if (stream->f == nullptr) return luaL_fileresult(L, 0, name);
  stream->closef = &CloseFile;
  return 1;
}

// _wremove takes files only, so _wrmdir is tried when it fails; that one refuses a folder that
// still has entries.
int RemoveFile(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const std::wstring wide = Wide(name);
  // remove() takes an empty folder too
  const bool done = _wremove(wide.c_str()) == 0 || _wrmdir(wide.c_str()) == 0;
  return luaL_fileresult(L, done, name);
}

int RenameFile(lua_State* L) {
  const char* from = luaL_checkstring(L, 1);
  const char* to = luaL_checkstring(L, 2);
  return luaL_fileresult(L, _wrename(Wide(from).c_str(), Wide(to).c_str()) == 0, nullptr);
}

// os.clock as the processor time the process has used (user and kernel, all
// its threads), which is what C's clock() gives on POSIX systems: the
// Microsoft C library's clock() counts wall-clock time since the process
// started, so a script that measures the processor time of a wait would
// see every second waited as a second of work.
int ProcessorSeconds(lua_State* L) {
  // GetProcessTimes needs all four addresses; only the kernel and user times are used.
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    return luaL_error(L, "os.clock: %s", Message(GetLastError()).c_str());
  }
  // Joins the two 32-bit halves into one 64-bit count. Kernel and user times that add up to
  // 15,000,000 ticks become 1.5 seconds.
  auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // FILETIME counts 100 ns.
  lua_pushnumber(L, static_cast<lua_Number>(ticks(kernel) + ticks(user)) / 1e7);
  return 1;
}

// Leaves the Lua stack as it found it: lua_setfield pops the function and lua_pop the library
// table.
void Replace(lua_State* L, const char* library, const char* name, lua_CFunction function) {
  lua_getglobal(L, library);
  lua_pushcfunction(L, function);
  lua_setfield(L, -2, name);
  lua_pop(L, 1);
}

}  // namespace

// Lua's standard libraries must already be open in L, since Replace writes into the existing os
// and io tables. Opening them again later could put the C library's versions back.
void AdaptLua(lua_State* L) {
  Replace(L, "os", "getenv", GetVariable);
  Replace(L, "io", "open", OpenFile);
  Replace(L, "os", "remove", RemoveFile);
  Replace(L, "os", "rename", RenameFile);
  Replace(L, "os", "clock", ProcessorSeconds);
}

void* LoadLibraryFile(const std::string& path, std::string& error) {
  HMODULE library = LoadLibraryW(Wide(path).c_str());
  if (library == nullptr) {
    error = Message(GetLastError());
    return nullptr;
  }
  // Pinned: FreeLibrary leaves it mapped (dlopen's RTLD_NODELETE).
  HMODULE pinned = nullptr;
  // FROM_ADDRESS makes the second argument an address inside the module instead of a name, and a
  // module's handle is its base address. The handle written to pinned needs no release.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(library), &pinned);
  return library;
}

void* FindSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void UnloadLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

// The Windows heap keeps freed blocks for re-use by itself.
void KeepFreedMemory() {}

// Large pages need a privilege a host process does not hold.
void PreferHugePages(void*, std::size_t) {}

// WaitOnAddress takes the expected value by address and sleeps only while the word still equals
// it, so a change made just before the call is noticed. It may also wake without cause, which the
// callers' loops allow for.
void WaitOnWord(std::atomic<std::uint32_t>* word, std::uint32_t expected) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  WaitOnAddress(reinterpret_cast<volatile void*>(word), &expected, sizeof expected, INFINITE);
}

void WakeOne(std::atomic<std::uint32_t>* word) { WakeByAddressSingle(reinterpret_cast<void*>(word)); }

int CoreCount() {
  // Counts the logical processors of all groups, where a plain query may see only one group of at
  // most 64. A result of 0 means failure.
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<int>(n) : static_cast<int>(std::thread::hardware_concurrency());
}

std::string ProgramPath() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // n leaves out the terminator and is 0 on failure, which makes the path empty.
  path.resize(n);
  return Narrow(path);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // If the system's split of the command line disagrees with argc, argv is used as given, so that
  // the number of arguments stays the one main received.
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    return {argv, argv + argc};
  }
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(Narrow(wide[i], static_cast<int>(wcslen(wide[i]))));
  // The pointers and the strings they point to are one block, so a single LocalFree releases them,
  // after the last conversion.
  LocalFree(wide);
  return arguments;
}

bool InputIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

void UseBinaryStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

int RunShell(const std::string& command) {
  launcher::Request request;
  request.command = command;
  request.waitForOutput = false;
  std::string error;
  auto running = launcher::Command::Start(request, error);
  if (running == nullptr) return -1;
  // One buffer serves all events. Output and error bytes are passed on as they arrive, each to its
  // own stream and by length, so zero bytes survive. The first event of another kind ends the
  // loop: for Exit the buffer holds what ShellStatus turns into the status, and anything else
  // gives -1.
  for (std::string bytes;;) {
    const auto event = running->Next(bytes);
    if (event == launcher::Command::Event::Output || event == launcher::Command::Event::Errors) {
      std::fwrite(bytes.data(), 1, bytes.size(), event == launcher::Command::Event::Output ? stdout : stderr);
    } else {
      return event == launcher::Command::Event::Exit ? launcher::ShellStatus(bytes) : -1;
    }
  }
}

std::optional<ResolvedPath> Resolve(const std::string& path, std::string& error) {
  // Access 0 is enough to ask for name and attributes, so a file this process may not read can
  // still resolve. Sharing everything keeps the handle from getting in the way of other users of
  // the file, and without BACKUP_SEMANTICS a folder could not be opened. Links are followed, so
  // the handle is that of the target.
  HANDLE file = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = Message(GetLastError());
    return std::nullopt;
  }
  std::wstring real(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(file, real.data(), static_cast<DWORD>(real.size()), FILE_NAME_NORMALIZED);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(file, &info) != 0;
  // Taken before CloseHandle, which may change the last error.
  const DWORD code = GetLastError();
  CloseHandle(file);
  // When the buffer is too small, n is the size needed rather than a length written, so it must
  // not reach the resize below.
  if (n == 0 || n >= real.size() || !known) {
    error = Message(code);
    return std::nullopt;
  }
  real.resize(n);
  if (real.rfind(L"\\\\?\\", 0) == 0) real.erase(0, 4);  // the long-path prefix is no part of the name
  ResolvedPath resolved;
  resolved.path = Narrow(real);
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  resolved.kind = folder ? "folder" : (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0 ? "other" : "file";
  // The size comes in two 32-bit halves: high 1 and low 0 make 4,294,967,296 bytes. Folders report
  // 0.
  resolved.size = folder ? 0 : static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  return resolved;
}

namespace {

// Gives empty text for a null SID or one that cannot be converted. The system allocates the text,
// and it is freed once copied.
std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return {};
  std::string narrow = Narrow(text, static_cast<int>(wcslen(text)));
  LocalFree(text);
  return narrow;
}

}  // namespace

std::optional<FileSecurity> SecurityOf(const std::string& path, std::string& error) {
  // owner and list will point into descriptor and are not freed themselves; they are valid only
  // until descriptor is freed.
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                           &list, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) {
    error = Message(code);
    return std::nullopt;
  }
  FileSecurity security;
  security.owner = SidText(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  security.isProtected =
      GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
  // A file without an access list gives a null pointer, and entries then stays empty.
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(list, i, &ace)) break;
    // An entry of another kind is still added, as "other" with no SID and mask 0, so that the
    // positions match those in the file's list.
    FileSecurity::Entry entry;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Both kinds have the same layout: the mask, then the SID.
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      entry.kind = header->AceType == ACCESS_ALLOWED_ACE_TYPE ? "allow" : "deny";
      entry.mask = allowed->Mask;
      // SidStart is only the first word of the SID, which runs on past the end of the struct, so
      // its address serves as the SID.
      entry.sid = SidText(const_cast<DWORD*>(&allowed->SidStart));
    }
    security.entries.push_back(std::move(entry));
  }
  // The owner's text and the entries have been copied by now, so nothing uses the descriptor any
  // more.
  LocalFree(descriptor);
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    // This call is meant to fail: without a buffer it only reports the size needed, and the second
    // call fills the buffer.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
      // The SID lies in the same buffer as the TOKEN_USER that points to it, so it is turned into
      // text while user is alive. If the token cannot be read, the user stays empty and the rest
      // is still returned.
      security.user = SidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    }
    CloseHandle(token);
  }
  return security;
}

}  // namespace uvo::sim::system
