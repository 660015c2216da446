// uvo-reference: writes the command reference from the prose file and the
// command table (see tools/reference.h).
//
//   uvo-reference [--keep-going] PROSE.md OUTPUT.md
//
// Every disagreement between prose and table is printed; the exit status is
// then 1, and the output is written only with --keep-going (the build uses it
// so that a prose fault shows as a failing test, not as a broken build).
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/reference.h"

int main(int argc, char** argv) {
  int i = 1;
  const bool keepGoing = argc > 1 && std::string(argv[1]) == "--keep-going";
  if (keepGoing) ++i;
  if (argc - i != 2) {
    std::cerr << "usage: uvo-reference [--keep-going] PROSE.md OUTPUT.md\n";
    return 2;
  }
  std::ifstream in(argv[i]);
  if (!in) {
    std::cerr << "uvo-reference: cannot read " << argv[i] << '\n';
    return 1;
  }
  std::ostringstream prose;
  prose << in.rdbuf();
  const auto generated = uvo::reference::Generate(prose.str());
  for (const auto& problem : generated.problems) std::cerr << "uvo-reference: " << problem << '\n';
  if (generated.problems.empty() || keepGoing) {
    std::ofstream out(argv[i + 1]);
    out << generated.text;
    if (!out) {
      std::cerr << "uvo-reference: cannot write " << argv[i + 1] << '\n';
      return 1;
    }
  }
  return generated.problems.empty() ? 0 : 1;
}
