#include "net/resolver.h"


#include <array>
#include <string>
#include <vector>

#include "host/commands.h"
#include "host/marshal.h"
#include "net/address.h"
#include "net/stream_table.h"
#include "platform/endpoint.h"
#include "platform/socket.h"

namespace uvo::net {

inline constexpr std::size_t kMachineNameBuffer = 256;
inline constexpr std::size_t kReverseNameBuffer = 1025;

std::uint32_t ResolveHost(std::string_view name) {
  // A 0 byte is part of the name, and no host has such a name: the lookup
  // would otherwise see a different, shorter name.
  if (name.find('\0') != std::string_view::npos) return 0;
  if (!name.empty()) return platform::LookupIPv4(std::string(name).c_str());
  std::uint32_t& cache = LocalAddressCache();
  if (cache != 0) return cache;
  std::array<char, kMachineNameBuffer> machine{};
  platform::MachineName(machine.data(), machine.size());
  cache = platform::LookupIPv4(machine.data());
  return cache;
}

}  // namespace uvo::net

namespace uvo::commands {

void UVO_LocalHostInfo(CommandCall& call) {
  call.SetLongint(1, static_cast<std::int32_t>(platform::NetworkToHost32(net::ResolveHost({}))));
  call.SetLongint(2, 5);
  call.SetLongint(3, -1);
  call.SetLongint(4, 134381568);
  call.ReturnLongint(0);
}

namespace {

// The reverse look-up options of UVO_AddressToName and UVO_AddressTextToName:
// 2 = numeric only, else 1 = a name is required.
int ReverseFlags(std::int32_t options) {
  if ((options & 2) != 0) return platform::kNameNumericOnly;
  if ((options & 1) != 0) return platform::kNameRequired;
  return 0;
}

}  // namespace

void UVO_AddressToName(CommandCall& call) {
  HostText* result = call.ResultText();
  SetText(result, std::u16string_view{});
  std::array<char, net::kReverseNameBuffer> name{};
  if (!platform::LookupName(platform::HostToNetwork32(static_cast<std::uint32_t>(call.Longint(1))), ReverseFlags(call.Longint(2)),
                            name.data(), name.size())) {
    return;
  }
  SetText(result, BytesToText(name.data(), -1, abi::kCharsetUTF8));
}

void UVO_NameToAddress(CommandCall& call) {
  call.ReturnLongint(0);
  const std::u16string_view text = TextView(call.Text(1));
  const std::string name = TextToBytes(text, abi::kCharsetSystem);
  // A name that converts to nothing is no name, not "this machine".
  if (!text.empty() && name.empty()) return;
  call.ReturnLongint(static_cast<std::int32_t>(platform::NetworkToHost32(net::ResolveHost(name))));
}

// Every address of a name, both families unless `family` (4 or 6) narrows
// it, as texts in the resolver's order. The empty name is this machine. A
// failed call (-1) leaves the array as it was.
void UVO_NameToAddresses(CommandCall& call) {
  call.ReturnLongint(-1);
  ValueRecord* addresses = call.Array(2);
  const std::int32_t familyCode = call.Longint(3);
  if (addresses == nullptr || addresses->kind != abi::kKindTextArray ||
      (familyCode != 0 && familyCode != 4 && familyCode != 6)) {
    return;
  }
  const auto family = static_cast<platform::Family>(familyCode);
  const std::u16string_view text = TextView(call.Text(1));
  std::string name = TextToBytes(text, abi::kCharsetSystem);
  std::vector<platform::Endpoint> found;
  if (text.empty()) {
    std::array<char, net::kMachineNameBuffer> machine{};
    platform::MachineName(machine.data(), machine.size());
    name = machine.data();
  }
  net::ResolveAll(name, family, found);
  // A host that will not resize the array fails the call, the array as it was.
  if (!HostResizeArray(addresses, static_cast<std::int32_t>(found.size()))) return;
  const ArrayElements elements(addresses, abi::kKindTextArray);
  for (std::size_t i = 1; i <= found.size() && i <= elements.Count(); ++i) {
    elements.SetText(i, BytesToText(platform::FormatAddress(found[i - 1]), abi::kCharsetUTF8));
  }
  call.ReturnLongint(static_cast<std::int32_t>(found.size()));
}

// UVO_AddressToName for an address of either family given as text.
void UVO_AddressTextToName(CommandCall& call) {
  HostText* result = call.ResultText();
  SetText(result, std::u16string_view{});
  const std::string text = TextToBytes(TextView(call.Text(1)), abi::kCharsetUTF8);
  platform::Endpoint address;
  if (!net::ParseTextAddress(text, 0, address)) return;
  std::array<char, net::kReverseNameBuffer> name{};
  if (!platform::LookupEndpointName(address, ReverseFlags(call.Longint(2)), name.data(), name.size())) return;
  SetText(result, BytesToText(name.data(), -1, abi::kCharsetUTF8));
}

}  // namespace uvo::commands
