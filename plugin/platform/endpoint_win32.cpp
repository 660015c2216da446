// Endpoints of either family on Windows (Windows Sockets 2): the same
// calls as on POSIX systems, through the table `os`. A new IPv6 socket is
// IPv6-only on Windows by default; BindEndpoint sets the option either way.
#include "platform/system_calls_win32.h"

#include <iphlpapi.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "platform/endpoint.h"
#include "platform/files.h"

namespace uvo::platform {
namespace {

SOCKET Fd(SocketHandle socket) { return static_cast<SOCKET>(socket); }

template <typename T>
T Fail(T failed) {
  SetLastSocketError(ErrorNumber(::WSAGetLastError()));
  return failed;
}

template <typename T>
T Succeed(T value) {
  SetLastSocketError(0);
  return value;
}

// The system's form of an endpoint; its length, 0 for Family::None.
int ToSystem(const Endpoint& endpoint, sockaddr_storage& storage) {
  storage = sockaddr_storage{};
  if (endpoint.family == Family::IPv4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, endpoint.bytes.data(), 4);
    sa->sin_port = htons(endpoint.port);
    return sizeof(sockaddr_in);
  }
  if (endpoint.family == Family::IPv6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, endpoint.bytes.data(), 16);
    sa->sin6_port = htons(endpoint.port);
    sa->sin6_scope_id = endpoint.scope;
    return sizeof(sockaddr_in6);
  }
  return 0;
}

bool FromSystem(const sockaddr* address, int length, Endpoint& endpoint) {
  endpoint = Endpoint{};
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in))) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(address);
    endpoint.family = Family::IPv4;
    std::memcpy(endpoint.bytes.data(), &sa->sin_addr, 4);
    endpoint.port = ntohs(sa->sin_port);
    return true;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<int>(sizeof(sockaddr_in6))) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(address);
    endpoint.family = Family::IPv6;
    std::memcpy(endpoint.bytes.data(), &sa->sin6_addr, 16);
    endpoint.port = ntohs(sa->sin6_port);
    endpoint.scope = sa->sin6_scope_id;
    return true;
  }
  return false;
}

// Calls `call` (bind or connect: 0 or -1 with errno) with the system's form
// of `endpoint`; an endpoint of no family fails as unsupported.
template <typename Call>
bool WithSystemAddress(const Endpoint& endpoint, Call call) {
  sockaddr_storage storage;
  const int length = ToSystem(endpoint, storage);
  if (length == 0) {
    SetLastSocketError(ErrorNumber(WSAEAFNOSUPPORT));
    return false;
  }
  if (call(reinterpret_cast<const sockaddr*>(&storage), length) != 0) return Fail(false);
  return Succeed(true);
}

}  // namespace

bool ParseNumericAddress(std::string_view text, Endpoint& endpoint) {
  endpoint = Endpoint{};
  if (text.empty() || text.size() > 255 || text.find('\0') != std::string_view::npos) return false;
  const std::string copy(text);
  if (copy.find(':') == std::string::npos) {
    // Dotted quads only: the resolver would also take "127.1" or "0x7f.1".
    in_addr address{};
    if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return false;
    endpoint = IPv4Endpoint(address.s_addr, 0);
    return true;
  }
  // getaddrinfo, unlike inet_pton, knows a zone ("fe80::1%lo").
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* answers = nullptr;
  if (::getaddrinfo(copy.c_str(), nullptr, &hints, &answers) != 0 || answers == nullptr) return false;
  const bool parsed = FromSystem(answers->ai_addr, answers->ai_addrlen, endpoint);
  ::freeaddrinfo(answers);
  endpoint.port = 0;
  return parsed;
}

std::string FormatAddress(const Endpoint& endpoint) {
  sockaddr_storage storage;
  const int length = ToSystem(endpoint, storage);
  if (length == 0) return {};
  char text[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, text, sizeof text, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return {};
  }
  return text;
}

std::size_t ToSystemAddress(const Endpoint& endpoint, void* storage) {
  static_assert(sizeof(sockaddr_storage) <= kSystemAddressRoom);
  sockaddr_storage system;
  const int length = ToSystem(endpoint, system);
  std::memcpy(storage, &system, static_cast<std::size_t>(length));
  return static_cast<std::size_t>(length);
}

bool FromSystemAddress(const void* address, std::size_t length, Endpoint& endpoint) {
  if (address == nullptr) return false;
  return FromSystem(static_cast<const sockaddr*>(address), static_cast<int>(std::min<std::size_t>(length, INT_MAX)),
                    endpoint);
}

