// Endpoints of either family on POSIX systems (built and tested on Linux, in
// its own form and in the portable one). Socket calls go through `os`.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/endpoint.h"
#include "platform/system_calls_posix.h"

namespace uvo::platform {
namespace {

int Fd(SocketHandle socket) { return static_cast<int>(socket); }

// Reads errno, so it has to run straight after the failed call, before anything else can change
// errno. It hands its argument back, so a caller can record the error and return in one statement.
template <typename T>
T Fail(T failed) {
  SetLastSocketError(ErrorNumber(errno));
  return failed;
}

// Clears the last error, so a code left by an earlier failure is not taken for the outcome of this
// call.
template <typename T>
T Succeed(T value) {
  SetLastSocketError(0);
  return value;
}

// The system's form of an endpoint; its length, 0 for Family::None.
socklen_t ToSystem(const Endpoint& endpoint, sockaddr_storage& storage) {
  // Callers pass uninitialised storage. Zeroing it here clears the fields not set below, such as
  // sin_zero and sin6_flowinfo.
  storage = sockaddr_storage{};
  if (endpoint.family == Family::IPv4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, endpoint.bytes.data(), 4);
    // The address bytes are already in network order and are copied as they stand; only the port
    // is kept in host order. Port 8080 (0x1F90) is stored as the bytes 1F 90.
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

// Resets the endpoint first, so a false return leaves it at its default and never half filled. The
// length is checked against the structure of the stated family before that structure is read, so a
// truncated address is refused.
bool FromSystem(const sockaddr* address, socklen_t length, Endpoint& endpoint) {
  endpoint = Endpoint{};
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(address);
    endpoint.family = Family::IPv4;
    std::memcpy(endpoint.bytes.data(), &sa->sin_addr, 4);
    endpoint.port = ntohs(sa->sin_port);
    return true;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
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
  const socklen_t length = ToSystem(endpoint, storage);
  if (length == 0) {
    SetLastSocketError(ErrorNumber(EAFNOSUPPORT));
    return false;
  }
  if (call(reinterpret_cast<const sockaddr*>(&storage), length) != 0) return Fail(false);
  return Succeed(true);
}

}  // namespace

// A colon decides the family: without one the text must be a dotted quad, with one it goes to the
// resolver as IPv6. The port is 0 either way, and a failure leaves the endpoint at its default
// address.
bool ParseNumericAddress(std::string_view text, Endpoint& endpoint) {
  endpoint = Endpoint{};
  if (text.empty() || text.size() > 255 || text.find('\0') != std::string_view::npos) return false;
  // A string_view need not end in a NUL, so c_str() needs this copy.
  const std::string copy(text);
  if (copy.find(':') == std::string::npos) {
    // Dotted quads only: the resolver would also take "127.1" or "0x7f.1".
    in_addr address{};
    if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return false;
    endpoint = IPv4Endpoint(address.s_addr, 0);
    return true;
  }
  // getaddrinfo, unlike inet_pton, knows a zone ("fe80::1%lo").
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  // Keeps getaddrinfo from asking the DNS: text that is not a numeric address fails at once.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* answers = nullptr;
  if (getaddrinfo(copy.c_str(), nullptr, &hints, &answers) != 0 || answers == nullptr) return false;
  // The answer's address belongs to the list, so it is converted before freeaddrinfo releases it.
  const bool parsed = FromSystem(answers->ai_addr, answers->ai_addrlen, endpoint);
  freeaddrinfo(answers);
  endpoint.port = 0;
  return parsed;
}

std::string HostsFilePath() { return "/etc/hosts"; }

// glibc answers the machine's name from /etc/hosts and the DNS (and from
// nss-myhostname where that is installed, which UVO's resolver does not
// read): nothing of its own here.
bool OwnNameAddresses(Family /*family*/, std::vector<Endpoint>& found) {
  found.clear();
  return false;
}

// Starts from the defaults and overwrites only what an options line sets, so a missing file leaves
// them as they are. When an option is repeated, the last valid value stands.
ResolverOptions SystemResolverOptions() {
  ResolverOptions options;
  std::ifstream file("/etc/resolv.conf");
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word != "options") continue;
    while (words >> word) {
      // Takes a word that starts with key and has one to three digits after it, and limits the
      // value to cap. "timeout:60" gives 30 and "attempts:3" gives 3, while "timeout:" and
      // "timeout:1000" change nothing.
      auto number = [&](std::string_view key, int cap, int& into) {
        if (word.rfind(key, 0) != 0) return;
        const std::string digits = word.substr(key.size());
        // The limit of three digits also keeps std::stoi within range, so it cannot throw.
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) return;
        into = std::min(std::stoi(digits), cap);
      };
      number("timeout:", 30, options.timeoutSeconds);
      number("attempts:", 5, options.attempts);
    }
  }
  return options;
}

