// uvo-host: runs a Lua script against the UVO plug-in through the host
// stand-in, or, without a script, reads Lua from the standard input line by
// line as the `lua` interpreter does.
//
//   uvo-host [--plugin PATH] SCRIPT.lua [ARG...]
//   uvo-host [--plugin PATH] -e CODE
//   uvo-host [--plugin PATH]
//   uvo-host --help
//
// The plug-in defaults to UVO.4DX beside this program. The script's
// arguments are in the global table `arg` (arg[0] the script). Exit status 0,
// or 1 with the message on stderr when the script or any host process raised
// an error (at the prompt an error is shown and the next line read).
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "help.h"
#include "host.h"
#include "lua_binding.h"
#include "system.h"
#ifdef _WIN32
#include "launcher.h"
#endif

namespace {

// Paths are UTF-8 throughout (on Windows a narrow path would be read in the
// ANSI code page).
std::filesystem::path PathOf(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }
std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string DefaultPlugin() {
  const std::string self = uvo::sim::system::ProgramPath();
  if (self.empty()) return "UVO.4DX";
  return Utf8(PathOf(self).parent_path() / "UVO.4DX");
}

const char kUsage[] =
    "usage: uvo-host [--plugin PATH] SCRIPT.lua [ARG...]   run a script\n"
    "       uvo-host [--plugin PATH] -e CODE                run a line of Lua\n"
    "       uvo-host [--plugin PATH]                        a prompt: each line is run, its results printed\n"
    "       uvo-host --help                                 this text\n"
    "\n"
    "Runs Lua against UVO.4DX (default: the one beside uvo-host) through a stand-in for 4D.\n"
    "Every command is a global function of its name; it takes its parameters in order\n"
    "and returns its result, then every out and in/out parameter:\n"
    "  print(UVO_EncodeBase64(\"hello\", 1))\n"
    "uvo.help(\"UVO_StreamConnect\") or uvo.help(2) shows a command's signature and what it\n"
    "does, uvo.help() lists them all; the full reference is docs/commands.md.\n";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

int Traceback(lua_State* L) {
  luaL_traceback(L, L, lua_tostring(L, 1), 1);
  return 1;
}

// Compiles one entry of the prompt: as an expression whose values are
// printed when it is one ("return " in front), else as a statement. Leaves
// the function, or the error message, on the stack.
int LoadPromptLine(lua_State* L, const std::string& code) {
  const std::string expression = "return " + code + ";";
  if (luaL_loadbuffer(L, expression.data(), expression.size(), "=stdin") == LUA_OK) return LUA_OK;
  lua_pop(L, 1);
  return luaL_loadbuffer(L, code.data(), code.size(), "=stdin");
}

// A syntax error only because the input stopped early: read another line.
bool Incomplete(lua_State* L, int status) {
  if (status != LUA_ERRSYNTAX) return false;
  const std::string message = lua_tostring(L, -1);
  const std::string eof = "<eof>";
  return message.size() >= eof.size() && message.compare(message.size() - eof.size(), eof.size(), eof) == 0;
}

// The prompt: reads entries from the standard input until it ends. Prompts
// are shown only to a terminal, so that piped input prints results alone.
void Prompt(lua_State* L, const std::string& plugin) {
  const bool terminal = uvo::sim::system::InputIsTerminal();
  if (terminal) {
    std::cout << "uvo-host with " << plugin << ". uvo.help() lists the commands; end with Ctrl-D.\n";
  }
  std::string line;
  for (;;) {
    if (terminal) std::cout << "> " << std::flush;
    if (!std::getline(std::cin, line)) break;
    std::string code = line;
    int status = LoadPromptLine(L, code);
    while (Incomplete(L, status)) {
      if (terminal) std::cout << ">> " << std::flush;
      if (!std::getline(std::cin, line)) break;  // the message stays: shown below
      lua_pop(L, 1);
      code += "\n" + line;
      status = LoadPromptLine(L, code);
    }
    const int base = lua_gettop(L);  // the function (or the message) is at base
    if (status == LUA_OK) {
      lua_pushcfunction(L, Traceback);
      lua_insert(L, base);
      status = lua_pcall(L, 0, LUA_MULTRET, base);
      lua_remove(L, base);
    }
    if (status != LUA_OK) {
      std::cout << std::flush;
      std::cerr << "uvo-host: " << lua_tostring(L, -1) << std::endl;
      lua_settop(L, base - 1);
      continue;
    }
    const int results = lua_gettop(L) - (base - 1);
    if (results > 0) {
      lua_getglobal(L, "print");
      lua_insert(L, base);
      if (lua_pcall(L, results, 0, 0) != LUA_OK) {
        std::cerr << "uvo-host: " << lua_tostring(L, -1) << std::endl;
        lua_pop(L, 1);
      }
    }
    lua_settop(L, base - 1);
  }
  if (terminal) std::cout << '\n';
}

}  // namespace

int main(int argc, char** argv_given) {
  uvo::sim::system::UseBinaryStandardStreams();
  const std::vector<std::string> args = uvo::sim::system::ProgramArguments(argc, argv_given);
  std::vector<const char*> pointers;
  for (const auto& a : args) pointers.push_back(a.c_str());
  const char* const* argv = pointers.data();
  std::string plugin = DefaultPlugin();
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "--plugin") {
    plugin = argv[i + 1];
    i += 2;
  }
  if (i < argc && (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  const bool prompt = i >= argc;
  const bool inline_code = !prompt && std::string(argv[i]) == "-e";
  if (inline_code && i + 1 >= argc) return Usage();

  int status = 0;
  try {
    uvo::sim::Host host(plugin);
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    uvo::sim::system::AdaptLua(L);
#ifdef _WIN32
    // Under Wine, shell commands run on the build machine's side.
    uvo::sim::launcher::OpenLua(L);
#endif
    uvo::sim::OpenUvo(L, host);
    uvo::sim::OpenHelp(L, Utf8(PathOf(plugin).parent_path() / "commands.md"));

    lua_createtable(L, argc, 0);
    const int scriptIndex = inline_code ? i + 1 : i;
    for (int a = scriptIndex; a < argc; ++a) {
      lua_pushstring(L, argv[a]);
      lua_rawseti(L, -2, a - scriptIndex);
    }
    lua_setglobal(L, "arg");

    if (prompt) {
      Prompt(L, plugin);
    } else {
      lua_pushcfunction(L, Traceback);
      const int loaded = inline_code ? luaL_loadstring(L, argv[i + 1]) : luaL_loadfile(L, argv[i]);
      if (loaded != LUA_OK || lua_pcall(L, 0, 0, -2) != LUA_OK) {
        std::cerr << "uvo-host: " << lua_tostring(L, -1) << '\n';
        status = 1;
      }
    }
    try {
      host.Processes().JoinAll();
    } catch (const std::exception& e) {
      std::cerr << "uvo-host: " << e.what() << '\n';
      status = 1;
    }
    if (auto error = host.Processes().FirstError(); error && status == 0) {
      std::cerr << "uvo-host: " << *error << '\n';
      status = 1;
    }
    std::fflush(stdout);
    lua_close(L);
  } catch (const std::exception& e) {
    std::cerr << "uvo-host: " << e.what() << '\n';
    return 1;
  }
  return status;
}
