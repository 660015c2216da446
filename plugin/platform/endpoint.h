// Socket addresses of either family (IPv4 or IPv6) with their ports, and the
// socket calls that take or give them. socket.h keeps the IPv4-only calls the
// older commands are built on; everything that may meet IPv6 uses these.
//
// Like socket.h, every call records its outcome as the last socket error.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace uvo::platform {

enum class Family : std::uint8_t { None = 0, IPv4 = 4, IPv6 = 6 };

// An address and port. IPv4 uses the first 4 bytes of `bytes`, in network
// order; IPv6 all 16. The port is in host order. `scope` is an IPv6 link's
// interface index (0 for every other address).
struct Endpoint {
  Family family = Family::None;
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;
  std::uint32_t scope = 0;

  // Family, address and scope equal (the port is not compared).
  bool SameAddress(const Endpoint& other) const {
    return family == other.family && bytes == other.bytes && scope == other.scope;
  }
};

// A 32-bit IPv4 address between host and network byte order (either way:
// the same swap), without the system's htonl and ntohl.
constexpr std::uint32_t SwapToNetworkOrder(std::uint32_t value) {
  if constexpr (std::endian::native == std::endian::big) {
    return value;
  } else {
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
  }
}
constexpr std::uint32_t HostToNetwork32(std::uint32_t value) { return SwapToNetworkOrder(value); }
constexpr std::uint32_t NetworkToHost32(std::uint32_t value) { return SwapToNetworkOrder(value); }

// An IPv4 endpoint from an address in network byte order.
Endpoint IPv4Endpoint(std::uint32_t networkAddress, std::uint16_t port);
// The IPv4 address of an IPv4 endpoint or of an IPv4-mapped IPv6 one
// (::ffff:a.b.c.d), in network byte order; 0 for any other address.
std::uint32_t IPv4Of(const Endpoint& endpoint);
// An IPv4 endpoint as an IPv4-mapped IPv6 one (for an IPv6 socket that
// accepts both families); any other endpoint unchanged.
Endpoint MappedToIPv6(const Endpoint& endpoint);
// The wildcard address of a family ("0.0.0.0" or "::").
Endpoint AnyAddress(Family family, std::uint16_t port);

// A numeric address ("192.0.2.1", "2001:db8::1", "fe80::1%lo") as an
// endpoint with port 0; false for anything else (names included).
bool ParseNumericAddress(std::string_view text, Endpoint& endpoint);
// The other numeric IPv4 forms the system's resolver takes as addresses
// ("127.1", "0x7f.0.0.1", "2130706433": inet_aton's), as an endpoint with
// port 0; false for anything else.
bool ParseLegacyIPv4(std::string_view text, Endpoint& endpoint);
// The numeric text of an endpoint's address ("192.0.2.1", "2001:db8::1");
// empty for Family::None.
std::string FormatAddress(const Endpoint& endpoint);

// Every address of a name (numeric addresses too), in the order the system
// resolver ranks them, duplicates left out; `family` None asks for both.
// False when the resolver found nothing.
bool LookupAll(const char* name, Family family, std::vector<Endpoint>& found);
// Reverse look-up of an endpoint's address; flags as LookupName (socket.h).
bool LookupEndpointName(const Endpoint& endpoint, int flags, char* name, std::size_t capacity);

// The system's socket-address form of an endpoint, for libraries that take
// one (the resolver): its length in `storage` (at most kSystemAddressRoom
// bytes), 0 for Family::None. And back: false for an address of another
// family.
inline constexpr std::size_t kSystemAddressRoom = 128;
std::size_t ToSystemAddress(const Endpoint& endpoint, void* storage);
bool FromSystemAddress(const void* address, std::size_t length, Endpoint& endpoint);
// The system's address-family constant of a family (None: unspecified).
int SystemFamily(Family family);
// A socket number as the system gives it to a library (the resolver's
// sockets) as UVO's handle, and back.
SocketHandle HandleOfSystemSocket(std::int64_t systemSocket);

// The time-out (seconds) and attempts the system's resolver uses, where its
// resolver library does not read them itself: on Linux and macOS the
// "options timeout:N attempts:N" of /etc/resolv.conf (the last one given
// wins; capped at 30 s and 5 attempts, as glibc caps them); 0 for what is
// not set. On Windows the system's settings reach the resolver directly.
// The hosts file's native path ("/etc/hosts").
std::string HostsFilePath();

// The addresses the system's resolver gives this machine's own name by
// itself, where it does: Windows answers its computer name without the hosts
// file or the DNS, with the addresses of its adapters that are up (loopback
// adapters left out), in RFC 6724's order, and with the loopback address of
// a family it has no other address of. `family` None asks for both. False
// where the system's resolver does not (POSIX systems: the machine's name is
// found in the hosts file or the DNS like any other).
bool OwnNameAddresses(Family family, std::vector<Endpoint>& found);

struct ResolverOptions {
  int timeoutSeconds = 0;
  int attempts = 0;
};
ResolverOptions SystemResolverOptions();

// --- Sockets of either family ---
SocketHandle OpenTcpSocket(Family family);
SocketHandle OpenUdpSocket(Family family);
// An IPv6 socket that takes IPv4 peers as well (mapped addresses) when
// `only` is false.
bool SetIPv6Only(SocketHandle socket, bool only);
// An IPv6 socket bound to "::" takes IPv4 peers as well (as mapped
// addresses: one dual-stack socket); bound to any other IPv6 address, only
// its own family.
bool BindEndpoint(SocketHandle socket, const Endpoint& endpoint);
// As Connect (socket.h): a started connect records kErrInProgress and
// returns false.
bool ConnectEndpoint(SocketHandle socket, const Endpoint& endpoint);
bool LocalEndpoint(SocketHandle socket, Endpoint& endpoint);
bool PeerEndpoint(SocketHandle socket, Endpoint& endpoint);
std::int64_t SendToEndpoint(SocketHandle socket, const void* bytes, std::int64_t length, const Endpoint& to);
// One datagram, as ReceiveFrom (socket.h), with the sender of either family.
std::int64_t ReceiveFromEndpoint(SocketHandle socket, void* buffer, std::int64_t capacity, Endpoint& from);

}  // namespace uvo::platform
