// The host every fuzz target calls commands through, and the check that a
// call left no host object behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

namespace uvo::fuzz {

sim::Host& FuzzHost();

// Calls a command and aborts when it leaked or misused host objects.
sim::CallOutcome CallChecked(const char* name, const std::vector<sim::Value>& arguments);

// The fuzz input as UTF-8 text (invalid sequences become U+FFFD on the way in).
inline std::string AsText(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace uvo::fuzz
