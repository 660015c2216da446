// The Lua front of the host stand-in: every command of the description file
// as a global function of its name, and the `uvo` table for host processes,
// object accounting, failure injection and host data.
#pragma once

#include <lua.hpp>

#include "host.h"

namespace uvo::sim {

// Installs the globals into L. The Host must outlive L.
void OpenUvo(lua_State* L, Host& host);

}  // namespace uvo::sim
