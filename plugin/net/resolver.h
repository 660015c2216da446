// Name resolution: host names become IPv4 addresses here and nowhere else.
// Only IPv4 is kept: the first IPv4 answer wins, others are ignored.
#pragma once

#include <cstdint>
#include <string_view>

namespace uvo::net {

// The first IPv4 address of a name or dotted address, in network byte
// order; 0 when there is none. The empty name means this machine: its
// address is cached once found (a failed look-up is cached as 0 and asked
// again next time).
std::uint32_t ResolveHost(std::string_view name);

}  // namespace uvo::net
