// The parts of endpoint.h that need no operating-system call, shared by
// every platform's layer.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/endpoint.h"

namespace uvo::platform {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool IsMapped(const Endpoint& endpoint) {
  return endpoint.family == Family::IPv6 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), endpoint.bytes.begin());
}

}  // namespace

Endpoint IPv4Endpoint(std::uint32_t networkAddress, std::uint16_t port) {
  Endpoint endpoint;
  endpoint.family = Family::IPv4;
  std::memcpy(endpoint.bytes.data(), &networkAddress, 4);
  endpoint.port = port;
  return endpoint;
}

std::uint32_t IPv4Of(const Endpoint& endpoint) {
  std::uint32_t address = 0;
  if (endpoint.family == Family::IPv4) std::memcpy(&address, endpoint.bytes.data(), 4);
  if (IsMapped(endpoint)) std::memcpy(&address, endpoint.bytes.data() + 12, 4);
  return address;
}

Endpoint MappedToIPv6(const Endpoint& endpoint) {
  if (endpoint.family != Family::IPv4) return endpoint;
  Endpoint mapped;
  mapped.family = Family::IPv6;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), mapped.bytes.begin());
  std::memcpy(mapped.bytes.data() + 12, endpoint.bytes.data(), 4);
  mapped.port = endpoint.port;
  return mapped;
}

Endpoint AnyAddress(Family family, std::uint16_t port) {
  Endpoint endpoint;
  endpoint.family = family;
  endpoint.port = port;
  return endpoint;
}

// The forms inet_aton takes, written out here because Windows has no
// inet_aton (its inet_addr takes them but cannot tell 255.255.255.255 from
// a failure) and so that every platform takes exactly the same texts:
// one to four parts separated by dots, each decimal, octal (a leading 0)
// or hexadecimal (0x or 0X and at least one hex digit); the last part
// fills the bytes the others leave (a: 32 bits, a.b: 8 + 24, a.b.c:
// 8 + 8 + 16, a.b.c.d: 8 each), every other part is one byte. Nothing may
// follow the last part (glibc's inet_aton ignores what follows a space;
// getaddrinfo, which decides what the system's resolver takes as an
// address, does not).
bool ParseLegacyIPv4(std::string_view text, Endpoint& endpoint) {
  endpoint = Endpoint{};
  if (text.empty() || text.size() > 255) return false;
  std::uint32_t parts[4] = {};
  std::size_t count = 0;
  std::size_t at = 0;
  while (true) {
    if (count == 4 || at == text.size()) return false;
    unsigned base = 10;
    if (text[at] == '0') {
      base = 8;
      if (at + 1 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
      }
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; at < text.size(); ++at, ++digits) {
      const char c = text[at];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        break;
      }
      if (digit >= base) return false;
      value = value * base + digit;
      if (value > 0xFFFFFFFFu) return false;
    }
    if (digits == 0) return false;  // "", "0x", "1..2"
    parts[count++] = static_cast<std::uint32_t>(value);
    if (at == text.size()) break;
    if (text[at] != '.') return false;
    ++at;
  }
  std::uint32_t address = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xFFu) return false;
    address |= parts[i] << (24 - 8 * i);
  }
  const std::uint32_t lastMax = count == 1 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> (8 * (count - 1)));
  if (parts[count - 1] > lastMax) return false;
  address |= parts[count - 1];
  endpoint = IPv4Endpoint(HostToNetwork32(address), 0);
  return true;
}

}  // namespace uvo::platform
