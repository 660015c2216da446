// uvo-describe: writes UVO.json, the description file that accompanies
// UVO.4DX, from the command table. A host reads it to call commands by name.
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "entry/command_table.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: uvo-describe OUTPUT.json\n";
    return 2;
  }
  nlohmann::ordered_json commands = nlohmann::ordered_json::array();
  for (const auto& command : uvo::CommandTable()) {
    // A planned command does nothing yet: the host must not learn its name.
    if (!command.Built()) continue;
    nlohmann::ordered_json parameters = nlohmann::ordered_json::array();
    for (int i = 0; i < command.ParameterCount(); ++i) {
      const auto& p = command.parameters[static_cast<std::size_t>(i)];
      parameters.push_back({{"name", p.name},
                            {"type", uvo::ParamTypeName(p.type)},
                            {"direction", uvo::DirectionName(p.direction)}});
    }
    commands.push_back({{"number", command.number},
                        {"name", command.name},
                        {"result", uvo::ResultTypeName(command.result)},
                        {"parameters", parameters}});
  }
  nlohmann::ordered_json document = {{"library", "UVO.4DX"}, {"format", 1}, {"commands", commands}};
  std::ofstream out(argv[1]);
  out << document.dump(2) << '\n';
  return out ? 0 : 1;
}