std::string FormatAddress(const Endpoint& endpoint) {
  sockaddr_storage storage;
  const socklen_t length = ToSystem(endpoint, storage);
  if (length == 0) return {};
  char text[NI_MAXHOST] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, text, sizeof text, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return {};
  }
  return text;
}

// Writes only the bytes of the family's own structure and returns their number; for an endpoint of
// no family it writes nothing and returns 0. Storage of kSystemAddressRoom bytes is enough for
// either family.
std::size_t ToSystemAddress(const Endpoint& endpoint, void* storage) {
  static_assert(sizeof(sockaddr_storage) <= kSystemAddressRoom);
  sockaddr_storage system;
  const socklen_t length = ToSystem(endpoint, system);
  std::memcpy(storage, &system, length);
  return length;
}

bool FromSystemAddress(const void* address, std::size_t length, Endpoint& endpoint) {
  // Returns before FromSystem can reset the endpoint, so a null address leaves the caller's value
  // untouched.
  if (address == nullptr) return false;
  return FromSystem(static_cast<const sockaddr*>(address), static_cast<socklen_t>(length), endpoint);
}

int SystemFamily(Family family) {
  return family == Family::IPv4 ? AF_INET : family == Family::IPv6 ? AF_INET6 : AF_UNSPEC;
}

SocketHandle HandleOfSystemSocket(std::int64_t systemSocket) { return static_cast<SocketHandle>(systemSocket); }

bool LookupAll(const char* name, Family family, std::vector<Endpoint>& found) {
  found.clear();
  addrinfo hints{};
  hints.ai_family = family == Family::IPv4 ? AF_INET : family == Family::IPv6 ? AF_INET6 : AF_UNSPEC;
  // With one socket type and protocol asked for, getaddrinfo does not repeat each address for
  // stream, datagram and raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* answers = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &answers) != 0 || answers == nullptr) return false;
  for (const addrinfo* a = answers; a != nullptr; a = a->ai_next) {
    Endpoint endpoint;
    if (!FromSystem(a->ai_addr, a->ai_addrlen, endpoint)) continue;
    endpoint.port = 0;
    // Keeps the first of equal addresses, so the resolver's order of preference survives.
    const bool seen = std::any_of(found.begin(), found.end(), [&](const Endpoint& e) { return e.SameAddress(endpoint); });
    if (!seen) found.push_back(endpoint);
  }
  freeaddrinfo(answers);
  return !found.empty();
}

bool LookupEndpointName(const Endpoint& endpoint, int flags, char* name, std::size_t capacity) {
  sockaddr_storage storage;
  const socklen_t length = ToSystem(endpoint, storage);
  if (length == 0 || capacity == 0) return false;
  // With neither flag, getnameinfo gives the host's name, or the numeric form when it finds none.
  // kNameRequired makes a missing name a failure instead.
  int systemFlags = 0;
  if (flags == kNameNumericOnly) systemFlags = NI_NUMERICHOST;
  if (flags == kNameRequired) systemFlags = NI_NAMEREQD;
  return getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, name, static_cast<socklen_t>(capacity),
                     nullptr, 0, systemFlags) == 0;
}

bool SetIPv6Only(SocketHandle socket, bool only) {
  const int value = only ? 1 : 0;
  if (os.setOption(Fd(socket), IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value) != 0) return Fail(false);
  return Succeed(true);
}

