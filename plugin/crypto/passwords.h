// Password hashes in the self-describing strings that other systems read
// and write (passlib's formats, as Django, Python and many web stacks use):
//   $scrypt$ln=<log2 N>,r=<r>,p=<p>$<salt>$<hash>        Base64 without padding
//   $pbkdf2-sha256$<rounds>$<salt>$<hash>                 passlib's Base64: "." for "+",
//   $pbkdf2-sha512$<rounds>$<salt>$<hash>                 no padding
//   $pbkdf2$<rounds>$<salt>$<hash>                        (PBKDF2-HMAC-SHA1)
// The salt is 16 random bytes; the hash is 32 bytes for scrypt and the
// HMAC's length for PBKDF2. Checking reads salts of 0 to 1024 bytes, and
// compares the hash in constant time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace uvo::crypto {

// A hash string's parts.
struct PasswordHashParts {
  std::int32_t digest = 0;  // 0: scrypt; otherwise the digest code of PBKDF2's HMAC
  std::int64_t cost = 0;    // scrypt: log2 of N; PBKDF2: the rounds
  std::uint64_t r = 0;      // scrypt's block size
  std::uint64_t p = 0;      // scrypt's parallelism
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

// Reads a hash string: kCryptoDone with its parts, or the failure that
// CheckPassword answers for it (nothing is derived).
std::int32_t ParsePasswordHash(std::string_view text, PasswordHashParts& parts);
// The string of the parts, as HashPassword writes it (and as passlib does).
std::string FormatPasswordHash(const PasswordHashParts& parts);

// The hash string of the password's bytes under the scheme ("scrypt",
// "pbkdf2-sha256", "pbkdf2-sha512", "pbkdf2") with the cost (scrypt: log2 of
// N, with r 8 and p 1; PBKDF2: the rounds; 0: the scheme's default), or the
// empty string for an unknown scheme, a cost out of range or a failure.
std::string HashPassword(std::span<const std::uint8_t> password, std::string_view scheme, std::int64_t cost);

// 1 when the password's bytes match the hash string, 0 when they do not, or
// kCryptoUnknownAlgorithm (a scheme UVO does not read), kCryptoMalformed,
// kCryptoBadCost, kCryptoMemoryLimit or kCryptoFailed.
std::int32_t CheckPassword(std::span<const std::uint8_t> password, std::string_view hash);

// The default costs: OWASP's figures for PBKDF2 (2023), passlib's for scrypt.
inline constexpr std::int64_t kDefaultScryptLogN = 16;
inline constexpr std::int64_t kDefaultPbkdf2Sha256Rounds = 600000;
inline constexpr std::int64_t kDefaultPbkdf2Sha512Rounds = 210000;
inline constexpr std::int64_t kDefaultPbkdf2Sha1Rounds = 1300000;

}  // namespace uvo::crypto
