#include "net/resolver.h"


#include <array>
#include <string>
#include <vector>

#include "host/commands.h"
#include "host/marshal.h"
#include "net/address.h"
#include "net/dns.h"
#include "net/stream_table.h"
#include "net/stream_wait.h"
#include "platform/endpoint.h"
#include "platform/socket.h"

namespace uvo::net {

inline constexpr std::size_t kMachineNameBuffer = 256;
inline constexpr std::size_t kReverseNameBuffer = 1025;

std::string MachineNameText() {
  std::array<char, kMachineNameBuffer> machine{};
  platform::MachineName(machine.data(), machine.size());
  return machine.data();
}

std::uint32_t ResolveHost(std::string_view name) {
  // A 0 byte is part of the name, and no host has such a name: the lookup
  // would otherwise see a different, shorter name.
  if (name.find('\0') != std::string_view::npos) return 0;
  const bool own = name.empty();
  std::uint32_t& cache = LocalAddressCache();
  if (own && cache != 0) return cache;
  const std::string text = own ? MachineNameText() : std::string(name);
  std::uint32_t address = 0;
  Endpoint literal;
  if (platform::ParseNumericAddress(text, literal)) {
    address = platform::IPv4Of(literal);
    if (literal.family != Family::IPv4) address = 0;
  } else if (!text.empty()) {
    dns::Lookup lookup;
    lookup.StartAddresses(text, Family::IPv4);
    WaitForLookup(lookup);
    if (lookup.Status() == dns::kOk && !lookup.Addresses().empty()) address = platform::IPv4Of(lookup.Addresses().front());
  }
  // (The cache is looked up again: another process may have filled it meanwhile.)
  if (own) LocalAddressCache() = address;
  return address;
}

}  // namespace uvo::net

namespace uvo::commands {

namespace dns = net::dns;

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

// The name of an address, looked up through the wait helper: empty when
// the look-up failed.
std::string ReverseName(const platform::Endpoint& address, std::int32_t options) {
  // Digits need no resolver (and c-ares 1.18 writes a zone "%0" after an
  // IPv6 address that has none).
  if (ReverseFlags(options) == platform::kNameNumericOnly) return platform::FormatAddress(address);
  dns::Lookup lookup;
  lookup.StartReverse(address, ReverseFlags(options));
  net::WaitForLookup(lookup);
  if (lookup.Status() != dns::kOk) return {};
  std::string name = lookup.Name();
  // The digits given back for an address without a name carry the same "%0".
  if (address.scope == 0 && name.ends_with("%0")) name.resize(name.size() - 2);
  return name;
}

}  // namespace

void UVO_AddressToName(CommandCall& call) {
  HostText* result = call.ResultText();
  SetText(result, std::u16string_view{});
  const std::string name =
      ReverseName(platform::IPv4Endpoint(platform::HostToNetwork32(static_cast<std::uint32_t>(call.Longint(1))), 0), call.Longint(2));
  // Bounded as the system's reverse look-up was (a name buffer of 1025 bytes).
  if (name.empty() || name.size() >= net::kReverseNameBuffer) return;
  SetText(result, BytesToText(name, abi::kCharsetUTF8));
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
  if (text.empty()) name = net::MachineNameText();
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
  const std::string name = ReverseName(address, call.Longint(2));
  if (name.empty() || name.size() >= net::kReverseNameBuffer) return;
  SetText(result, BytesToText(name, abi::kCharsetUTF8));
}

}  // namespace uvo::commands