int SystemFamily(Family family) {
  return family == Family::IPv4 ? AF_INET : family == Family::IPv6 ? AF_INET6 : AF_UNSPEC;
}

// A Windows socket is a SOCKET (an unsigned pointer-sized number), which
// UVO's handle holds as it stands, as the rest of this layer does.
SocketHandle HandleOfSystemSocket(std::int64_t systemSocket) {
  return static_cast<SocketHandle>(static_cast<SOCKET>(systemSocket));
}

// The hosts file the system's resolver reads: drivers\etc\hosts in the
// system folder (%SystemRoot%\System32), in the UTF-8 form the file layer
// takes for a native path (a system folder with letters outside the ANSI
// code page is found all the same). Empty when the system folder cannot be
// read, which the resolver takes as a hosts file that is not there.
std::string HostsFilePath() {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return {};
  std::u16string path(reinterpret_cast<const char16_t*>(folder), length);
  if (path.back() != u'\\') path += u'\\';
  path += u"drivers\\etc\\hosts";
  std::string native;
  if (NativePath(path, &native) != 0) return {};
  return native;
}

namespace {

// RFC 6724's default precedence of a destination address (its policy
// table, section 2.1) and its scope (section 3.1: 2 link-local, 14 global).
struct Rank {
  int precedence;
  int scope;
};

Rank RankOf(const Endpoint& e) {
  const auto& b = e.bytes;
  if (e.family == Family::IPv4) {
    // As ::ffff:0:0/96 (35); 127/8 and 169.254/16 are link-local in scope.
    const bool link = b[0] == 127 || (b[0] == 169 && b[1] == 254);
    return {35, link ? 2 : 14};
  }
  const bool loopback = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
  const int scope = loopback || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ? 2 : (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) ? 5 : 14;
  if (loopback) return {50, scope};
  if (b[0] == 0x20 && b[1] == 0x02) return {30, scope};                               // 2002::/16
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return {5, scope};     // 2001::/32
  if ((b[0] & 0xFE) == 0xFC) return {3, scope};                                      // fc00::/7
  if (std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; })) return {1, scope};  // ::/96
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return {1, scope};                      // fec0::/10
  if (b[0] == 0x3F && b[1] == 0xFE) return {1, scope};                               // 3ffe::/16
  return {40, scope};
}

}  // namespace

// The computer's name is answered by Windows' resolver itself (as
// "localhost" is), with the unicast addresses of the adapters that are up
// and not loopback, those still being checked for duplicates (tentative) or
// found duplicate left out. Each is its own source address, so of RFC 6724's
// rules only precedence (6) and the smaller scope (8) tell them apart; the
// adapters' order stands otherwise. With no such address (no network) the
// name has the loopback addresses, as Windows answers it then.
bool OwnNameAddresses(Family family, std::vector<Endpoint>& found) {
  found.clear();
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::unique_ptr<unsigned char[]> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer = std::make_unique<unsigned char[]>(size);
    status = ::GetAdaptersAddresses(static_cast<ULONG>(SystemFamily(family)), flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  if (status == NO_ERROR) {
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get()); a != nullptr; a = a->Next) {
      if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
      for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        if (u->DadState == IpDadStateTentative || u->DadState == IpDadStateDuplicate ||
            u->DadState == IpDadStateInvalid) {
          continue;
        }
        Endpoint e;
        if (!FromSystem(u->Address.lpSockaddr, u->Address.iSockaddrLength, e)) continue;
        e.port = 0;
        if (std::none_of(found.begin(), found.end(), [&](const Endpoint& f) { return f.SameAddress(e); })) {
          found.push_back(e);
        }
      }
    }
  }
  const bool none = found.empty();
  for (const Family f : {Family::IPv6, Family::IPv4}) {
    if (!none || (family != Family::None && family != f)) continue;
    Endpoint loopback;
    if (f == Family::IPv4) {
      loopback = IPv4Endpoint(HostToNetwork32(0x7F000001u), 0);
    } else {
      loopback.family = Family::IPv6;
      loopback.bytes[15] = 1;
    }
    found.push_back(loopback);
  }
  std::stable_sort(found.begin(), found.end(), [](const Endpoint& x, const Endpoint& y) {
    const Rank a = RankOf(x), b = RankOf(y);
    return a.precedence != b.precedence ? a.precedence > b.precedence : a.scope < b.scope;
  });
  return true;
}

