/*
 * Turns the command list into a constant table at compile time and finds a command's row from the
 * selector the host passes. The list macro expands into kCommands, from which an index array with
 * one slot per selector is built, so a look-up is a range check and two array reads. The index
 * relies on the last row holding the highest number, which a static_assert checks together with
 * the order. The name functions at the end turn the table's enum values into text. Everything is
 * constant data, so no call order is needed.
 */
#include "entry/command_table.h"

#include "host/commands.h"

namespace uvo {
namespace {

// The bare words of a list row, such as Text and In, become enumerators here, so a misspelt type
// or direction does not compile.
#define UVO_PARAMETER(type, direction, label) ParamSpec{ParamType::type, Direction::direction, label}
#ifdef UVO_SIGNATURES_ONLY
// The tools' copy of the table: signatures only, so that they link no
// handler and none of the libraries the handlers need.
#define UVO_HANDLER_Built(name) nullptr, true
#else
// Expands to two initialisers, handler and built. In the signatures-only case the handler is null
// while built stays true, so a null handler alone does not mean Planned.
#define UVO_HANDLER_Built(name) &commands::name, true
#endif
#define UVO_HANDLER_Planned(name) nullptr, false
// The status word is pasted onto UVO_HANDLER_ to pick one of the two macros above. __VA_OPT__
// drops the inner braces when a row has no parameters, as for UVO_DatagramMaxSize. Unfilled
// parameter places keep the type End, which is where ParameterCount stops.
#define UVO_ENTRY(number, name, status, result, ...) \
  CommandSpec{number, #name, ResultType::result, {__VA_OPT__({__VA_ARGS__})}, UVO_HANDLER_##status(name)},

constexpr CommandSpec kCommands[] = {UVO_COMMAND_LIST(UVO_ENTRY, UVO_PARAMETER)};

#undef UVO_ENTRY
#undef UVO_PARAMETER
#undef UVO_HANDLER_Built
#undef UVO_HANDLER_Planned

// Selectors from -207 to the last command's number decode through one
// array; anything outside is no command.
constexpr std::int32_t kLowestSelector = -207;
// Taken from the last row, so it is the maximum only while the list is in increasing order. With
// 173 as the last number, it is 173.
constexpr std::int32_t kHighestSelector = kCommands[std::size(kCommands) - 1].number;
// Both ends count, hence the + 1: 173 - (-207) + 1 = 381 slots.
constexpr std::size_t kSelectorRange = kHighestSelector - kLowestSelector + 1;

// Maps each selector, shifted up by 207 so that the lowest lands in slot 0, to its row in
// kCommands.
constexpr std::array<std::int16_t, kSelectorRange> BuildIndex() {
  std::array<std::int16_t, kSelectorRange> index{};
  // Zero is a valid row, the first command, so empty slots need -1 instead of the zeros from the
  // initialisation.
  for (auto& slot : index) slot = -1;
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    // Command 2 is row 0 and goes to slot 2 + 207 = 209. A repeated number would overwrite the
    // earlier row here; the check below rejects that at compile time.
    index[static_cast<std::size_t>(kCommands[i].number - kLowestSelector)] = static_cast<std::int16_t>(i);
  }
  return index;
}
constexpr auto kIndex = BuildIndex();

constexpr bool IncreasingAndInRange() {
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    // The lower bound keeps command numbers apart from the negative selectors, which share the
    // index array.
    if (kCommands[i].number < 2 || kCommands[i].number > kHighestSelector) return false;
    // Comparing with <= refuses duplicates as well as a wrong order; i > 0 keeps the first row
    // from reading before the array.
    if (i > 0 && kCommands[i].number <= kCommands[i - 1].number) return false;
  }
  return true;
}
static_assert(IncreasingAndInRange(), "command numbers must increase from 2");

}  // namespace

std::span<const CommandSpec> CommandTable() { return kCommands; }

// A Planned command still has a row and is returned, so the caller must test the handler before
// calling it. The pointer refers to static data and stays valid.
const CommandSpec* FindCommand(std::int32_t selector) {
  // Must come before the subtraction, which could overflow for a very large selector and would
  // index outside the array.
  if (selector < kLowestSelector || selector > kHighestSelector) return nullptr;
  const std::int16_t i = kIndex[static_cast<std::size_t>(selector - kLowestSelector)];
  // Gaps in the numbering end here: selector 21 reads slot 228, which holds -1, and gives null.
  return i < 0 ? nullptr : &kCommands[i];
}

// The views refer to string literals, so callers may keep them.
std::string_view ParamTypeName(ParamType type) {
  switch (type) {
    case ParamType::End: return "end";
    case ParamType::Longint: return "longint";
    case ParamType::Integer: return "integer";
    case ParamType::Boolean: return "boolean";
    case ParamType::Time: return "time";
    case ParamType::Date: return "date";
    case ParamType::Text: return "text";
    case ParamType::Blob: return "blob";
    case ParamType::Picture: return "picture";
    case ParamType::LongintArray: return "longint_array";
    case ParamType::IntegerArray: return "integer_array";
    case ParamType::TextArray: return "text_array";
    case ParamType::RealArray: return "real_array";
    case ParamType::NumberArray: return "number_array";
  }
  // Reached only by a value outside the enum. The switch has no default, which lets the compiler
  // warn when a new enumerator has no name.
  return "end";
}

std::string_view DirectionName(Direction direction) {
  switch (direction) {
    case Direction::In: return "in";
    case Direction::Out: return "out";
    case Direction::InOut: return "inout";
  }
  return "in";
}

std::string_view ResultTypeName(ResultType result) {
  switch (result) {
    case ResultType::None: return "none";
    case ResultType::Longint: return "longint";
    case ResultType::Text: return "text";
    case ResultType::Blob: return "blob";
    case ResultType::Picture: return "picture";
  }
  return "none";
}

}  // namespace uvo
