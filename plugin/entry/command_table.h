// The command table as data: number, name, result and parameters of every
// command, and its handler when the command is built.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "host/command_call.h"

namespace uvo {

enum class ParamType : std::uint8_t {
  End = 0,  // marks the end of a parameter list
  Longint,
  Integer,
  Boolean,
  Time,
  Date,
  Text,
  Blob,
  Picture,
  LongintArray,
  IntegerArray,
  TextArray,
  RealArray,
  NumberArray,  // a longint array or an integer array, the caller's choice
};

enum class Direction : std::uint8_t { In, Out, InOut };
enum class ResultType : std::uint8_t { None, Longint, Text, Blob, Picture };

struct ParamSpec {
  ParamType type = ParamType::End;
  Direction direction = Direction::In;
  const char* name = nullptr;
};

inline constexpr int kMaxParameters = 8;

struct CommandSpec {
  std::int32_t number;
  const char* name;
  ResultType result;
  std::array<ParamSpec, kMaxParameters> parameters;
  // Null while the command is Planned (not built), and in the tools
  // (uvo-describe, uvo-reference), which describe commands and run none.
  CommandHandler handler;
  bool built;

  constexpr bool Built() const { return built; }

  constexpr int ParameterCount() const {
    int n = 0;
    while (n < kMaxParameters && parameters[n].type != ParamType::End) ++n;
    return n;
  }
};

// Every command, in increasing number.
std::span<const CommandSpec> CommandTable();

// The command of a selector in one table look-up, or null when the selector
// names no command (events included).
const CommandSpec* FindCommand(std::int32_t selector);

std::string_view ParamTypeName(ParamType type);
std::string_view DirectionName(Direction direction);
std::string_view ResultTypeName(ResultType result);

}  // namespace uvo
