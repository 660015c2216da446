// uvo-host: runs a Lua script against the UVO plug-in through the host
// stand-in.
//
//   uvo-host [--plugin PATH] SCRIPT.lua [ARG...]
//   uvo-host [--plugin PATH] -e CODE
//
// The plug-in defaults to UVO.4DX beside this program. The script's
// arguments are in the global table `arg` (arg[0] the script). Exit status 0,
// or 1 with the message on stderr when the script or any host process raised
// an error.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "host.h"
#include "lua_binding.h"

namespace {

std::string DefaultPlugin() {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "UVO.4DX";
  return (std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path() / "UVO.4DX").string();
}

int Usage() {
  std::cerr << "usage: uvo-host [--plugin PATH] SCRIPT.lua [ARG...]\n"
               "       uvo-host [--plugin PATH] -e CODE\n";
  return 2;
}

int Traceback(lua_State* L) {
  luaL_traceback(L, L, lua_tostring(L, 1), 1);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin = DefaultPlugin();
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "--plugin") {
    plugin = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return Usage();
  const bool inline_code = std::string(argv[i]) == "-e";
  if (inline_code && i + 1 >= argc) return Usage();

  int status = 0;
  try {
    uvo::sim::Host host(plugin);
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    uvo::sim::OpenUvo(L, host);

    lua_createtable(L, argc, 0);
    const int scriptIndex = inline_code ? i + 1 : i;
    for (int a = scriptIndex; a < argc; ++a) {
      lua_pushstring(L, argv[a]);
      lua_rawseti(L, -2, a - scriptIndex);
    }
    lua_setglobal(L, "arg");

    lua_pushcfunction(L, Traceback);
    const int loaded = inline_code ? luaL_loadstring(L, argv[i + 1]) : luaL_loadfile(L, argv[i]);
    if (loaded != LUA_OK || lua_pcall(L, 0, 0, -2) != LUA_OK) {
      std::cerr << "uvo-host: " << lua_tostring(L, -1) << '\n';
      status = 1;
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
