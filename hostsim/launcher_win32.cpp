// The launcher's client on Windows (see launcher.h and tests/support/launcher.py).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "launcher.h"
#include <lua.hpp>

namespace uvo::sim::launcher {
namespace {

// Runs shell commands through a launcher reached over a loopback TCP socket, and puts Lua's
// io.popen, os.execute and os.tmpname on top of it. Command::Start reads the port and secret,
// connects and sends one JSON line; after that both sides exchange frames of a kind byte, a length
// and the bytes, which SendFrame writes and Next takes apart. The Lua functions loop over Next
// until something other than output or errors arrives, and PushEnd turns the end text into Lua's
// three results. popen adds a pipe and relay threads, kept in g_popens under a mutex until
// ClosePopen joins them.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The first call only measures. As the length is passed explicitly, n counts no terminating 0
  // and the string gets exactly the converted units.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string Narrow(const wchar_t* wide, std::size_t length) {
  if (length == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), utf8.data(), n, nullptr, nullptr);
  return utf8;
}

// An unset variable, an empty one and one too long for the buffer all come back as an empty
// string. For a value that does not fit, Windows returns the size it needs, which the upper bound
// on n rejects.
std::string Variable(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD n = GetEnvironmentVariableW(name, value, 32768);
  return n > 0 && n < 32768 ? Narrow(value, n) : std::string();
}

// Wine's own conversions between its drives and the build machine's paths
// (exported by Wine's kernel32; absent on Windows, where no launcher runs).
using UnixName = char* (*)(const wchar_t*);
using DosName = wchar_t* (*)(const char*);
template <typename F>
F WineFunction(const char* name) {
  // Null when kernel32 does not export the name, so callers must test the result before using it.
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

// The current folder as the build machine names it (empty when unknown).
std::string UnixFolder() {
  const auto toUnix = WineFunction<UnixName>("wine_get_unix_file_name");
  wchar_t folder[32768];
  const DWORD n = GetCurrentDirectoryW(32768, folder);
  if (toUnix == nullptr || n == 0 || n >= 32768) return {};
  char* unix = toUnix(folder);
  if (unix == nullptr) return {};
  std::string path = unix;
  // Wine allocates the returned path on the process heap, so it goes back there and not to free().
  HeapFree(GetProcessHeap(), 0, unix);
  return path;
}

// The launcher's port and secret from the file UVO_LAUNCHER_FILE names.
bool ReadState(int& port, std::string& secret) {
  const std::string file = Variable(L"UVO_LAUNCHER_FILE");
  if (file.empty()) return false;
  std::wstring name = Wide(file);
  // Only a name starting with '/' is a build machine path that needs translating; any other is
  // opened as it stands.
  if (const auto toDos = WineFunction<DosName>("wine_get_dos_file_name"); toDos != nullptr && file[0] == '/') {
    if (wchar_t* dos = toDos(file.c_str()); dos != nullptr) {
      name = dos;
      HeapFree(GetProcessHeap(), 0, dos);
    }
  }
  FILE* f = _wfopen(name.c_str(), L"rb");
  if (f == nullptr) return false;
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  char word[128] = {};
  // The line must hold a decimal port, white space and one word. The width 127 leaves room for the
  // terminating 0 in word.
  if (!read || std::sscanf(line, "%d %127s", &port, word) != 2) return false;
  secret = word;
  return true;
}

nlohmann::json Environment() {
  nlohmann::json env = nlohmann::json::object();
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return env;
  // The block is a run of 0-terminated strings closed by an empty one, hence the step of length +
  // 1 and the stop at a leading 0.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::string pair = Narrow(entry, wcslen(entry));
    // Searching from index 1 keeps such names whole: "=C:=C:\work" splits at index 3 into "=C:"
    // and "C:\work".
    const auto equals = pair.find('=', 1);  // names like "=C:" start with one
    if (equals != std::string::npos) env[pair.substr(0, equals)] = pair.substr(equals + 1);
  }
  FreeEnvironmentStringsW(block);
  return env;
}

void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace

// Looks at the variable only. Whether the file can be read and the launcher answers shows up in
// Command::Start.
bool Available() { return !Variable(L"UVO_LAUNCHER_FILE").empty(); }

