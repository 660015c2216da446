// The plug-in's description file (UVO.json beside UVO.4DX): every command's
// number, name, result type and parameters, as the stand-in reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace uvo::sim {

enum class ParamType { Longint, Integer, Boolean, Time, Date, Text, Blob, Picture,
                       LongintArray, IntegerArray, TextArray, RealArray, NumberArray };
enum class Direction { In, Out, InOut };
enum class ResultType { None, Longint, Text, Blob, Picture };

struct ParamDesc {
  std::string name;
  ParamType type = ParamType::Longint;
  Direction direction = Direction::In;
  bool Writes() const { return direction != Direction::In; }
};

struct CommandDesc {
  std::int32_t number = 0;
  std::string name;
  ResultType result = ResultType::None;
  std::vector<ParamDesc> parameters;
};

struct Description {
  std::vector<CommandDesc> commands;
  const CommandDesc* Find(std::string_view name) const;
  const CommandDesc* Find(std::int32_t number) const;
};

// Throws std::runtime_error when the file is missing or malformed.
Description ReadDescription(const std::string& path);

}  // namespace uvo::sim
