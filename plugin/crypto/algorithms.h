// The algorithms UVO's cryptographic commands name, in one table.
//
// A command names an algorithm by a code (the digest codes 1, 5, 256 ...)
// or by a name ("SHA-256", "HS256", "AES-256-GCM", "P-256"), and finds its
// row here: what kind of algorithm it is, the name OpenSSL fetches it by,
// and its sizes. Commands of every kind share the table, so that one code
// or name means the same algorithm wherever it is given.
//
// Adding an algorithm: add a row to kAlgorithmRows in algorithms.cpp, of
// the kind it is, with
//   - code: the number commands take for it; digest rows use the digest
//     codes the commands already document; another kind may leave it 0
//     (found by name only), or give numbers of its own (codes are looked
//     up within a kind, so one number may serve two kinds);
//   - name: the name commands take, compared without regard to ASCII case;
//     an alias is a second row with the same code and fields;
//   - openssl: the name OpenSSL 3 fetches it by (EVP_MD_fetch,
//     EVP_CIPHER_fetch, EVP_PKEY group or key type name); null where
//     OpenSSL has no object for it (the zlib checksums);
//   - size and extra: what the kind's comment below says they hold;
//   - digest: for the kinds that hash (signature schemes), the digest code
//     of the hash, or 0.
// Lookups take the first matching row, so the row that comes first for a
// code is the one whose name a code stands for.
#pragma once

#include <cstdint>
#include <string_view>

#include <openssl/types.h>

namespace uvo::crypto {

enum class AlgorithmKind : std::uint8_t {
  // size: digest length in bytes; extra: 1 when it has a keyed (HMAC) form.
  Digest,
  // size: the signature's length in bytes where it is fixed (0: depends on
  // the key); extra: the scheme's padding or encoding, as its unit defines.
  Signature,
  // size: key length in bytes; extra: tag length in bytes (the nonce length
  // is that of the row's openssl cipher).
  Aead,
  // size: the field's length in bytes (the length of one coordinate);
  // extra: unused.
  Curve,
};

struct Algorithm {
  AlgorithmKind kind;
  std::int32_t code;
  std::string_view name;
  const char* openssl;
  std::int32_t size;
  std::int32_t extra;
  std::int32_t digest;
};

// The row of that kind with that code, or null.
const Algorithm* FindAlgorithm(AlgorithmKind kind, std::int32_t code);
// The row of that kind with that name (ASCII case ignored), or null.
const Algorithm* FindAlgorithm(AlgorithmKind kind, std::string_view name);
// The same for a host text; a name with a character outside ASCII is none.
const Algorithm* FindAlgorithm(AlgorithmKind kind, std::u16string_view name);

// OpenSSL's digest for a digest row, fetched once from the default provider
// and kept until the plug-in is unloaded; null for a row OpenSSL's default
// provider lacks (MD4, RIPEMD-160 on some builds) or that is no hash (the
// checksums). The caller does not free it.
const EVP_MD* FetchDigest(const Algorithm& digest);
// The digest for a digest code, or null: FindAlgorithm and FetchDigest.
const EVP_MD* FetchDigest(std::int32_t code);
// OpenSSL's HMAC, fetched once and kept as FetchDigest's digests are.
EVP_MAC* FetchHmac();
// A new HMAC context set to a digest row's hash and not yet keyed (key it
// with EVP_MAC_init and no parameters); the caller frees it with
// EVP_MAC_CTX_free, which wipes the key. Null for a row without a keyed form
// or one OpenSSL's default provider lacks (MD4).
EVP_MAC_CTX* NewHmac(const Algorithm& digest);

// Digest codes, as the commands document them.
inline constexpr std::int32_t kDigestSha1 = 1;
inline constexpr std::int32_t kDigestMd4 = 4;
inline constexpr std::int32_t kDigestMd5 = 5;
inline constexpr std::int32_t kDigestSha1Again = 9;
inline constexpr std::int32_t kDigestRipemd160 = 10;
inline constexpr std::int32_t kDigestCrc32 = 100;
inline constexpr std::int32_t kDigestAdler32 = 101;
inline constexpr std::int32_t kDigestSha224 = 224;
inline constexpr std::int32_t kDigestSha256 = 256;
inline constexpr std::int32_t kDigestSha384 = 384;
inline constexpr std::int32_t kDigestSha512 = 512;
// The largest digest any row gives, in bytes.
inline constexpr std::size_t kLargestDigest = 64;

}  // namespace uvo::crypto