// Success means that the request was sent in full, not that the command runs: no reply is awaited
// here, so trouble on the other side shows only through Next.
std::unique_ptr<Command> Command::Start(const Request& request, std::string& error) {
  int port = 0;
  std::string secret;
  if (!ReadState(port, secret)) {
    error = "no launcher (UVO_LAUNCHER_FILE)";
    return nullptr;
  }
  StartWinsock();
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error = "launcher: no socket";
    return nullptr;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    closesocket(s);
    error = "launcher: cannot connect to port " + std::to_string(port);
    return nullptr;
  }
  // Frames can be tiny, such as the 5 bytes of EndInput; without this the system could hold them
  // back to join them with later data.
  const BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  // From here on the Command owns the socket, and its destructor closes it on the early return
  // below. The failures above had to close it by hand.
  std::unique_ptr<Command> command(new Command(static_cast<std::uintptr_t>(s)));
  nlohmann::json head = {{"secret", secret}, {"cwd", request.folder.empty() ? UnixFolder() : request.folder}, {"env", Environment()},
                         {"stdin", request.input}, {"merge_stderr", request.mergeErrors},
                         {"wait_output", request.waitForOutput}};
  if (request.argv.empty()) {
    head["command"] = request.command;
  } else {
    head["argv"] = request.argv;
  }
  // The replace handler turns invalid UTF-8 in a command or path into U+FFFD, where the default
  // would throw. Line breaks inside values are escaped by JSON, so the "\n" added here is the only
  // one and marks the end of the request.
  const std::string line = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const int n = send(s, line.data() + done, static_cast<int>(line.size() - done), 0);
    if (n <= 0) {
      error = "launcher: request not sent";
      return nullptr;
    }
    done += static_cast<std::size_t>(n);
  }
  return command;
}

Command::~Command() {
  if (!ended_) Stop();
  closesocket(static_cast<SOCKET>(socket_));
}

