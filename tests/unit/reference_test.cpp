// The command reference, docs/commands.md: made from the command table and
// docs/command_prose.md without drift, covering every command, and every
// example in it running under uvo-host and printing what it says it prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "entry/command_table.h"
#include "support/peer.h"
#include "support/test_system.h"
#include "tools/reference.h"

namespace {

// Checks the generated reference against the committed file, feeds small altered proses to the
// generator to see each problem reported, then runs the documented examples. The reference text
// goes from ReadFile through ExamplesOf, which cuts out one command's console blocks as code and
// expected output. AllCommands turns the command table into test parameters, so the example test
// runs once for each command. The generator tests work on strings alone, while the example test
// needs the built uvo-host program and a scratch folder.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::filesystem::path kSource = UVO_SOURCE_DIR;

// An empty list gives an empty string, so ProblemsWith returns "" for a prose with no problems.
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
  // The comparison is byte for byte, so a change in spacing or line ends alone also counts as out
  // of date.
  if (generated.text == committed) return;
  // Point at the first line that differs.
  std::istringstream a(generated.text), b(committed);
  std::string la, lb;
  int line = 1;
  while (std::getline(a, la) && std::getline(b, lb) && la == lb) ++line;
  ADD_FAILURE() << "docs/commands.md is out of date at line " << line << "; build the update-reference target.\n"
                << "generated: " << la << "\ncommitted: " << lb;
}

// The checks that keep prose and table together must catch each kind of
// disagreement. A small prose of two sections, changed one way at a time.
std::string ProblemsWith(const std::string& prose) { return Joined(uvo::reference::Generate(prose).problems); }

// A substring search is needed because the small prose leaves out most commands, so its problem
// list is never empty. A test names just the part of the message it cares about.
bool Reports(const std::string& prose, const std::string& problem) {
  return ProblemsWith(prose).find(problem) != std::string::npos;
}

// UVO_TextQueueDelete must stay last and without @result: tests below append text to the end and
// count on it landing in that section.
const std::string kSmallProse =
    "## Streams\n\n"
    "### UVO_StreamClose\n\nCloses.\n\n@param stream The handle.\n@result Zero.\n\n"
    "### UVO_StreamRelease\n\nReleases.\n\n@param stream The handle.\n@param mode How.\n@result Zero.\n\n"
    "## Queues\n\n"
    "### UVO_TextQueueDelete\n\nDeletes.\n\n@param key The key.\n";

