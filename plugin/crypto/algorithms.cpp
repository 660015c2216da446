#include "crypto/algorithms.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <iterator>

namespace uvo::crypto {

namespace {

using K = AlgorithmKind;

// The rows, kind by kind. See algorithms.h for how to add one.
constexpr Algorithm kAlgorithmRows[] = {
    // Digests: the digest codes, then the names. The first row of a code
    // gives its canonical name.
    {K::Digest, kDigestSha1, "SHA-1", "SHA1", 20, 1, 0},
    {K::Digest, kDigestMd4, "MD4", "MD4", 16, 0, 0},  // no keyed form: not in the default provider
    {K::Digest, kDigestMd5, "MD5", "MD5", 16, 1, 0},
    {K::Digest, kDigestSha1Again, "SHA-1", "SHA1", 20, 1, 0},
    {K::Digest, kDigestRipemd160, "RIPEMD-160", "RIPEMD160", 20, 1, 0},
    {K::Digest, kDigestCrc32, "CRC-32", nullptr, 4, 0, 0},
    {K::Digest, kDigestAdler32, "Adler-32", nullptr, 4, 0, 0},
    {K::Digest, kDigestSha224, "SHA-224", "SHA2-224", 28, 1, 0},
    {K::Digest, kDigestSha256, "SHA-256", "SHA2-256", 32, 1, 0},
    {K::Digest, kDigestSha384, "SHA-384", "SHA2-384", 48, 1, 0},
    {K::Digest, kDigestSha512, "SHA-512", "SHA2-512", 64, 1, 0},
    // Digest aliases, as OpenSSL and Python spell them.
    {K::Digest, kDigestSha1, "SHA1", "SHA1", 20, 1, 0},
    {K::Digest, kDigestRipemd160, "RIPEMD160", "RIPEMD160", 20, 1, 0},
    {K::Digest, kDigestSha224, "SHA224", "SHA2-224", 28, 1, 0},
    {K::Digest, kDigestSha256, "SHA256", "SHA2-256", 32, 1, 0},
    {K::Digest, kDigestSha384, "SHA384", "SHA2-384", 48, 1, 0},
    {K::Digest, kDigestSha512, "SHA512", "SHA2-512", 64, 1, 0},

    // Signature schemes: the JWS names (RFC 7518, 8037), and the DER form of
    // ECDSA (any curve) by OpenSSL's names.
    {K::Signature, 0, "RS256", "RSA", 0, kSchemeRsaPkcs1, kDigestSha256},
    {K::Signature, 0, "RS384", "RSA", 0, kSchemeRsaPkcs1, kDigestSha384},
    {K::Signature, 0, "RS512", "RSA", 0, kSchemeRsaPkcs1, kDigestSha512},
    {K::Signature, 0, "PS256", "RSA", 0, kSchemeRsaPss, kDigestSha256},
    {K::Signature, 0, "PS384", "RSA", 0, kSchemeRsaPss, kDigestSha384},
    {K::Signature, 0, "PS512", "RSA", 0, kSchemeRsaPss, kDigestSha512},
    {K::Signature, 0, "ES256", "EC", 64, kSchemeEcdsaRaw, kDigestSha256},
    {K::Signature, 0, "ES384", "EC", 96, kSchemeEcdsaRaw, kDigestSha384},
    {K::Signature, 0, "ES512", "EC", 132, kSchemeEcdsaRaw, kDigestSha512},
    {K::Signature, 0, "ECDSA-SHA256", "EC", 0, kSchemeEcdsaDer, kDigestSha256},
    {K::Signature, 0, "ECDSA-SHA384", "EC", 0, kSchemeEcdsaDer, kDigestSha384},
    {K::Signature, 0, "ECDSA-SHA512", "EC", 0, kSchemeEcdsaDer, kDigestSha512},
    {K::Signature, 0, "EdDSA", "ED25519", 64, kSchemeEdDsa, 0},
    {K::Signature, 0, "Ed25519", "ED25519", 64, kSchemeEdDsa, 0},

    // AEAD ciphers: key length, tag length.
    {K::Aead, 0, "AES-128-GCM", "AES-128-GCM", 16, 16, 0},
    {K::Aead, 0, "AES-192-GCM", "AES-192-GCM", 24, 16, 0},
    {K::Aead, 0, "AES-256-GCM", "AES-256-GCM", 32, 16, 0},
    {K::Aead, 0, "ChaCha20-Poly1305", "ChaCha20-Poly1305", 32, 16, 0},

    // Curves, by their JOSE names first (the names keys report), then by the
    // names of SEC 2 and OpenSSL.
    {K::Curve, 0, "P-256", "P-256", 32, 0, 0},
    {K::Curve, 0, "P-384", "P-384", 48, 0, 0},
    {K::Curve, 0, "P-521", "P-521", 66, 0, 0},
    {K::Curve, 0, "Ed25519", "ED25519", 32, 1, 0},
    {K::Curve, 0, "secp256r1", "P-256", 32, 0, 0},
    {K::Curve, 0, "prime256v1", "P-256", 32, 0, 0},
    {K::Curve, 0, "secp384r1", "P-384", 48, 0, 0},
    {K::Curve, 0, "secp521r1", "P-521", 66, 0, 0},

    // Key types that are not curves: the RSA sizes UVO_KeyGenerate makes.
    {K::KeyType, 0, "RSA", "RSA", 2048, 4096, 0},

    // Encryption with a public key (JWE names).
    {K::KeyEncryption, 0, "RSA-OAEP", "RSA", 0, 0, kDigestSha1},
    {K::KeyEncryption, 0, "RSA-OAEP-256", "RSA", 0, 0, kDigestSha256},
    {K::KeyEncryption, 0, "RSA-OAEP-384", "RSA", 0, 0, kDigestSha384},
    {K::KeyEncryption, 0, "RSA-OAEP-512", "RSA", 0, 0, kDigestSha512},
};

constexpr std::size_t kRowCount = std::size(kAlgorithmRows);

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// OpenSSL objects fetched once per row, freed when the plug-in is unloaded.
// OpenSSL is initialised before the cache is made, so that its own clean-up
// at exit (registered then) runs after the cache's destructor.
class FetchCache {
 public:
  FetchCache() { OPENSSL_init_crypto(0, nullptr); }
  ~FetchCache() {
    for (EVP_MAC_CTX* mac : hmacs_) EVP_MAC_CTX_free(mac);
    for (EVP_MD* md : digests_) EVP_MD_free(md);
    EVP_MAC_free(hmac_);
  }
  FetchCache(const FetchCache&) = delete;
  FetchCache& operator=(const FetchCache&) = delete;

