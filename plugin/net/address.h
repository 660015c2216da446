// Addresses as text, and the addresses a connect by name tries. Names and
// literals of both families are read here; the IPv4-only resolution of the
// older commands is ResolveHost (resolver.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/endpoint.h"

namespace uvo::net {

using platform::Endpoint;
using platform::Family;

// "[::1]" as "::1": the bracketed form of an IPv6 literal, as URLs write
// it; any other text unchanged.
std::string_view WithoutBrackets(std::string_view host);

// A numeric IPv4 or IPv6 address, with or without brackets.
bool IsAddressLiteral(std::string_view host);

// A text address (with or without brackets) as an endpoint with `port`;
// false for anything that is not a numeric address.
bool ParseTextAddress(std::string_view text, std::uint16_t port, Endpoint& endpoint);

// The text of an endpoint's address ("192.0.2.1", "2001:db8::1"); an
// IPv4-mapped one (an IPv4 peer of a dual-stack socket) as its IPv4 address.
std::string EndpointText(const Endpoint& endpoint);

// Every address of `host` in the resolver's order, each once: a literal
// (bracketed or not) gives itself, a name what the resolver finds;
// `family` None asks for both. A text with ':', '[', ']' or '%' that is no
// literal, or with a 0 byte, names nothing (no resolver is asked). False
// when nothing was found. A name is looked up through the one wait helper
// (stream_wait.h): commands only.
bool ResolveAll(std::string_view host, Family family, std::vector<Endpoint>& found);

// A text address, or a host name resolved to its first address in the
// resolver's order (through the one wait helper: commands only), as an
// endpoint with `port`; false when it is neither.
bool ResolveTextAddress(std::string_view text, std::uint16_t port, Endpoint& endpoint);

// Whether `host` names nothing a resolver could find (see ResolveAll).
bool NamesNothing(std::string_view host);

// The addresses a connect to `host` tries, in the order it tries them,
// without waiting: a literal gives itself; the empty name this machine's
// IPv4 address once it is known (the cache of ResolveHost). False when
// nothing is known yet: `lookUp` then holds the name to look up (the
// machine's name for the empty name), or stays empty when the host names
// nothing (a 0 byte, a broken literal). With `ipv4Only` (a local IPv4
// address to bind) only IPv4 addresses are kept. 255.255.255.255 is never
// tried.
bool ConnectCandidates(std::string_view host, bool ipv4Only, std::vector<Endpoint>& candidates,
                       std::string& lookUp);

// The addresses a look-up found, as a connect tries them: ordered for
// racing (the resolver's first family first, then the families taking
// turns), with what is no peer left out (as ConnectCandidates). False when
// none is left.
bool CandidatesFromAnswer(const std::vector<Endpoint>& found, bool ipv4Only, std::vector<Endpoint>& candidates);

// The addresses in `found` reordered so that the two families take turns,
// starting with the family of the first one (each family's own order kept).
std::vector<Endpoint> InterleaveFamilies(const std::vector<Endpoint>& found);

}  // namespace uvo::net
