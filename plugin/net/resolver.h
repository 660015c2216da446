// Name resolution for the commands: host names become addresses through the
// resolver (dns.h), waited for through the one wait helper (stream_wait.h),
// so that other host processes run while a name resolves. Only commands
// call what waits here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace uvo::net {

// The first IPv4 address of a name or dotted address, in network byte
// order; 0 when there is none. The empty name means this machine: its
// address is cached once found (a failed look-up is cached as 0 and asked
// again next time). Waits while a name resolves.
std::uint32_t ResolveHost(std::string_view name);

// This machine's host name (empty when it cannot be had).
std::string MachineNameText();

}  // namespace uvo::net