  const EVP_MD* Digest(std::size_t row) {
    if (!tried_[row]) {
      tried_[row] = true;
      // A missing algorithm leaves an error on OpenSSL's queue; it is not
      // the caller's to report.
      ERR_set_mark();
      digests_[row] = EVP_MD_fetch(nullptr, kAlgorithmRows[row].openssl, nullptr);
      ERR_pop_to_mark();
    }
    return digests_[row];
  }
  EVP_MAC* Hmac() {
    if (hmac_ == nullptr) hmac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return hmac_;
  }
  // An HMAC context set to the row's digest, which NewHmac copies; made
  // once (setting the digest by name is a fetch of its own).
  const EVP_MAC_CTX* HmacTemplate(std::size_t row) {
    if (!hmacTried_[row]) {
      hmacTried_[row] = true;
      EVP_MAC* mac = Hmac();
      if (mac == nullptr || Digest(row) == nullptr) return nullptr;
      EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                                 OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kAlgorithmRows[row].openssl), 0),
                             OSSL_PARAM_construct_end()};
      ERR_set_mark();
      if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        ctx = nullptr;
      }
      ERR_pop_to_mark();
      hmacs_[row] = ctx;
    }
    return hmacs_[row];
  }

 private:
  std::array<EVP_MD*, kRowCount> digests_{};
  std::array<bool, kRowCount> tried_{};
  std::array<EVP_MAC_CTX*, kRowCount> hmacs_{};
  std::array<bool, kRowCount> hmacTried_{};
  EVP_MAC* hmac_ = nullptr;
};

FetchCache& Cache() {
  static FetchCache cache;
  return cache;
}

}  // namespace

const Algorithm* FindAlgorithm(AlgorithmKind kind, std::int32_t code) {
  for (const Algorithm& row : kAlgorithmRows) {
    if (row.kind == kind && row.code == code && code != 0) return &row;
  }
  return nullptr;
}

const Algorithm* FindAlgorithm(AlgorithmKind kind, std::string_view name) {
  for (const Algorithm& row : kAlgorithmRows) {
    if (row.kind == kind && SameName(row.name, name)) return &row;
  }
  return nullptr;
}

const Algorithm* FindAlgorithm(AlgorithmKind kind, std::u16string_view name) {
  std::string ascii;
  ascii.reserve(name.size());
  for (const char16_t unit : name) {
    if (unit == 0 || unit > 0x7F) return nullptr;
    ascii.push_back(static_cast<char>(unit));
  }
  return FindAlgorithm(kind, std::string_view(ascii));
}

const EVP_MD* FetchDigest(const Algorithm& digest) {
  if (digest.kind != AlgorithmKind::Digest || digest.openssl == nullptr) return nullptr;
  return Cache().Digest(static_cast<std::size_t>(&digest - kAlgorithmRows));
}

const EVP_MD* FetchDigest(std::int32_t code) {
  const Algorithm* row = FindAlgorithm(AlgorithmKind::Digest, code);
  return row != nullptr ? FetchDigest(*row) : nullptr;
}

EVP_MAC* FetchHmac() { return Cache().Hmac(); }

EVP_MAC_CTX* NewHmac(const Algorithm& digest) {
  if (digest.kind != AlgorithmKind::Digest || digest.extra != 1 || digest.openssl == nullptr) return nullptr;
  const EVP_MAC_CTX* pattern = Cache().HmacTemplate(static_cast<std::size_t>(&digest - kAlgorithmRows));
  // EVP_MAC_CTX_dup takes a non-const context it does not change.
  return pattern != nullptr ? EVP_MAC_CTX_dup(const_cast<EVP_MAC_CTX*>(pattern)) : nullptr;
}

}  // namespace uvo::crypto
