// Authenticated encryption over bytes in place: the Aead rows of the
// algorithm table (AES-128/192/256-GCM, ChaCha20-Poly1305).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace uvo::crypto {

// Whether the cipher named takes a key and a nonce of these lengths: 0,
// kKeyUnknown or kKeyBadLength. The key must be the cipher's
// length; the nonce 12 bytes for ChaCha20-Poly1305, 1 to 128 for GCM (12 is
// GCM's own length, the one to use).
std::int32_t CheckAead(std::u16string_view name, std::size_t keyLength, std::size_t nonceLength);

// Encrypts the data in place and writes the 16-byte tag, or decrypts it in
// place when the tag checks: 0, CheckAead's refusals, kKeyBadLength for a
// tag that is not 16 bytes, kKeyNotAuthentic when the tag does not match
// (the data is then the ciphertext again), kKeyFailed.
std::int32_t SealOrOpen(std::u16string_view name, bool encrypt, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                        std::span<std::uint8_t> data, std::span<std::uint8_t> tag);

}  // namespace uvo::crypto
