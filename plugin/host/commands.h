// Declarations of every command handler named in the command table.
//
// Only Built commands get a declaration, and it is an ordinary (strong) one:
// the command table takes each one's address, so a handler that is missing,
// in another namespace or of another signature leaves an undefined reference
// and the build fails. A unit that implements a command defines the function
// with this exact signature in namespace uvo::commands.
#pragma once

#include "host/command_call.h"
#include "host/command_list.h"

namespace uvo::commands {

#define UVO_DECLARE_Built(name) void name(CommandCall& call);
#define UVO_DECLARE_Planned(name)
#define UVO_DECLARE_HANDLER(number, name, status, result, ...) UVO_DECLARE_##status(name)
#define UVO_IGNORE_PARAMETER(type, direction, label)
UVO_COMMAND_LIST(UVO_DECLARE_HANDLER, UVO_IGNORE_PARAMETER)
#undef UVO_DECLARE_HANDLER
#undef UVO_IGNORE_PARAMETER
#undef UVO_DECLARE_Built
#undef UVO_DECLARE_Planned

}  // namespace uvo::commands
