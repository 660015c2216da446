// Results shared by the one-call digest, key-derivation, password and random
// commands, and the small helpers they use to hand bytes to the host and to
// wipe what they held.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_call.h"

namespace uvo::crypto {

inline constexpr std::int32_t kCryptoDone = 0;
// The algorithm, form, mode or scheme is not one the command knows.
inline constexpr std::int32_t kCryptoUnknownAlgorithm = -1;
// A length (of the result, or of a count of bytes asked for) out of range.
inline constexpr std::int32_t kCryptoBadLength = -2;
// A cost parameter out of range: iterations below 1, an scrypt N that is not
// a power of 2 above 1, r or p below 1.
inline constexpr std::int32_t kCryptoBadCost = -3;
// The work would need more memory than UVO allows it (kScryptMemoryLimit).
inline constexpr std::int32_t kCryptoMemoryLimit = -4;
// OpenSSL refused or failed the operation.
inline constexpr std::int32_t kCryptoFailed = -5;
// A password hash string that is not in any form UVO reads.
inline constexpr std::int32_t kCryptoMalformed = -6;
// What a host refusal gives when the host left no error code: 4D's "memory full".
inline constexpr std::int32_t kHostMemoryFull = -108;

// The host's last error code, or kHostMemoryFull when it left none.
std::int32_t HostRefusal();

// BLOB argument `argument` takes exactly the bytes (a missing handle is made).
// 0, or the host's error code when it refused (the BLOB is then empty).
std::int32_t StoreBytes(const CommandCall& call, int argument, std::span<const std::uint8_t> bytes);

// Wipes a buffer that held a secret or something made from one
// (OPENSSL_cleanse, which the compiler does not take away).
void Wipe(void* data, std::size_t size);
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }
inline void Wipe(std::u16string& s) { Wipe(s.data(), s.size() * sizeof(char16_t)); }

// Stores ASCII text (a digest, a token, a hash string) into a host text
// record, wiping the copies made on the way when `secret`.
void SetAsciiText(abi::HostText* text, std::string_view ascii, bool secret);

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace uvo::crypto

namespace uvo::crypto {

// A byte buffer for a secret or something made from one (a derived key, a
// password's bytes): wiped when it goes.
class SecretBytes {
 public:
  explicit SecretBytes(std::size_t size = 0) : bytes_(size) {}
  ~SecretBytes() { Wipe(bytes_.data(), bytes_.size()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::span<std::uint8_t> Span() { return {bytes_.data(), bytes_.size()}; }
  std::span<const std::uint8_t> View() const { return {bytes_.data(), bytes_.size()}; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace uvo::crypto
