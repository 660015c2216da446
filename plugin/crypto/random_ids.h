// Secure random bytes, random tokens and UUIDs (RFC 9562 versions 4 and 7),
// all from OpenSSL's generator (RAND_bytes).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace uvo::crypto {

// Fills out from OpenSSL's generator; false when it fails (out is then wiped).
bool RandomBytes(std::span<std::uint8_t> out);

// The UUID's 16 bytes as text: lower-case hexadecimal in the groups 8-4-4-4-12.
std::string UuidText(std::span<const std::uint8_t, 16> bytes);

// A version 4 UUID: 122 random bits.
void MakeUuid4(std::span<std::uint8_t, 16> out, std::span<const std::uint8_t, 16> random);

// Version 7 UUIDs: a 48-bit count of milliseconds since 1970 (Unix time),
// then 74 random bits, in an order that sorts as they were made. Within one
// millisecond (and while the clock stands or goes back) the 12 bits after
// the time are a counter that starts at a random value below 2048 and steps
// by 1 (RFC 9562 section 6.2, method 1); when it would overflow, the time
// field steps on by a millisecond. So every UUID made here is greater than
// the one before it.
class Uuid7Sequence {
 public:
  // random: 10 fresh random bytes.
  void Next(std::int64_t unixMilliseconds, std::span<const std::uint8_t, 10> random,
            std::span<std::uint8_t, 16> out);

 private:
  std::int64_t lastMilliseconds_ = -1;
  std::uint32_t counter_ = 0;
};

}  // namespace uvo::crypto