// Only the first match is replaced. If from is not found, the text comes back unchanged, so an
// edit that no longer fits kSmallProse shows up as a problem that was not reported.
std::string Changed(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(Reference, GeneratorReportsEveryDisagreement) {
  // The small prose itself is sound: only the commands it leaves out are missing.
  const std::string sound = ProblemsWith(kSmallProse);
  EXPECT_EQ(sound.find("UVO_StreamClose"), std::string::npos) << sound;
  EXPECT_EQ(sound.find("UVO_TextQueueDelete"), std::string::npos) << sound;
  EXPECT_TRUE(Reports(kSmallProse, "UVO_StreamConnect: no prose for this command"));

  EXPECT_TRUE(Reports(Changed(kSmallProse, "### UVO_StreamClose", "### UVO_StreamShut"),
                      "UVO_StreamShut: the prose names a command that is not in the command table"));
  // One renamed parameter causes two separate problems: how is unknown to the table, and mode is
  // left undescribed. This check and the next make the same edit and look for one each.
  EXPECT_TRUE(Reports(Changed(kSmallProse, "@param mode How.", "@param how How."),
                      "UVO_StreamRelease: @param how names no parameter"));
  EXPECT_TRUE(Reports(Changed(kSmallProse, "@param mode How.", "@param how How."),
                      "UVO_StreamRelease: parameter mode has no @param"));
  EXPECT_TRUE(Reports(Changed(kSmallProse, "@param mode How.", "@param mode"), "@param mode says nothing"));
  EXPECT_TRUE(Reports(Changed(kSmallProse, "@param mode How.", "@param mode How.\n@param mode Again."),
                      "@param mode given twice"));
  // Both close sections end in the same @result line. Taking the next heading into the match ties
  // the edit to UVO_StreamClose.
  EXPECT_TRUE(Reports(Changed(kSmallProse, "@result Zero.\n\n### UVO_StreamRelease", "\n### UVO_StreamRelease"),
                      "UVO_StreamClose: the command has a result and no @result"));
  EXPECT_TRUE(Reports(kSmallProse + "@result Nothing.\n", "UVO_TextQueueDelete: @result given"));
  // Without its summary the section goes from the heading straight to @param.
  EXPECT_TRUE(Reports(Changed(kSmallProse, "Closes.\n\n", ""), "UVO_StreamClose: no summary line"));
  EXPECT_TRUE(Reports(kSmallProse + "@see UVO_StreamClose\n", "unknown directive @see"));
  EXPECT_TRUE(Reports(kSmallProse + "\n### UVO_StreamClose\n\nAgain.\n", "UVO_StreamClose: two sections"));
  // Within a group, commands go in number order.
  const std::string swapped =
      Changed(Changed(Changed(kSmallProse, "UVO_StreamClose", "UVO_X"), "UVO_StreamRelease", "UVO_StreamClose"), "UVO_X",
              "UVO_StreamRelease");
  // The swap goes through UVO_X because a direct rename would leave two headings alike. Release
  // now comes first and Close second, so Close is the one reported. Only the names move, not their
  // @param lines, so other problems appear as well.
  EXPECT_TRUE(Reports(swapped, "UVO_StreamClose: out of number order"));
  // The unswapped prose is the control: without it, a generator that reported the order every time
  // would pass.
  EXPECT_FALSE(Reports(kSmallProse, "out of number order"));
}

TEST(Reference, GeneratedSectionHasSignatureNumberAndTable) {
  const std::string text = uvo::reference::Generate(kSmallProse).text;
  // The prose holds no types, directions or command number, so finding them here shows that the
  // generator took them from the command table.
  const std::string expected =
      "### UVO_StreamRelease\n\n```\nUVO_StreamRelease (stream : Longint; mode : Longint) : Longint\n```\n\n"
      "*Command 5.*\n\nReleases.\n\n"
      "| Parameter | Type | | Description |\n|---|---|---|---|\n"
      "| stream | Longint | → | The handle. |\n| mode | Longint | → | How. |\n"
      "| Function result | Longint | ← | Zero. |\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // A "|" of the prose stays inside its cell.
  EXPECT_NE(uvo::reference::Generate(Changed(kSmallProse, "How.", "0 | 2")).text.find("| 0 \\| 2 |"),
            std::string::npos);
}

TEST(Reference, SignatureShowsTypesAndDirections) {
  // These cases cover outputs marked with out, a command without a result, one without parameters,
  // a parameter that takes either of two array types, and a number that yields no signature and so
  // an empty string.
  EXPECT_EQ(uvo::reference::Signature(10),
            "UVO_StreamAddresses (stream : Longint; out peerAddress : Longint; out peerPort : Integer; "
            "out localPort : Integer; out reserved : Longint; out localAddress : Longint) : Longint");
  EXPECT_EQ(uvo::reference::Signature(37), "UVO_TextQueuePush (key : Longint; text : Text)");
  EXPECT_EQ(uvo::reference::Signature(45), "UVO_DatagramMaxSize () : Longint");
  EXPECT_NE(uvo::reference::Signature(105).find("out ids : Array Longint or Array Integer; out hostNames : Array Text"),
            std::string::npos);
  EXPECT_EQ(uvo::reference::Signature(1), "");
}

// One example of the reference: the code given to uvo-host -e and the lines
// it prints.
struct Example {
  std::string code;
  // Each line keeps a final newline, so this can be compared directly with the program's whole
  // standard output.
  std::string output;
};

// The examples of one command's section of docs/commands.md.
std::vector<Example> ExamplesOf(const std::string& reference, const std::string& name) {
  std::vector<Example> examples;
  std::istringstream in(reference);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    // Any heading of either level ends the section before it. A "## " line can't equal "### " plus
    // a name, so it turns inSection off. The full comparison keeps a name from matching a longer
    // one that starts with it.
    if (line.rfind("### ", 0) == 0 || line.rfind("## ", 0) == 0) {
      inSection = line == "### " + name;
      continue;
    }
    if (!inSection || line != "```console") continue;
    Example example;
    std::string command;
    std::getline(in, command);
    const std::string start = "$ uvo-host -e '";
    // A console block that starts otherwise fails the test instead of being passed over, so a
    // mistyped example can't go unrun.
    if (command.rfind(start, 0) != 0) {
      ADD_FAILURE() << name << ": an example starts with " << command;
      continue;
    }
    command = command.substr(start.size());
    // The code runs to the line that ends with the closing quote.
    while (command.empty() || command.back() != '\'') {
      std::string more;
      // "$ uvo-host -e 'A" followed by "B'" is joined to "A\nB'", and cutting the quote gives
      // "A\nB". A line of code that itself ends in a single quote would end the code early.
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
  // This must stop the test: with no examples, skipped and examples.size() would both be 0 and the
  // test would count as skipped.
  ASSERT_FALSE(examples.empty()) << command->name << " has no example";

  const std::string scratch = uvo::test::MakeTempFolder("/tmp/uvo_reference_");
  // The folder is removed with all it holds at the end, so the test goes no further if the name is
  // /tmp itself.
  ASSERT_NE(scratch, "/tmp");
  std::size_t skipped = 0;
  for (const auto& example : examples) {
    SCOPED_TRACE(example.code);
    // An example that uses a command not built yet waits for it.
    std::string planned;
    const std::regex word("UVO_[A-Za-z0-9]+");
    for (std::sregex_iterator it(example.code.begin(), example.code.end(), word), end; it != end; ++it) {
      const std::string used = it->str();
      bool found = false;
      for (const auto& c : uvo::CommandTable()) {
        if (used != c.name) continue;
        found = true;
        // One command that is not built is enough to hold back the whole example. If there are
        // several, the last one found is named.
        if (!c.Built()) planned = used;
      }
      EXPECT_TRUE(found) << "the example calls " << used << ", which is not in the command table";
    }
    if (!planned.empty()) {
      std::cout << "an example of " << command->name << " waits: " << planned << " is not built yet\n";
      ++skipped;
      continue;
    }
    // The timeout program ends an example that hangs after 60 seconds, so one bad example does not
    // block the suite.
    const auto run = uvo::test::RunProgram({"timeout", "60", UVO_HOST_PATH, "-e", example.code}, "", scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, example.output) << run.err;
  }
  // Removal comes before GTEST_SKIP, which returns from the test. The checks in the loop are
  // EXPECTs, so a failed example still reaches this line.
  std::filesystem::remove_all(scratch);
  if (skipped == examples.size()) GTEST_SKIP() << "every example uses a command that is not built yet";
}

// The pointer is used without a check, so the parameter must be a number from the command table,
// as AllCommands supplies.
std::string CommandName(const testing::TestParamInfo<int>& info) { return uvo::FindCommand(info.param)->name; }

std::vector<int> AllCommands() {
  std::vector<int> numbers;
  for (const auto& c : uvo::CommandTable()) numbers.push_back(c.number);
  return numbers;
}

// A command added to the table gets a test here by itself, and that test fails until the reference
// has an example for it.
INSTANTIATE_TEST_SUITE_P(Reference, CommandExamples, testing::ValuesIn(AllCommands()), CommandName);

}  // namespace
