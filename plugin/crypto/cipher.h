// Symmetric ciphers of libmcrypt over the bytes of a BLOB, in place.
//
// No key derivation, no authentication, no padding scheme beyond zero bytes:
// the key is the byte form of the key text, and the ciphertext is the
// plaintext rounded up to the cipher's block size with zero bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "uvo/host_abi.h"

namespace uvo::crypto {

// Result codes besides 0 (success) and the library's own.
inline constexpr std::int32_t kCipherOpenFailed = -1;
inline constexpr std::int32_t kCipherUnknown = -2;
inline constexpr std::int32_t kCipherKeyEmpty = -3;
inline constexpr std::int32_t kCipherModeUnknown = -4;
// Decrypting in a block mode (cbc, ecb) a ciphertext that is not a whole
// number of blocks: refused before anything is decrypted. The code is UVO's
// "input ended early", outside the range of libmcrypt's own codes (-1 to -6).
inline constexpr std::int32_t kCipherPartialBlock = -7;

// Encrypts or decrypts the BLOB's bytes in place with the cipher and mode
// numbers of UVO's tables. The key and initialisation vector texts become
// bytes in the character set `charset` (100 or 7). With stripZeros, a
// decrypted BLOB is cut after its last non-zero byte. Returns 0 for success
// and for a BLOB without bytes, or a negative result code (a host refusal:
// the host's error code); after a failure the BLOB is untouched.
std::int32_t CipherBLOB(abi::HostHandle blob, std::u16string_view key, std::u16string_view iv,
                        std::int32_t cipher, std::int32_t mode, bool decrypt, std::int32_t charset,
                        bool stripZeros);

}  // namespace uvo::crypto
