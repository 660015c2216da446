// The entry point: events, interface version, dispatch, the exported symbol.
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "host/command_table.h"
#include "support/host_fixture.h"
#include "support/peer.h"

namespace uvo::test {
namespace {

TEST(Library, ExportsOnlyFourDPackex) {
  std::istringstream lines(CommandOutput(std::string("nm -D --defined-only ") + UVO_PLUGIN_PATH));
  std::set<std::string> symbols;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, kind, name;
    if (fields >> address >> kind >> name) symbols.insert(name);
  }
  EXPECT_EQ(symbols, std::set<std::string>{"FourDPackex"});
}

class EntryTest : public HostTest {};

TEST_F(EntryTest, InterfaceVersionFollowsLow16BitsOfHostVersion) {
  struct Case {
    std::int32_t hostVersion;
    std::int32_t expected;
  } cases[] = {
      {0x1600, 0x1400}, {0x1601, 0x1610}, {0x1700, 0x1610}, {0x7FFF1600, 0x1400},
      {0x00011600, 0x1400}, {static_cast<std::int32_t>(0xFFFF1601), 0x1610}, {0, 0x1400}, {0xFFFF, 0x1610},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host().SendInitEvent(abi::kEarlyInitEvent, c.hostVersion), c.expected) << std::hex << c.hostVersion;
    EXPECT_EQ(host().SendInitEvent(abi::kInitEvent, c.hostVersion), c.expected) << std::hex << c.hostVersion;
  }
}

// Planned commands are table entries without a handler: they answer like
// numbers that name no command.
TEST_F(EntryTest, SelectorsThatNameNoCommandLeaveTheResultSlotAlone) {
  const std::set<std::int32_t> commands = [] {
    std::set<std::int32_t> s;
    for (const auto& c : CommandTable()) {
      if (c.Built()) s.insert(c.number);
    }
    return s;
  }();
  void* parameters[8] = {};
  for (std::int32_t selector = -300; selector <= 300; ++selector) {
    if (commands.count(selector) || selector == -1 || selector == -2 || selector == -200) continue;
    std::int64_t slot = 0x1122334455667788;
    host().Entry(selector, parameters, &slot);
    EXPECT_EQ(slot, 0x1122334455667788) << selector;
  }
}

TEST_F(EntryTest, TheDescriptionFileListsExactlyTheBuiltCommands) {
  const auto& described = host().Commands();
  std::size_t built = 0;
  for (const auto& command : CommandTable()) {
    const auto* found = described.Find(command.number);
    if (!command.Built()) {
      EXPECT_EQ(found, nullptr) << "planned command advertised: " << command.name;
      continue;
    }
    ++built;
    ASSERT_NE(found, nullptr) << command.number;
    EXPECT_EQ(found->name, command.name);
    EXPECT_EQ(static_cast<int>(found->parameters.size()), command.ParameterCount()) << command.name;
  }
  EXPECT_EQ(described.commands.size(), built);
}

TEST_F(EntryTest, TextResultFillsTheRecordTheHostPreparedAndKeepsTheSlot) {
  abi::HostText input = host().NewText(u"A");
  std::int32_t options = 1;
  void* parameters[2] = {&input, &options};
  abi::HostText result = host().NewText(u"");
  abi::HostText* address = &result;
  std::int64_t slot;
  std::memcpy(&slot, &address, sizeof address);
  const std::int64_t before = slot;
  host().Entry(53, parameters, &slot);
  EXPECT_EQ(slot, before);
  EXPECT_EQ(std::u16string(result.units, static_cast<std::size_t>(result.length)), u"QQ==");
  host().DisposeText(&result);
  host().DisposeText(&input);
}

}  // namespace
}  // namespace uvo::test
