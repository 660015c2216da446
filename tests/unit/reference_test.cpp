// The command reference, docs/commands.md: made from the command table and
// docs/command_prose.md without drift, covering every command, and every
// example in it running under uvo-host and printing what it says it prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "host/command_table.h"
#include "support/peer.h"
#include "tools/reference.h"

namespace {

// Binary mode keeps line ends as they are, so two files can be compared byte for byte. A file that
// cannot be opened gives the empty string, not an error.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::filesystem::path kSource = UVO_SOURCE_DIR;

// An empty list gives the empty string. The tests below search this joined text for the problem
// they expect, so other problems in it do no harm.
std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

TEST(Reference, ProseAgreesWithTheCommandTable) {
  const auto generated = uvo::reference::Generate(ReadFile(kSource / "docs/command_prose.md"));
  EXPECT_TRUE(generated.problems.empty()) << Joined(generated.problems);
}

TEST(Reference, CommittedFileIsTheGeneratedOne) {
  const auto generated = uvo::reference::Generate(ReadFile(kSource / "docs/command_prose.md"));
  const std::string committed = ReadFile(kSource / "docs/commands.md");
  if (generated.text == committed) return;
  // Point at the first line that differs.
  std::istringstream a(generated.text), b(committed);
  std::string la, lb;
  // Counts from 1 and goes up once per equal pair of lines: with two equal lines and a difference
  // in the third, it stops at 3.
  int line = 1;
  while (std::getline(a, la) && std::getline(b, lb) && la == lb) ++line;
  ADD_FAILURE() << "docs/commands.md is out of date at line " << line << "; build the update-reference target.\n"
                << "generated: " << la << "\ncommitted: " << lb;
}

// The checks that keep prose and table together must catch each kind of
// disagreement.
TEST(Reference, GeneratorReportsEveryDisagreement) {
  const std::string base = ReadFile(kSource / "docs/command_prose.md");
  // Applies one edit to a fresh copy of the prose, so the checks don't build on each other. Only
  // the first occurrence of `from` is replaced. Text that is no longer in the prose fails the test
  // here, so rewording docs/command_prose.md can mean changing these strings too.
  auto problemsWith = [&](const std::string& from, const std::string& to) {
    std::string prose = base;
    const std::size_t at = prose.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) prose.replace(at, from.size(), to);
    return Joined(uvo::reference::Generate(prose).problems);
  };
  // One renamed heading must give two problems: the new name is unknown to the table, and the old
  // one has lost its prose.
  EXPECT_NE(problemsWith("### UVO_StreamClose\n", "### UVO_StreamShut\n").find("UVO_StreamShut: the prose names a command"),
            std::string::npos);
  EXPECT_NE(problemsWith("### UVO_StreamClose\n", "### UVO_StreamShut\n").find("UVO_StreamClose: no prose"),
            std::string::npos);
  EXPECT_NE(problemsWith("@param remotePort ", "@param port ").find("@param port names no parameter"), std::string::npos);
  EXPECT_NE(problemsWith("@param remotePort ", "@param port ").find("parameter remotePort has no @param"),
            std::string::npos);
  EXPECT_NE(problemsWith("@result The decoded text, or the empty text on an invalid character.", "")
                .find("UVO_DecodeUU: the command has a result and no @result"),
            std::string::npos);
  // The search text runs on into the example, which ties the edit to one section even if others
  // have the same @param line.
  EXPECT_NE(problemsWith("@param key The queue's key.\n\n```console\n$ uvo-host -e '\nUVO_TextQueuePush(9",
                         "@param key The queue's key.\n@result nothing\n\n```console\n$ uvo-host -e '\nUVO_TextQueuePush(9")
                .find("UVO_TextQueueDelete: @result given"),
            std::string::npos);
  EXPECT_NE(problemsWith("### UVO_StreamListen\n", "### UVO_StreamAt\n").find("UVO_StreamAt: two sections"),
            std::string::npos);
  // Two sections of a group swapped: out of number order.
  std::string swapped = base;
  // Only the headings change places, through a placeholder name; renaming directly would leave two
  // equal headings for the next find to choose between. The counts 22 and 21 are the heading
  // lengths with their newline.
  swapped.replace(swapped.find("### UVO_StreamConnect\n"), 22, "### UVO_StreamXXXXXXX\n");
  swapped.replace(swapped.find("### UVO_StreamListen\n"), 21, "### UVO_StreamConnect\n");
  swapped.replace(swapped.find("### UVO_StreamXXXXXXX\n"), 22, "### UVO_StreamListen\n");
  EXPECT_NE(Joined(uvo::reference::Generate(swapped).problems).find("UVO_StreamConnect: out of number order"),
            std::string::npos);
  // The unedited prose gives no problems, so those found above come from the edits.
  EXPECT_TRUE(uvo::reference::Generate(base).problems.empty());
}

