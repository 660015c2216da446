/*
 * Turns text into endpoints and back, and builds the address list a connect works through. A host
 * is first read as a numeric literal without its brackets; only a text that is no literal and
 * passes NamesNothing is looked up. ResolveAll and ResolveTextAddress wait for that look-up,
 * whereas ConnectCandidates hands the name back in `lookUp`, so that the answer can come in later
 * through CandidatesFromAnswer. Both connect functions filter their list with DropNoPeers last.
 */
#include "net/address.h"

#include <string>

#include "net/dns.h"
#include "net/resolver.h"
#include "net/stream_table.h"
#include "net/stream_wait.h"

namespace uvo::net {

std::string_view WithoutBrackets(std::string_view host) {
  // The size test comes first because front() and back() need a non-empty view. The result points
  // into the caller's text and lives no longer than it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool IsAddressLiteral(std::string_view host) {
  Endpoint endpoint;
  return platform::ParseNumericAddress(WithoutBrackets(host), endpoint);
}

bool ParseTextAddress(std::string_view text, std::uint16_t port, Endpoint& endpoint) {
  if (!platform::ParseNumericAddress(WithoutBrackets(text), endpoint)) return false;
  endpoint.port = port;
  return true;
}

std::string EndpointText(const Endpoint& endpoint) {
  const std::uint32_t v4 = platform::IPv4Of(endpoint);
  if (endpoint.family == Family::IPv6 && v4 != 0) return platform::FormatAddress(platform::IPv4Endpoint(v4, 0));
  return platform::FormatAddress(endpoint);
}

std::vector<Endpoint> InterleaveFamilies(const std::vector<Endpoint>& found) {
  std::vector<Endpoint> first;
  std::vector<Endpoint> second;
  // front() is read only inside the loop, so an empty list is no special case.
  for (const Endpoint& e : found) (e.family == found.front().family ? first : second).push_back(e);
  std::vector<Endpoint> ordered;
  ordered.reserve(found.size());
  // With a, b, c of the first family and x of the second, the order is a, x, b, c: the longer list
  // simply runs on.
  for (std::size_t i = 0; i < first.size() || i < second.size(); ++i) {
    if (i < first.size()) ordered.push_back(first[i]);
    if (i < second.size()) ordered.push_back(second[i]);
  }
  return ordered;
}

bool NamesNothing(std::string_view host) {
  // The explicit length 5 keeps the 0 byte in the set; without it the view would end before that
  // byte.
  return host.empty() || host.find_first_of(std::string_view(":[]%\0", 5)) != std::string_view::npos;
}

bool ResolveAll(std::string_view host, Family family, std::vector<Endpoint>& found) {
  found.clear();
  Endpoint literal;
  if (platform::ParseNumericAddress(WithoutBrackets(host), literal)) {
    // A literal of the other family gives nothing, and no look-up is tried for it.
    if (family == Family::None || family == literal.family) found.push_back(literal);
  } else if (!NamesNothing(host)) {
    dns::Lookup lookup;
    lookup.StartAddresses(host, family);
    WaitForLookup(lookup);
    if (lookup.Status() == dns::kOk) found = lookup.Addresses();
  }
  return !found.empty();
}

bool ResolveTextAddress(std::string_view text, std::uint16_t port, Endpoint& endpoint) {
  if (ParseTextAddress(text, port, endpoint)) return true;
  std::vector<Endpoint> found;
  if (NamesNothing(text) || !ResolveAll(text, Family::None, found)) return false;
  endpoint = found.front();
  endpoint.port = port;
  return true;
}

namespace {

// Connecting to 0.0.0.0 reaches this machine on Linux instead of failing;
// the limited broadcast address is no peer. The same holds for "::".
void DropNoPeers(std::vector<Endpoint>& candidates, bool ipv4Only) {
  std::erase_if(candidates, [&](const Endpoint& e) {
    const std::uint32_t v4 = platform::IPv4Of(e);
    return (ipv4Only && e.family != Family::IPv4) ||
           (e.family == Family::IPv4 && (v4 == 0 || v4 == 0xFFFFFFFF)) ||
           e.SameAddress(platform::AnyAddress(Family::IPv6, 0));
  });
}

}  // namespace

bool ConnectCandidates(std::string_view host, bool ipv4Only, std::vector<Endpoint>& candidates,
                       std::string& lookUp) {
  candidates.clear();
  lookUp.clear();
  // A 0 byte is part of the name, and no host has such a name.
  if (host.find('\0') != std::string_view::npos) return false;
  Endpoint literal;
  if (host.empty()) {
    const std::uint32_t address = LocalAddressCache();
    if (address == 0) {
      lookUp = MachineNameText();
      return false;
    }
    // Port 0 is a placeholder: ConnectAttempts writes the real port into each candidate.
    candidates.push_back(platform::IPv4Endpoint(address, 0));
  } else if (platform::ParseNumericAddress(WithoutBrackets(host), literal)) {
    candidates.push_back(literal);
  } else {
    if (!NamesNothing(host)) lookUp = std::string(host);
    return false;
  }
  DropNoPeers(candidates, ipv4Only);
  return !candidates.empty();
}

bool CandidatesFromAnswer(const std::vector<Endpoint>& found, bool ipv4Only, std::vector<Endpoint>& candidates) {
  candidates.clear();
  if (!found.empty()) candidates = InterleaveFamilies(found);
  DropNoPeers(candidates, ipv4Only);
  return !candidates.empty();
}

}  // namespace uvo::net
