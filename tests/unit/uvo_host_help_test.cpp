// uvo-host's help for a 4D developer trying commands: --help, the prompt that
// runs line after line, and uvo.help, which reads the command reference the
// build writes beside UVO.4DX.
#include <gtest/gtest.h>

#include <sstream>

#include "entry/command_table.h"
#include "support/peer.h"
#include "tools/reference.h"

namespace {

using uvo::test::RunProgram;

uvo::test::ProgramRun Host(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {"timeout", "60", UVO_HOST_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, input, "");
}

TEST(UvoHostHelp, HelpPrintsTheUsage) {
  for (const std::string flag : {"--help", "-h"}) {
    const auto run = Host({flag});
    EXPECT_EQ(run.status, 0) << flag;
    EXPECT_NE(run.out.find("usage: uvo-host [--plugin PATH] SCRIPT.lua"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("uvo.help"), std::string::npos);
    EXPECT_EQ(run.err, "");
  }
  // With a plug-in named first as well.
  EXPECT_EQ(Host({"--plugin", "/nowhere/UVO.4DX", "--help"}).status, 0);
}

TEST(UvoHostHelp, PromptRunsEachLineAndPrintsItsValues) {
  const std::string input =
      "x = 20 + 22\n"
      "x\n"
      "UVO_EncodeBase64(\"A\", 1)\n"
      "UVO_Rot13BLOB(\"abc\")\n"
      "for i = 1, 2 do\n"
      "  print(i)\n"
      "end\n"
      "error(\"boom\")\n"
      "print(\"after the error\")\n"
      "local t = {\n";  // left open when the input ends
  const auto run = Host({}, input);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "42\nQQ==\nnil\tnop\n1\n2\nafter the error\n");
  EXPECT_NE(run.err.find("boom"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("<eof>"), std::string::npos) << run.err;
}

TEST(UvoHostHelp, PromptEndsWithTheErrorOfAHostProcess) {
  const auto run = Host({}, "uvo.spawn(function() error(\"in a process\") end)\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("in a process"), std::string::npos) << run.err;
}

// uvo.help shows what the reference says: the table's signature and the
// summary of the command's section, by name or by number (one uvo-host run).
TEST(UvoHostHelp, HelpShowsSignatureAndSummary) {
  const std::vector<int> numbers = {2, 6, 45, 75, 105};
  std::string script;
  for (const int number : numbers) {
    script += "uvo.help(" + std::to_string(number) + ") print(\"@\") uvo.help(\"" + uvo::FindCommand(number)->name +
              "\") print(\"#\") ";
  }
  const auto run = Host({"-e", script});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream blocks(run.out);
  for (const int number : numbers) {
    const uvo::CommandSpec* command = uvo::FindCommand(number);
    std::vector<std::string> byNumber, byName;
    std::string line;
    while (std::getline(blocks, line) && line != "@") byNumber.push_back(line);
    while (std::getline(blocks, line) && line != "#") byName.push_back(line);
    EXPECT_EQ(byNumber, byName) << command->name;
    // Signature, summary, and a note when the plug-in does not offer it yet.
    ASSERT_EQ(byNumber.size(), command->Built() ? 2u : 3u) << command->name;
    EXPECT_EQ(byNumber[0], uvo::reference::Signature(number));
    EXPECT_EQ(byNumber[1].rfind("Command " + std::to_string(number) + ". ", 0), 0u) << byNumber[1];
    EXPECT_GT(byNumber[1].size(), 30u) << byNumber[1];
  }
}

TEST(UvoHostHelp, HelpListsEveryCommandAndRefusesUnknownOnes) {
  const auto list = Host({"-e", "uvo.help()"});
  EXPECT_EQ(list.status, 0);
  std::istringstream lines(list.out);
  std::string line;
  std::size_t count = 0;
  while (std::getline(lines, line)) {
    const auto& command = uvo::CommandTable()[count];
    EXPECT_EQ(line.rfind(std::to_string(command.number) + "\t" + command.name + "\t", 0), 0u) << line;
    ++count;
  }
  EXPECT_EQ(count, uvo::CommandTable().size());

  // Unknown names and numbers are errors the script can catch.
  const auto unknown = Host({"-e",
                             "for _, what in ipairs{\"UVO_Nothing\", 1, 46} do "
                             "print(select(2, pcall(uvo.help, what))) end"});
  EXPECT_EQ(unknown.status, 0) << unknown.err;
  EXPECT_EQ(unknown.out, "uvo.help: no command UVO_Nothing\nuvo.help: no command 1\nuvo.help: no command 46\n");
}

}  // namespace