// Sends the kind, the length as four bytes with the highest first, then the bytes: 300 bytes give
// the length 00 00 01 2C. It uses only socket_, while Next alone changes buffered_ and ended_, so
// one thread may send while another reads. Two threads sending at once could mix their frames,
// since one frame may take several send calls.
bool Command::SendFrame(char kind, const std::string& bytes) {
  std::string frame(5, '\0');
  frame[0] = kind;
  const auto n = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
  frame += bytes;
  std::size_t done = 0;
  while (done < frame.size()) {
    const int sent = send(static_cast<SOCKET>(socket_), frame.data() + done, static_cast<int>(frame.size() - done), 0);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

bool Command::Send(const std::string& bytes) { return SendFrame('I', bytes); }
void Command::EndInput() { SendFrame('E', {}); }
void Command::Stop() { SendFrame('K', {}); }

// Takes one frame per call and keeps the rest in buffered_, since a recv may bring part of a frame
// or several. A complete frame already buffered is returned even when the time is up. The deadline
// covers the whole call, however many pieces arrive.
Command::Event Command::Next(std::string& bytes, int timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (buffered_.size() >= 5) {
      std::uint32_t n = 0;
      // The cast to unsigned char matters: a byte of 0x80 or more would otherwise be sign-extended
      // and overwrite the higher bits of n.
      for (int i = 1; i < 5; ++i) n = (n << 8) | static_cast<unsigned char>(buffered_[static_cast<std::size_t>(i)]);
      if (buffered_.size() >= 5 + static_cast<std::size_t>(n)) {
        const char kind = buffered_[0];
        bytes = buffered_.substr(5, n);
        buffered_.erase(0, 5 + static_cast<std::size_t>(n));
        switch (kind) {
          case 'O': return Event::Output;
          case 'R': return Event::Errors;
          // Only this frame sets ended_. After Lost or Timeout it stays false, so the destructor
          // still sends the stop frame.
          case 'X': ended_ = true; return Event::Exit;
          default: return Event::Lost;
        }
      }
    }
    if (timeoutMs >= 0) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) return Event::Timeout;
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(static_cast<SOCKET>(socket_), &readable);
      const ULONGLONG left = deadline - now;
      // Splits the milliseconds left into seconds and microseconds: 2500 becomes 2 and 500000.
      // Winsock ignores the first argument of select.
      timeval wait{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
      const int ready = select(0, &readable, nullptr, nullptr, &wait);
      if (ready == 0) return Event::Timeout;
      if (ready < 0) return Event::Lost;
    }
    char chunk[65536];
    const int n = recv(static_cast<SOCKET>(socket_), chunk, sizeof chunk, 0);
    if (n <= 0) return Event::Lost;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

// "exit 3" gives 3 and "signal 9" gives 137, that is 128 + 9.
int ShellStatus(const std::string& end) {
  const int n = std::atoi(end.c_str() + (end.find(' ') == std::string::npos ? end.size() : end.find(' ') + 1));
  return end.rfind("signal", 0) == 0 ? 128 + n : n;
}

// --- Lua's io.popen and os.execute ------------------------------------------

namespace {

// Pushes what os.execute and a popen file's close give on Linux: true or
// nil, then "exit" or "signal", then the number.
int PushEnd(lua_State* L, const std::string& end) {
  // "exit 0" gives true, "exit", 0; "exit 3" gives nil, "exit", 3; "signal 9" gives nil, "signal",
  // 9. An empty end means that no exit was seen and gives nil, "exit", 127.
  const bool signalled = end.rfind("signal", 0) == 0;
  const int n = std::atoi(end.c_str() + (end.find(' ') == std::string::npos ? end.size() : end.find(' ') + 1));
  if (!signalled && n == 0 && !end.empty()) {
    lua_pushboolean(L, 1);
  } else {
    lua_pushnil(L);
  }
  lua_pushstring(L, signalled ? "signal" : "exit");
  lua_pushinteger(L, end.empty() ? 127 : n);
  return 3;
}

void Relay(FILE* to, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), to);
  std::fflush(to);
}

// A popen file in use: its command, its relay threads and the end they saw.
struct Popen {
  // Declared before the threads that use it, and so destroyed after them. The threads must be
  // joined before a Popen goes, because destroying a joinable std::thread ends the program.
  std::unique_ptr<Command> command;
  std::thread output;  // the command's output and end
  std::thread input;   // "w": what the script writes, to the command
  // Written by the output thread and read only after that thread is joined, so it needs no lock.
  std::string end;
};
std::mutex g_popenMutex;
// Keyed by the stream, because Lua's luaL_Stream has room only for the FILE* and the close
// function.
std::map<FILE*, std::unique_ptr<Popen>> g_popens;

int ClosePopen(lua_State* L) {
  auto* stream = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  std::unique_ptr<Popen> popen;
  {
    // The entry leaves the map before fclose, since the C library may give the same FILE* to the
    // next file opened. The lock is released before the joins, which can last as long as the
    // command does.
    std::lock_guard lock(g_popenMutex);
    auto found = g_popens.find(stream->f);
    if (found != g_popens.end()) {
      popen = std::move(found->second);
      g_popens.erase(found);
    }
  }
  // Must come before the joins. For "w" it flushes the last bytes and gives the input thread its
  // end of file; for "r" it makes a blocked _write fail, so the output thread goes on to drain the
  // command. Joining first could wait forever.
  std::fclose(stream->f);
  if (popen == nullptr) return PushEnd(L, "");
  if (popen->input.joinable()) popen->input.join();
  if (popen->output.joinable()) popen->output.join();
  return PushEnd(L, popen->end);
}

int LauncherPopen(lua_State* L) {
  const char* command = luaL_checkstring(L, 1);
  const std::string mode = luaL_optstring(L, 2, "r");
  luaL_argcheck(L, mode == "r" || mode == "w", 2, "invalid mode");
  // Pushes out what the script has printed so far, so that it comes before the command's own
  // output.
  std::fflush(stdout);
  Request request;
  request.command = command;
  request.input = mode == "w";
  std::string error;
  auto popen = std::make_unique<Popen>();
  popen->command = Command::Start(request, error);
  if (popen->command == nullptr) {
    lua_pushnil(L);
    lua_pushstring(L, error.c_str());
    return 2;
  }
  int pipe[2];
  // Binary mode keeps line ends as they are. Without inheritance, a child process cannot hold a
  // copy of an end open and so delay the end of file.
  if (_pipe(pipe, 65536, _O_BINARY | _O_NOINHERIT) != 0) {
    lua_pushnil(L);
    lua_pushstring(L, "launcher: no pipe");
    return 2;
  }
  auto* stream = static_cast<luaL_Stream*>(lua_newuserdatauv(L, sizeof(luaL_Stream), 0));
  // Lua takes a stream with a null closef for a closed one, so a collection before the setup is
  // complete leaves it alone.
  stream->closef = nullptr;
  luaL_setmetatable(L, LUA_FILEHANDLE);
  // These plain pointers stay valid when the unique_ptr moves into g_popens, since the Popen
  // itself does not move; ClosePopen joins the threads before it is freed.
  Command* running = popen->command.get();
  Popen* state = popen.get();
  if (mode == "r") {
    stream->f = _fdopen(pipe[0], "rb");
    const int sink = pipe[1];
    // Output into the pipe the script reads; once the script has closed
    // its end, the rest is read and dropped until the end comes.
    popen->output = std::thread([running, state, sink] {
      bool open = true;
      for (std::string bytes;;) {
        const auto event = running->Next(bytes);
        if (event == Command::Event::Output) {
          for (std::size_t done = 0; open && done < bytes.size();) {
            // _write may take only part of the bytes, so done advances by what it took. A failure
            // clears open, and later output is dropped while events are still read.
            const int n = _write(sink, bytes.data() + done, static_cast<unsigned>(bytes.size() - done));
            if (n <= 0) open = false;
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
          }
        } else if (event == Command::Event::Errors) {
          Relay(stderr, bytes);
        } else {
          if (event == Command::Event::Exit) state->end = bytes;
          break;
        }
      }
      // Gives the script its end of file once the command's end, or the loss of the connection,
      // has been seen.
      _close(sink);
    });
  } else {
    stream->f = _fdopen(pipe[1], "wb");
    const int source = pipe[0];
    popen->input = std::thread([running, source] {
      char chunk[65536];
      for (;;) {
        const int n = _read(source, chunk, sizeof chunk);
        // Stops at the end of file, when the script closes its stream, or when the launcher
        // connection fails.
        if (n <= 0 || !running->Send(std::string(chunk, static_cast<std::size_t>(n)))) break;
      }
      // Tells the command that its input is over; a command that reads to the end of its input,
      // such as sort, would otherwise never finish.
      running->EndInput();
      _close(source);
    });
    popen->output = std::thread([running, state] {
      for (std::string bytes;;) {
        const auto event = running->Next(bytes);
        if (event == Command::Event::Output) {
          Relay(stdout, bytes);
        } else if (event == Command::Event::Errors) {
          Relay(stderr, bytes);
        } else {
          if (event == Command::Event::Exit) state->end = bytes;
          break;
        }
      }
    });
  }
  stream->closef = &ClosePopen;
  std::lock_guard lock(g_popenMutex);
  g_popens[stream->f] = std::move(popen);
  return 1;
}

int LauncherExecute(lua_State* L) {
  const char* command = luaL_optstring(L, 1, nullptr);
  if (command == nullptr) {
    lua_pushboolean(L, 1);  // a shell is there
    return 1;
  }
  std::fflush(stdout);
  Request request;
  request.command = command;
  request.waitForOutput = false;
  std::string error;
  auto running = Command::Start(request, error);
  // A launcher that cannot be reached gives the script the same nil, "exit", 127 as a lost
  // connection, with the reason on standard error.
  if (running == nullptr) {
    Relay(stderr, error + "\n");
    return PushEnd(L, "");
  }
  for (std::string bytes;;) {
    const auto event = running->Next(bytes);
    if (event == Command::Event::Output) {
      Relay(stdout, bytes);
    } else if (event == Command::Event::Errors) {
      Relay(stderr, bytes);
    } else {
      // Next has no time limit here, so this is either the exit or a lost connection, which is
      // reported through the empty end.
      return PushEnd(L, event == Command::Event::Exit ? bytes : "");
    }
  }
}

// os.tmpname: a new empty file made by mktemp on the build machine's side,
// so that a shell command given its name finds it (Windows' own names,
// "\\s1.", mean nothing there).
int LauncherTemporaryName(lua_State* L) {
  Request request;
  request.command = "mktemp /tmp/lua_XXXXXX";
  std::string error;
  auto running = Command::Start(request, error);
  std::string name;
  // When Start failed, the loop is skipped and the empty name raises the Lua error below. Output
  // is gathered over several events because the name may arrive in pieces.
  for (std::string bytes; running != nullptr;) {
    const auto event = running->Next(bytes);
    if (event == Command::Event::Output) {
      name += bytes;
    } else if (event != Command::Event::Errors) {
      break;
    }
  }
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  if (name.empty()) return luaL_error(L, "unable to generate a unique filename");
  lua_pushstring(L, name.c_str());
  return 1;
}

}  // namespace

// The io and os libraries must be open already, because the fields are set in their global tables.
// Each table is popped again, so the stack ends as it began.
void OpenLua(lua_State* L) {
  if (!Available()) return;
  lua_getglobal(L, "io");
  lua_pushcfunction(L, LauncherPopen);
  lua_setfield(L, -2, "popen");
  lua_pop(L, 1);
  lua_getglobal(L, "os");
  lua_pushcfunction(L, LauncherExecute);
  lua_setfield(L, -2, "execute");
  lua_pushcfunction(L, LauncherTemporaryName);
  lua_setfield(L, -2, "tmpname");
  lua_pop(L, 1);
}

}  // namespace uvo::sim::launcher