// The option goes first because Linux refuses to change it on a bound socket. Binding to :: clears
// it, so the socket also takes IPv4 traffic; a specific address such as ::1 sets it. The last
// error left behind is that of the bind, which overwrites the option's.
bool BindEndpoint(SocketHandle socket, const Endpoint& endpoint) {
  // Whatever the system's default for new IPv6 sockets (bindv6only).
  if (endpoint.family == Family::IPv6) SetIPv6Only(socket, !endpoint.SameAddress(AnyAddress(Family::IPv6, 0)));
  return WithSystemAddress(endpoint, [&](const sockaddr* address, socklen_t length) {
    return os.bind(Fd(socket), address, length);
  });
}

// On a non-blocking socket a connection still under way also returns false, so the caller has to
// look at the last error to tell it from a refusal.
bool ConnectEndpoint(SocketHandle socket, const Endpoint& endpoint) {
  return WithSystemAddress(endpoint, [&](const sockaddr* address, socklen_t length) {
    return os.connect(Fd(socket), address, length);
  });
}

bool LocalEndpoint(SocketHandle socket, Endpoint& endpoint) {
  sockaddr_storage storage{};
  // Goes in as the room available and comes back as the size of the address written, which
  // FromSystem then checks.
  socklen_t length = sizeof storage;
  if (os.localName(Fd(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return Fail(false);
  return FromSystem(reinterpret_cast<const sockaddr*>(&storage), length, endpoint) ? Succeed(true) : false;
}

bool PeerEndpoint(SocketHandle socket, Endpoint& endpoint) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (os.peerName(Fd(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return Fail(false);
  return FromSystem(reinterpret_cast<const sockaddr*>(&storage), length, endpoint) ? Succeed(true) : false;
}

std::int64_t SendToEndpoint(SocketHandle socket, const void* bytes, std::int64_t length, const Endpoint& to) {
  sockaddr_storage storage;
  const socklen_t addressLength = ToSystem(to, storage);
  if (addressLength == 0) {
    SetLastSocketError(ErrorNumber(EAFNOSUPPORT));
    return -1;
  }
  // Fail below reads errno after the wrapper has returned, so WithoutSigpipe has to leave the
  // errno of sendTo in place.
  const ssize_t n = WithoutSigpipe([&] {
    return os.sendTo(Fd(socket), bytes, static_cast<std::size_t>(length), kSendFlags,
                     reinterpret_cast<const sockaddr*>(&storage), addressLength);
  });
  if (n < 0) return Fail(std::int64_t{-1});
  return Succeed(std::int64_t{n});
}

// Returns the datagram's size, where 0 is a valid empty datagram, or -1 with the last error set.
// The sender is written to from only on success.
std::int64_t ReceiveFromEndpoint(SocketHandle socket, void* buffer, std::int64_t capacity, Endpoint& from) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // A datagram longer than the buffer is consumed all the same, and fails
  // the receive: Linux gives its real length (MSG_TRUNC), the portable form
  // the MSG_TRUNC flag of recvmsg.
#if UVO_LINUX_CALLS
  const ssize_t n = os.receiveFrom(Fd(socket), buffer, static_cast<std::size_t>(capacity), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&storage), &length);
  // With a capacity of 512, a datagram of 1200 bytes gives n = 1200 and counts as cut; one of
  // exactly 512 does not.
  const bool cut = n > capacity;
#else
  iovec part{buffer, static_cast<std::size_t>(capacity)};
  msghdr message{};
  message.msg_name = &storage;
  message.msg_namelen = length;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  const ssize_t n = os.receiveFrom(Fd(socket), &message, 0);
  // recvmsg reports the sender's address size in the message, so it is copied back for FromSystem.
  length = message.msg_namelen;
  // msg_flags is filled in only when the receive succeeds, hence the test of n first.
  const bool cut = n >= 0 && (message.msg_flags & MSG_TRUNC) != 0;
#endif
  if (n < 0) return Fail(std::int64_t{-1});
  // The system call itself succeeded, so errno says nothing here and the error is set directly.
  if (cut) {
    SetLastSocketError(kErrMessageSize);
    return -1;
  }
  FromSystem(reinterpret_cast<const sockaddr*>(&storage), length, from);
  return Succeed(std::int64_t{n});
}

}  // namespace uvo::platform
