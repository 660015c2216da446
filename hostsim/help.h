// uvo.help for uvo-host: a command's signature and the first line of its
// section in the command reference (commands.md, which the build writes
// beside UVO.4DX).
#pragma once

#include <lua.hpp>

#include <string>

namespace uvo::sim {

// Adds uvo.help to the `uvo` table (OpenUvo must have made it), reading the
// reference at the path when it is called.
void OpenHelp(lua_State* L, const std::string& referencePath);

}  // namespace uvo::sim
