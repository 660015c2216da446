// Finding and replacing the bytes of a text inside a BLOB.
//
// The BLOB is searched as a 0-terminated byte string: from the start offset
// up to the first 0 byte at or after it. Occurrences do not overlap, and the
// bytes a replacement inserts are not searched again. Both operations take
// time linear in the BLOB's size: a replacement pass moves every byte at most
// once, however many occurrences it replaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "uvo/host_abi.h"

namespace uvo::blobs {

// Linear-time search for one needle (Knuth-Morris-Pratt, with a jump to the
// needle's first byte whenever nothing is matched yet).
class ByteFinder {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // The needle's bytes must outlive the finder.
  explicit ByteFinder(std::string_view needle);
  // Offset of the first occurrence lying wholly in [from, end), or npos.
  std::size_t Next(const std::uint8_t* data, std::size_t from, std::size_t end) const;

 private:
  std::string_view needle_;
  std::vector<std::size_t> fallback_;
};

struct SearchOutcome {
  std::int32_t result = -1;  // offset of the last occurrence handled, or -1
  std::int32_t count = 0;    // occurrences handled
};

// A replacement never makes the BLOB, with the 0 byte that ends its search,
// larger than this.
inline constexpr std::int64_t kLargestSearchTotal = 2147483647;

// Counts for the limit: 0 counts as 1, a negative limit handles nothing.
SearchOutcome FindInBytes(std::span<const std::uint8_t> bytes, std::int64_t start, std::string_view needle,
                          std::int32_t limit);

// Replaces in place in the host's BLOB. The BLOB is kept within
// largestTotal - 1 bytes (the last replacement that would pass it is not
// made); a host that cannot resize or lock the BLOB leaves it unchanged (-1,
// count 0).
SearchOutcome ReplaceInBLOB(abi::HostHandle blob, std::int64_t start, std::string_view needle,
                            std::string_view replacement, std::int32_t limit,
                            std::int64_t largestTotal = kLargestSearchTotal);

}  // namespace uvo::blobs
