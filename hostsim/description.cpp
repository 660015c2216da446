/*
 * Reads a plug-in's JSON description into plain structs and looks commands up in them.
 * ReadDescription walks the commands and their parameters in file order, turning the type,
 * direction and result words into enum values through Lookup. A word outside the tables, or a
 * missing field, ends the whole read with an exception, so a caller gets a complete Description or
 * none.
 */
#include "description.h"

#include <fstream>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace uvo::sim {
namespace {

// The text in what only names the kind of word in the error message, as in "unknown direction
// 'both'".
template <typename T>
T Lookup(const std::map<std::string, T>& table, const std::string& key, const char* what) {
  auto it = table.find(key);
  if (it == table.end()) throw std::runtime_error(std::string("description: unknown ") + what + " '" + key + "'");
  return it->second;
}

}  // namespace

// The pointer leads into the commands vector, so it lasts only while that vector is neither
// changed nor destroyed. The first match wins.
const CommandDesc* Description::Find(std::string_view name) const {
  for (const auto& c : commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const CommandDesc* Description::Find(std::int32_t number) const {
  for (const auto& c : commands) {
    if (c.number == number) return &c;
  }
  return nullptr;
}

Description ReadDescription(const std::string& path) {
  static const std::map<std::string, ParamType> kTypes = {
      {"longint", ParamType::Longint},           {"integer", ParamType::Integer},
      {"boolean", ParamType::Boolean},           {"time", ParamType::Time},
      {"date", ParamType::Date},                 {"text", ParamType::Text},
      {"blob", ParamType::Blob},                 {"picture", ParamType::Picture},
      {"longint_array", ParamType::LongintArray}, {"integer_array", ParamType::IntegerArray},
      {"text_array", ParamType::TextArray},      {"real_array", ParamType::RealArray},
      {"number_array", ParamType::NumberArray},
  };
  static const std::map<std::string, Direction> kDirections = {
      {"in", Direction::In}, {"out", Direction::Out}, {"inout", Direction::InOut}};
  static const std::map<std::string, ResultType> kResults = {
      {"none", ResultType::None}, {"longint", ResultType::Longint}, {"text", ResultType::Text},
      {"blob", ResultType::Blob}, {"picture", ResultType::Picture}};

  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the description file " + path);
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(in);
    Description description;
    for (const auto& c : document.at("commands")) {
      CommandDesc command;
      command.number = c.at("number").get<std::int32_t>();
      command.name = c.at("name").get<std::string>();
      command.result = Lookup(kResults, c.at("result").get<std::string>(), "result type");
      for (const auto& p : c.at("parameters")) {
        ParamDesc param;
        param.name = p.at("name").get<std::string>();
        param.type = Lookup(kTypes, p.at("type").get<std::string>(), "parameter type");
        param.direction = Lookup(kDirections, p.at("direction").get<std::string>(), "direction");
        command.parameters.push_back(std::move(param));
      }
      description.commands.push_back(std::move(command));
    }
    return description;
  } catch (const nlohmann::json::exception& e) {
    // Parse errors, missing fields and values of the wrong JSON type arrive here and gain the
    // file's path. Errors from Lookup are plain runtime_errors and pass by unchanged.
    throw std::runtime_error("malformed description file " + path + ": " + e.what());
  }
}

}  // namespace uvo::sim
