// Endpoints of either family on Windows (Windows Sockets 2): the same
// calls as on POSIX systems, through the table `os`. A new IPv6 socket is
// IPv6-only on Windows by default; BindEndpoint sets the option either way.
#include "platform/system_calls_win32.h"

#include <algorithm>
#include <climits>
#include <cstring>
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
