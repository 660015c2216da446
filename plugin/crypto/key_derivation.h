// Keys from passwords and from other keys: PBKDF2-HMAC (RFC 8018), HKDF
// (RFC 5869) and scrypt (RFC 7914), through OpenSSL 3's KDFs.
//
// Each function writes exactly out.size() bytes and answers with a result of
// crypto_results.h: kCryptoDone, or why nothing was derived (out is then
// wiped). Nothing here keeps a copy of a password or key.
#pragma once

#include <cstdint>
#include <span>

namespace uvo::crypto {

// The longest key the derivations give (PBKDF2 and scrypt; HKDF's own limit
// is 255 times the hash's length).
inline constexpr std::size_t kMaxDerivedKey = 1u << 20;
// The most memory one scrypt derivation may take: 1 GiB. scrypt needs
// 128 * r * (N + p + 2) bytes.
inline constexpr std::uint64_t kScryptMemoryLimit = 1ull << 30;

// PBKDF2 with HMAC of a hash digest code (one with a keyed form).
std::int32_t DerivePbkdf2(std::int32_t digest, std::span<const std::uint8_t> password,
                          std::span<const std::uint8_t> salt, std::int64_t iterations, std::span<std::uint8_t> out);

// What HKDF runs: both steps (RFC 5869's HKDF), the extract step alone (out
// is the pseudorandom key, as long as the hash), or the expand step alone
// (key is the pseudorandom key; salt is not used).
enum HkdfMode : std::int32_t { kHkdfExtractAndExpand = 0, kHkdfExtract = 1, kHkdfExpand = 2 };
std::int32_t DeriveHkdf(std::int32_t digest, std::int32_t mode, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info,
                        std::span<std::uint8_t> out);
// The length of the hash of a digest code with a keyed form, 0 for others.
std::size_t HmacLength(std::int32_t digest);

// scrypt with cost N (a power of 2 above 1), block size r and parallelism p.
std::int32_t DeriveScrypt(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                          std::uint64_t n, std::uint64_t r, std::uint64_t p, std::span<std::uint8_t> out);
// The checks of DeriveScrypt's parameters alone: kCryptoDone, kCryptoBadCost
// or kCryptoMemoryLimit.
std::int32_t CheckScryptCost(std::uint64_t n, std::uint64_t r, std::uint64_t p);

}  // namespace uvo::crypto
