// A program made of the real command table and a definition of every built
// command's handler. As it stands it links. With UVO_MISTYPED, the handler
// of UVO_StreamConnect is written with a const parameter instead; with
// UVO_MISPLACED, in the wrong namespace. Both are slips that compile: the
// link must then fail, because the table takes the address of the handler
// commands.h declares and nothing else can stand in for it.
#include "entry/command_table.h"
#include "host/commands.h"

#if defined(UVO_MISTYPED) || defined(UVO_MISPLACED)
// The definitions below then leave the declared UVO_StreamConnect undefined.
#define UVO_StreamConnect UVO_StreamConnect_left_out
#endif

namespace uvo::commands {
#define UVO_DEFINE_Built(name) \
  void name(CommandCall&) {}
#define UVO_DEFINE_Planned(name)
#define UVO_DEFINE_HANDLER(number, name, status, result, ...) UVO_DEFINE_##status(name)
#define UVO_IGNORE_PARAMETER(type, direction, label)
UVO_COMMAND_LIST(UVO_DEFINE_HANDLER, UVO_IGNORE_PARAMETER)
}  // namespace uvo::commands

#undef UVO_StreamConnect

#if defined(UVO_MISTYPED)
namespace uvo::commands {
void UVO_StreamConnect(const CommandCall&) {}
}  // namespace uvo::commands
#elif defined(UVO_MISPLACED)
namespace uvo {
void UVO_StreamConnect(CommandCall&) {}
}  // namespace uvo
#endif

int main() { return uvo::FindCommand(2) != nullptr && uvo::FindCommand(2)->Built() ? 0 : 1; }
