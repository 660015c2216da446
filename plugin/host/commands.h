// Declarations of every command handler named in the command table.
//
// Each handler is declared weak: a command whose unit is not part of the
// build has a null handler, and the dispatcher treats its number exactly like
// a number that names no command. A unit that implements a command defines
// the function with this exact signature in namespace uvo::commands.
#pragma once

#include "host/command_call.h"
#include "host/command_list.h"

namespace uvo::commands {

#define UVO_DECLARE_HANDLER(number, name, result, ...) [[gnu::weak]] void name(CommandCall& call);
#define UVO_IGNORE_PARAMETER(type, direction, label)
UVO_COMMAND_LIST(UVO_DECLARE_HANDLER, UVO_IGNORE_PARAMETER)
#undef UVO_DECLARE_HANDLER
#undef UVO_IGNORE_PARAMETER

}  // namespace uvo::commands