TEST(Reference, SignatureShowsTypesAndDirections) {
  EXPECT_EQ(uvo::reference::Signature(10),
            "UVO_StreamAddresses (stream : Longint; out peerAddress : Longint; out peerPort : Integer; "
            "out localPort : Integer; out reserved : Longint; out localAddress : Longint) : Longint");
  // A command without a result has no type after the closing parenthesis.
  EXPECT_EQ(uvo::reference::Signature(37), "UVO_TextQueuePush (key : Longint; text : Text)");
  EXPECT_EQ(uvo::reference::Signature(45), "UVO_DatagramMaxSize () : Longint");
  EXPECT_NE(uvo::reference::Signature(105).find("out ids : Array Longint or Array Integer; out hostNames : Array Text"),
            std::string::npos);
  EXPECT_EQ(uvo::reference::Signature(1), "");
}

// One example of the reference: the code given to uvo-host -e and the lines
// it prints.
struct Example {
  // The text between the single quotes, without them; it can span several lines.
  std::string code;
  // Every line ends with a newline, the last one too.
  std::string output;
};

// The examples of one command's section of docs/commands.md.
std::vector<Example> ExamplesOf(const std::string& reference, const std::string& name) {
  std::vector<Example> examples;
  std::istringstream in(reference);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    // Any heading of level two or three ends the section. The whole line must equal the name, so a
    // longer command name with the same beginning does not match.
    if (line.rfind("### ", 0) == 0 || line.rfind("## ", 0) == 0) {
      inSection = line == "### " + name;
      continue;
    }
    if (!inSection || line != "```console") continue;
    Example example;
    std::string command;
    std::getline(in, command);
    const std::string start = "$ uvo-host -e '";
    if (command.rfind(start, 0) != 0) {
      ADD_FAILURE() << name << ": an example starts with " << command;
      continue;
    }
    // Often nothing is left here because the code starts on the next line; the loop below then
    // adds it with a newline in front. A code line that ends in a single quote ends the example.
    command = command.substr(start.size());
    // The code runs to the line that ends with the closing quote.
    while (command.empty() || command.back() != '\'') {
      std::string more;
      if (!std::getline(in, more)) break;
      command += "\n" + more;
    }
    example.code = command.substr(0, command.size() - 1);
    while (std::getline(in, line) && line != "```") example.output += line + "\n";
    examples.push_back(example);
  }
  return examples;
}

class CommandExamples : public testing::TestWithParam<int> {};

TEST_P(CommandExamples, RunAsTheReferenceSays) {
  const uvo::CommandSpec* command = uvo::FindCommand(GetParam());
  ASSERT_NE(command, nullptr);
  const std::string reference = ReadFile(kSource / "docs/commands.md");
  const auto examples = ExamplesOf(reference, command->name);
  ASSERT_FALSE(examples.empty()) << command->name << " has no example";

  // mkdtemp writes the final name over the X's, so this must be a writable array. The loop below
  // uses EXPECT, not ASSERT, so a failed example still lets control reach the removal of the
  // directory.
  char scratch[] = "/tmp/uvo_reference_XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  std::size_t skipped = 0;
  for (const auto& example : examples) {
    SCOPED_TRACE(example.code);
    // An example that uses a command not built yet waits for it.
    std::string planned;
    // Every word of this form in the code, even inside a string, must be a command of the table.
    const std::regex word("UVO_[A-Za-z0-9]+");
    for (std::sregex_iterator it(example.code.begin(), example.code.end(), word), end; it != end; ++it) {
      const std::string used = it->str();
      bool found = false;
      for (const auto& c : uvo::CommandTable()) {
        if (used != c.name) continue;
        found = true;
        if (!c.Built()) planned = used;
      }
      EXPECT_TRUE(found) << "the example calls " << used << ", which is not in the command table";
    }
    if (!planned.empty()) {
      std::cout << "an example of " << command->name << " waits: " << planned << " is not built yet\n";
      ++skipped;
      continue;
    }
    // timeout ends a hanging example after 60 seconds with a nonzero status, which fails the check
    // below.
    const auto run = uvo::test::RunProgram({"timeout", "60", UVO_HOST_PATH, "-e", example.code}, "", scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, example.output) << run.err;
  }
  std::filesystem::remove_all(scratch);
  // Skipped only if no example ran: with two of three waiting, the third still decides the result.
  if (skipped == examples.size()) GTEST_SKIP() << "every example uses a command that is not built yet";
}

// googletest needs unique names of letters, digits and underscores here. The pointer needs no null
// check, since the numbers come from the table itself.
std::string CommandName(const testing::TestParamInfo<int>& info) { return uvo::FindCommand(info.param)->name; }

// Takes in commands not built yet, so they too must have an example in the reference.
std::vector<int> AllCommands() {
  std::vector<int> numbers;
  for (const auto& c : uvo::CommandTable()) numbers.push_back(c.number);
  return numbers;
}

INSTANTIATE_TEST_SUITE_P(Reference, CommandExamples, testing::ValuesIn(AllCommands()), CommandName);

}  // namespace
