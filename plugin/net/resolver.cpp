#include "net/resolver.h"

#include <arpa/inet.h>

#include <array>
#include <string>

#include "host/commands.h"
#include "host/marshal.h"
#include "net/stream_table.h"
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
  call.SetLongint(1, static_cast<std::int32_t>(ntohl(net::ResolveHost({}))));
  call.SetLongint(2, 5);
  call.SetLongint(3, -1);
  call.SetLongint(4, 134381568);
  call.ReturnLongint(0);
}

void UVO_AddressToName(CommandCall& call) {
  HostText* result = call.ResultText();
  SetText(result, std::u16string_view{});
  const std::int32_t options = call.Longint(2);
  int flags = 0;
  if ((options & 2) != 0) {
    flags = platform::kNameNumericOnly;
  } else if ((options & 1) != 0) {
    flags = platform::kNameRequired;
  }
  std::array<char, net::kReverseNameBuffer> name{};
  if (!platform::LookupName(htonl(static_cast<std::uint32_t>(call.Longint(1))), flags, name.data(), name.size())) {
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
  call.ReturnLongint(static_cast<std::int32_t>(ntohl(net::ResolveHost(name))));
}

}  // namespace uvo::commands