// Nothing set: Windows has no resolv.conf, and its DNS client keeps no
// "timeout" and "attempts" a program could read (its own schedule, 1, 2, 4
// and 4 s across the adapters' servers, is not one of a time-out and a
// count). c-ares reads the servers and search domains itself (from
// GetAdaptersAddresses and the registry) and no time-out or attempts, so
// the resolver's defaults apply here as they do under c-ares on Windows,
// and as on a POSIX system whose resolv.conf sets none: 5 s and 2
// attempts (net/dns.cpp).
ResolverOptions SystemResolverOptions() { return ResolverOptions{}; }

bool LookupAll(const char* name, Family family, std::vector<Endpoint>& found) {
  found.clear();
  addrinfo hints{};
  hints.ai_family = family == Family::IPv4 ? AF_INET : family == Family::IPv6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* answers = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &answers) != 0 || answers == nullptr) return false;
  for (const addrinfo* a = answers; a != nullptr; a = a->ai_next) {
    Endpoint endpoint;
    if (!FromSystem(a->ai_addr, a->ai_addrlen, endpoint)) continue;
    endpoint.port = 0;
    const bool seen = std::any_of(found.begin(), found.end(), [&](const Endpoint& e) { return e.SameAddress(endpoint); });
    if (!seen) found.push_back(endpoint);
  }
  ::freeaddrinfo(answers);
  return !found.empty();
}

bool LookupEndpointName(const Endpoint& endpoint, int flags, char* name, std::size_t capacity) {
  sockaddr_storage storage;
  const int length = ToSystem(endpoint, storage);
  if (length == 0 || capacity == 0) return false;
  int systemFlags = 0;
  if (flags == kNameNumericOnly) systemFlags = NI_NUMERICHOST;
  if (flags == kNameRequired) systemFlags = NI_NAMEREQD;
  return ::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, name,
                       static_cast<DWORD>(std::min<std::size_t>(capacity, NI_MAXHOST)), nullptr, 0, systemFlags) == 0;
}

bool SetIPv6Only(SocketHandle socket, bool only) {
  const int value = only ? 1 : 0;
  if (os.setOption(Fd(socket), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return Fail(false);
  }
  return Succeed(true);
}

bool BindEndpoint(SocketHandle socket, const Endpoint& endpoint) {
  // Whatever the system's default for new IPv6 sockets (bindv6only).
  if (endpoint.family == Family::IPv6) SetIPv6Only(socket, !endpoint.SameAddress(AnyAddress(Family::IPv6, 0)));
  return WithSystemAddress(endpoint, [&](const sockaddr* address, int length) {
    return os.bind(Fd(socket), address, length);
  });
}

bool ConnectEndpoint(SocketHandle socket, const Endpoint& endpoint) {
  return WithSystemAddress(endpoint, [&](const sockaddr* address, int length) {
    return os.connect(Fd(socket), address, length);
  });
}

bool LocalEndpoint(SocketHandle socket, Endpoint& endpoint) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (os.localName(Fd(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return Fail(false);
  return FromSystem(reinterpret_cast<const sockaddr*>(&storage), length, endpoint) ? Succeed(true) : false;
}

bool PeerEndpoint(SocketHandle socket, Endpoint& endpoint) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (os.peerName(Fd(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return Fail(false);
  return FromSystem(reinterpret_cast<const sockaddr*>(&storage), length, endpoint) ? Succeed(true) : false;
}

std::int64_t SendToEndpoint(SocketHandle socket, const void* bytes, std::int64_t length, const Endpoint& to) {
  sockaddr_storage storage;
  const int addressLength = ToSystem(to, storage);
  if (addressLength == 0) {
    SetLastSocketError(ErrorNumber(WSAEAFNOSUPPORT));
    return -1;
  }
  const int n = os.sendTo(Fd(socket), static_cast<const char*>(bytes),
                          static_cast<int>(std::min<std::int64_t>(length, INT_MAX)), 0,
                          reinterpret_cast<const sockaddr*>(&storage), addressLength);
  if (n < 0) return Fail(std::int64_t{-1});
  return Succeed(std::int64_t{n});
}

std::int64_t ReceiveFromEndpoint(SocketHandle socket, void* buffer, std::int64_t capacity, Endpoint& from) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  // A datagram longer than the buffer is consumed all the same, and fails
  // the receive (WSAEMSGSIZE, UVO's 115).
  const int n = os.receiveFrom(Fd(socket), static_cast<char*>(buffer),
                               static_cast<int>(std::min<std::int64_t>(capacity, INT_MAX)), 0,
                               reinterpret_cast<sockaddr*>(&storage), &length);
  if (n < 0) return Fail(std::int64_t{-1});
  FromSystem(reinterpret_cast<const sockaddr*>(&storage), length, from);
  return Succeed(std::int64_t{n});
}

}  // namespace uvo::platform
