// The entry point: events, interface version, dispatch, the exported symbol.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "entry/command_table.h"
#include "host/commands.h"
#include "support/host_fixture.h"
#include "support/peer.h"

namespace uvo::test {
namespace {

TEST(Library, ExportsOnlyFourDPackex) {
#ifdef _WIN32
  // The DLL's export table, a line "[n] name" per name.
  std::istringstream lines(CommandOutput(std::string("x86_64-w64-mingw32-objdump -p ") + UVO_PLUGIN_PATH +
                                         " | sed -n '/Ordinal.Name Pointer. Table/,/^$/s/^[[:space:]]*\\[ *[0-9]*\\]/x x/p'"));
#else
  std::istringstream lines(CommandOutput(std::string("nm -D --defined-only ") + UVO_PLUGIN_PATH));
#endif
  std::set<std::string> symbols;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, kind, name;
    if (fields >> address >> kind >> name) symbols.insert(name);
  }
  EXPECT_EQ(symbols, std::set<std::string>{"FourDPackex"});
}

// Nothing of UVO's own links weakly: a weak handler, life-cycle hook or TLS
// operation that nobody defines is null at run time and its command or
// event silently does nothing. nm lists weak symbols as w/v (undefined) and
// W/V (defined).
TEST(Library, NoSymbolOfUvoIsWeak) {
  std::istringstream lines(CommandOutput(std::string("nm -C ") + UVO_PLUGIN_PATH));
  std::vector<std::string> weak;
  std::size_t uvoSymbols = 0;
  for (std::string line; std::getline(lines, line);) {
    // 16 columns of address (blank when undefined), the type, the name.
    if (line.size() < 20) continue;
    const char type = line[17];
    const std::string name = line.substr(19);
    if (name.rfind("uvo::", 0) != 0) continue;
    ++uvoSymbols;
    if (type == 'w' || type == 'W' || type == 'v' || type == 'V') weak.push_back(line);
  }
  EXPECT_GT(uvoSymbols, 100u) << "nm lists the library's own symbols";
  EXPECT_EQ(weak, std::vector<std::string>{});
}

class EntryTest : public HostTest {};

// Every command the table marks Built dispatches to its own handler, the
// function commands.h declares under its name (FourDPackex looks commands
// up with FindCommand); a Planned one has none.
TEST_F(EntryTest, EveryBuiltCommandDispatchesToItsOwnHandler) {
  struct Expected {
    std::int32_t number;
    const char* name;
    CommandHandler handler;
  };
#define UVO_EXPECT_Built(name) &commands::name
#define UVO_EXPECT_Planned(name) nullptr
#define UVO_EXPECT(number, name, status, result, ...) Expected{number, #name, UVO_EXPECT_##status(name)},
#define UVO_IGNORE(type, direction, label)
  const Expected expected[] = {UVO_COMMAND_LIST(UVO_EXPECT, UVO_IGNORE)};
#undef UVO_EXPECT_Built
#undef UVO_EXPECT_Planned
#undef UVO_EXPECT
#undef UVO_IGNORE
  std::size_t built = 0;
  for (const Expected& e : expected) {
    const CommandSpec* found = FindCommand(e.number);
    ASSERT_NE(found, nullptr) << e.name;
    EXPECT_EQ(found->handler, e.handler) << e.name;
    EXPECT_EQ(found->name, std::string_view(e.name));
    if (e.handler != nullptr) ++built;
  }
  EXPECT_EQ(built, static_cast<std::size_t>(std::count_if(CommandTable().begin(), CommandTable().end(),
                                                          [](const CommandSpec& c) { return c.Built(); })));
  // And through FourDPackex: every built command with a longint result and
  // numeric arguments answers zeroed arguments (its result slot is written).
  std::size_t called = 0;
  for (const CommandSpec& command : CommandTable()) {
    if (!command.Built() || command.result != ResultType::Longint) continue;
    bool numeric = true;
    for (int i = 0; i < command.ParameterCount(); ++i) {
      const ParamType t = command.parameters[i].type;
      numeric = numeric && (t == ParamType::Longint || t == ParamType::Integer || t == ParamType::Boolean ||
                            t == ParamType::Time);
    }
    if (!numeric) continue;
    alignas(8) std::uint8_t storage[kMaxParameters][16] = {};
    void* parameters[kMaxParameters];
    for (int i = 0; i < kMaxParameters; ++i) parameters[i] = storage[i];
    std::int64_t slot = 0x1122334455667788;
    host().Entry(command.number, parameters, &slot);
    EXPECT_NE(slot, 0x1122334455667788) << command.name;
    ++called;
  }
  EXPECT_GT(called, 10u);
}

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
