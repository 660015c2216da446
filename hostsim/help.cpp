/*
 * Adds uvo.help to Lua and answers it from the command reference, a Markdown file. OpenHelp keeps
 * the file's path in the Lua registry; each call of Help fetches it and has ReadEntries parse the
 * file afresh, so changes to the file show at the next call. The answer is printed to standard
 * output, and Lua gets no return value.
 */
#include "help.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace uvo::sim {
namespace {

const char* kReferenceKey = "uvo.reference";

// What the reference says of one command: its section's heading, signature,
// number and summary, in the layout uvo-reference writes.
struct Entry {
  // Stays 0 when the section has no "*Command " line, which puts the entry first in the sorted
  // list.
  int number = 0;
  std::string name;
  std::string signature;
  std::string summary;
};

std::vector<Entry> ReadEntries(const std::string& path) {
  std::ifstream in(path);
  std::vector<Entry> entries;
  std::string line;
  // 0: outside a section; 1: heading read; 2: signature read; 3: number read.
  int step = 0;
  while (std::getline(in, line)) {
    // A heading starts a new entry at any step, so an incomplete section cannot take lines from
    // the next. Dropping four characters leaves the name from "UVO_" on.
    if (line.rfind("### UVO_", 0) == 0) {
      entries.push_back({0, line.substr(4), "", ""});
      step = 1;
    } else if (step == 1 && !line.empty() && line != "```") {
      entries.back().signature = line;
      step = 2;
    } else if (step == 2 && line.rfind("*Command ", 0) == 0) {
      // The prefix is nine characters long, and atoi stops at the first non-digit: "*Command 12*"
      // gives 12.
      entries.back().number = std::atoi(line.c_str() + 9);
      step = 3;
    } else if (step == 3 && !line.empty()) {
      entries.back().summary = line;
      step = 0;
    }
  }
  return entries;
}

// uvo.help([name or number]): one command's signature and summary, or, with
// no argument, one line per command in number order.
int Help(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kReferenceKey);
  const std::string path = lua_tostring(L, -1);
  lua_pop(L, 1);
  const auto entries = ReadEntries(path);
  if (entries.empty()) return luaL_error(L, "uvo.help: no command reference at %s", path.c_str());

  std::ostringstream out;
  if (lua_isnoneornil(L, 1)) {
    auto sorted = entries;
    std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.number < b.number; });
    for (const auto& e : sorted) out << e.number << '\t' << e.name << '\t' << e.summary << '\n';
  } else {
    // Only a Lua integer counts as a number; the string "12" is looked up as a name.
    const bool byNumber = lua_isinteger(L, 1);
    const lua_Integer number = byNumber ? lua_tointeger(L, 1) : 0;
    const std::string name = byNumber ? "" : luaL_checkstring(L, 1);
    const Entry* found = nullptr;
    for (const auto& e : entries) {
      if (byNumber ? e.number == number : e.name == name) found = &e;
    }
    if (!found) {
      return byNumber ? luaL_error(L, "uvo.help: no command %d", static_cast<int>(number))
                      : luaL_error(L, "uvo.help: no command %s", name.c_str());
    }
    // A command counts as built when a Lua global of its name exists.
    lua_getglobal(L, found->name.c_str());
    const bool built = !lua_isnil(L, -1);
    lua_pop(L, 1);
    out << found->signature << '\n'
        << "Command " << found->number << ". " << found->summary << '\n';
    if (!built) out << "(This UVO.4DX does not offer it yet.)\n";
  }
  const std::string text = out.str();
  fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

void OpenHelp(lua_State* L, const std::string& referencePath) {
  // Help reads this registry entry at each call, so it must be a string.
  lua_pushstring(L, referencePath.c_str());
  lua_setfield(L, LUA_REGISTRYINDEX, kReferenceKey);
  lua_getglobal(L, "uvo");
  lua_pushcfunction(L, Help);
  lua_setfield(L, -2, "help");
  lua_pop(L, 1);
}

}  // namespace uvo::sim
