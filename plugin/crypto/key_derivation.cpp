/*
 * Derives keys with OpenSSL's PBKDF2, HKDF and scrypt and stores them in BLOB arguments. Each
 * command locks its input BLOBs, gives up if the host refused one, and hands DeriveInto a lambda
 * that calls the matching derivation. That function checks its arguments, describes them in an
 * OSSL_PARAM array and runs Derive on a fresh context; the result code travels back up, and
 * DeriveInto stores the key only on kCryptoDone. The parameter arrays hold pointers, not copies,
 * so the locked inputs and the local variables they name must outlive the Derive call.
 */
#include "crypto/key_derivation.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <new>

#include "crypto/algorithms.h"
#include "crypto/crypto_results.h"
#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::crypto {
namespace {

// OpenSSL takes a null pointer with a zero length as "not given" in places;
// an empty password, salt or key is given, so it points here.
std::uint8_t* BytesOrEmpty(std::span<const std::uint8_t> bytes) {
  // The const is cast away only because OSSL_PARAM uses one pointer type for input and output; as
  // inputs these bytes are read, not written.
  static std::uint8_t kEmpty = 0;
  return bytes.empty() ? &kEmpty : const_cast<std::uint8_t*>(bytes.data());
}

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }  // wipes the key material it holds
};
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// Null when the algorithm cannot be fetched or the context cannot be made; Derive turns a null
// context into kCryptoFailed, so callers need no check of their own.
KdfCtx NewKdf(const char* name) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
  if (kdf == nullptr) return nullptr;
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);  // the context keeps its own reference
  return ctx;
}

// Runs the derivation; a failure leaves out wiped and OpenSSL's error queue
// as it was before.
std::int32_t Derive(EVP_KDF_CTX* ctx, const OSSL_PARAM* params, std::span<std::uint8_t> out) {
  // The mark lets the pop drop just the errors raised by this derivation and keep those queued
  // earlier.
  ERR_set_mark();
  const bool done = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  ERR_pop_to_mark();
  if (!done) Wipe(out.data(), out.size());
  return done ? kCryptoDone : kCryptoFailed;
}

// The row of a digest that can be used with HMAC, or null when the code is unknown, its row is not
// marked with extra 1, or OpenSSL cannot supply it. PBKDF2 and HKDF both build on HMAC, so both
// start here.
const Algorithm* KeyedDigest(std::int32_t digest) {
  const Algorithm* row = FindAlgorithm(AlgorithmKind::Digest, digest);
  return row != nullptr && row->extra == 1 && FetchDigest(*row) != nullptr ? row : nullptr;
}

// The length 0 makes OpenSSL measure the name itself, so it must be null-terminated.
OSSL_PARAM DigestParam(const Algorithm& row) {
  return OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(row.openssl), 0);
}

OSSL_PARAM OctetParam(const char* key, std::span<const std::uint8_t> bytes) {
  return OSSL_PARAM_construct_octet_string(key, BytesOrEmpty(bytes), bytes.size());
}

}  // namespace

// The answer 0 doubles as "no keyed form", which UVO_DeriveKeyHKDF uses to test the algorithm
// code.
std::size_t HmacLength(std::int32_t digest) {
  const Algorithm* row = KeyedDigest(digest);
  return row != nullptr ? static_cast<std::size_t>(row->size) : 0;
}

std::int32_t DerivePbkdf2(std::int32_t digest, std::span<const std::uint8_t> password,
                          std::span<const std::uint8_t> salt, std::int64_t iterations, std::span<std::uint8_t> out) {
  const Algorithm* row = KeyedDigest(digest);
  if (row == nullptr) return kCryptoUnknownAlgorithm;
  if (out.empty() || out.size() > kMaxDerivedKey) return kCryptoBadLength;
  // The range is checked while the count is still signed, so a negative one is refused instead of
  // turning into a huge unsigned count in the cast below.
  if (iterations < 1 || iterations > 0xFFFFFFFFll) return kCryptoBadCost;
  auto iter = static_cast<std::uint64_t>(iterations);
  // "pkcs5" 1 turns off SP 800-132's lower bounds (salt, iterations, key
  // length), which RFC 8018 does not have; the default provider's default,
  // said here so that a changed default changes nothing.
  int noLowerBounds = 1;
  const OSSL_PARAM params[] = {DigestParam(*row),
                               OctetParam(OSSL_KDF_PARAM_PASSWORD, password),
                               OctetParam(OSSL_KDF_PARAM_SALT, salt),
                               OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
                               OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &noLowerBounds),
                               OSSL_PARAM_construct_end()};
  // The temporary context lives until the end of this full expression, so the raw pointer stays
  // valid throughout Derive.
  return Derive(NewKdf("PBKDF2").get(), params, out);
}

std::int32_t DeriveHkdf(std::int32_t digest, std::int32_t mode, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info,
                        std::span<std::uint8_t> out) {
  const Algorithm* row = KeyedDigest(digest);
  if (row == nullptr) return kCryptoUnknownAlgorithm;
  const auto hashLength = static_cast<std::size_t>(row->size);
  int opensslMode = 0;
  switch (mode) {
    case kHkdfExtractAndExpand:
      opensslMode = EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
      break;
    case kHkdfExtract:
      opensslMode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
      break;
    case kHkdfExpand:
      opensslMode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
      break;
    default:
      return kCryptoUnknownAlgorithm;
  }
  // Extract gives exactly one hash block. Expand numbers its blocks with a single byte starting at
  // 1, so it ends at 255 of them: 255 * 32 = 8160 bytes for SHA-256.
  if (mode == kHkdfExtract ? out.size() != hashLength : (out.empty() || out.size() > 255 * hashLength)) {
    return kCryptoBadLength;
  }
  // Six slots are just enough for extract-and-expand: digest, mode, key, salt, info and the end
  // marker. A further parameter needs a larger array.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = DigestParam(*row);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &opensslMode);
  params[n++] = OctetParam(OSSL_KDF_PARAM_KEY, key);
  // Salt belongs to the extract step and info to the expand step, so each is left out of the mode
  // that lacks its step. In expand alone, the key is the pseudorandom key that an extract gave.
  if (mode != kHkdfExpand) params[n++] = OctetParam(OSSL_KDF_PARAM_SALT, salt);
  if (mode != kHkdfExtract) params[n++] = OctetParam(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  return Derive(NewKdf("HKDF").get(), params, out);
}

std::int32_t CheckScryptCost(std::uint64_t n, std::uint64_t r, std::uint64_t p) {
  // A power of two has a single bit set, so n & (n - 1) clears it to 0: 16384 & 16383 is 0, while
  // 12 & 11 is 8 and is refused.
  if (n < 2 || (n & (n - 1)) != 0 || r < 1 || p < 1) return kCryptoBadCost;
  // RFC 7914: p <= (2^32 - 1) * 32 / (128 * r), and N < 2^(128 * r / 8).
  if (r > (1u << 30) || p > (1u << 30) || r * p >= (1ull << 30)) return kCryptoBadCost;
  // With r = 1, N must stay below 2^16 = 65536. From r = 4 on the bound is 2^64 or more, which a
  // 64-bit N cannot reach and a 64-bit shift cannot express, hence the test of r first.
  if (r < 4 && n >= (1ull << (16 * r))) return kCryptoBadCost;
  // 128 * r * (N + 2) for the table, 128 * r * p for the blocks.
  if (n > kScryptMemoryLimit) return kCryptoMemoryLimit;
  // N = 16384, r = 8, p = 1 needs 1024 * 16387 = 16780288 bytes. The product can wrap round in 64
  // bits; dividing it back then gives less than n + 2 + p, which the next line catches.
  const std::uint64_t memory = 128 * r * (n + 2 + p);
  if (memory / 128 / r != n + 2 + p || memory > kScryptMemoryLimit) return kCryptoMemoryLimit;
  return kCryptoDone;
}

std::int32_t DeriveScrypt(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                          std::uint64_t n, std::uint64_t r, std::uint64_t p, std::span<std::uint8_t> out) {
  if (out.empty() || out.size() > kMaxDerivedKey) return kCryptoBadLength;
  if (const std::int32_t cost = CheckScryptCost(n, r, p); cost != kCryptoDone) return cost;
  // OpenSSL counts the memory its own way; its limit is UVO's with room to spare.
  std::uint64_t maxmem = kScryptMemoryLimit + (1u << 20);
  // CheckScryptCost has held r and p to 2^30 at most, so narrowing them loses nothing.
  auto r32 = static_cast<std::uint32_t>(r);
  auto p32 = static_cast<std::uint32_t>(p);
  const OSSL_PARAM params[] = {OctetParam(OSSL_KDF_PARAM_PASSWORD, password),
                               OctetParam(OSSL_KDF_PARAM_SALT, salt),
                               OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
                               OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r32),
                               OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p32),
                               OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
                               OSSL_PARAM_construct_end()};
  return Derive(NewKdf("SCRYPT").get(), params, out);
}

}  // namespace uvo::crypto

namespace uvo::commands {
namespace {

// A derived key of `length` bytes made by derive into BLOB argument `argument`:
// the length, or the failure (the BLOB is then left as it was).
template <typename Derivation>
std::int32_t DeriveInto(const CommandCall& call, int argument, std::int32_t length, Derivation derive) {
  // Checked before the allocation, since a negative length cast to std::size_t would ask for an
  // enormous buffer.
  if (length < 1 || static_cast<std::size_t>(length) > crypto::kMaxDerivedKey) return crypto::kCryptoBadLength;
  try {
    crypto::SecretBytes key(static_cast<std::size_t>(length));
    std::int32_t result = derive(key.Span());
    if (result == crypto::kCryptoDone) result = crypto::StoreBytes(call, argument, key.View());
    return result == crypto::kCryptoDone ? length : result;
  } catch (const std::bad_alloc&) {
    return crypto::kHostMemoryFull;
  }
}

}  // namespace

// The lambda runs inside DeriveInto, while both handles are still in scope, so the spans it takes
// from them stay valid during the derivation.
void UVO_DeriveKeyPBKDF2(CommandCall& call) {
  const LockedHandle password(*call.Blob(2));
  const LockedHandle salt(*call.Blob(3));
  if (password.Refused() || salt.Refused()) return call.ReturnLongint(crypto::HostRefusal());
  call.ReturnLongint(DeriveInto(call, 6, call.Longint(5), [&](std::span<std::uint8_t> out) {
    return crypto::DerivePbkdf2(call.Longint(1), password.Bytes(), salt.Bytes(), call.Longint(4), out);
  }));
}

// Extract alone gives the hash's length whatever the length asked for (0 is
// the usual way to say so).
void UVO_DeriveKeyHKDF(CommandCall& call) {
  const LockedHandle key(*call.Blob(3));
  const LockedHandle salt(*call.Blob(4));
  const LockedHandle info(*call.Blob(5));
  if (key.Refused() || salt.Refused() || info.Refused()) return call.ReturnLongint(crypto::HostRefusal());
  const std::int32_t algorithm = call.Longint(1);
  const std::int32_t mode = call.Longint(2);
  std::int32_t length = call.Longint(6);
  const bool knownMode = mode == crypto::kHkdfExtractAndExpand || mode == crypto::kHkdfExtract || mode == crypto::kHkdfExpand;
  // Mode and algorithm are settled before the length, so an unknown code is reported as such even
  // when the length is bad too, and HmacLength is known not to be 0 when extract takes its length
  // from it (32 for SHA-256).
  if (!knownMode || crypto::HmacLength(algorithm) == 0) return call.ReturnLongint(crypto::kCryptoUnknownAlgorithm);
  if (mode == crypto::kHkdfExtract) length = static_cast<std::int32_t>(crypto::HmacLength(algorithm));
  call.ReturnLongint(DeriveInto(call, 7, length, [&](std::span<std::uint8_t> out) {
    return crypto::DeriveHkdf(algorithm, mode, key.Bytes(), salt.Bytes(), info.Bytes(), out);
  }));
}

void UVO_DeriveKeyScrypt(CommandCall& call) {
  const LockedHandle password(*call.Blob(1));
  const LockedHandle salt(*call.Blob(2));
  if (password.Refused() || salt.Refused()) return call.ReturnLongint(crypto::HostRefusal());
  const std::int32_t n = call.Longint(3), r = call.Longint(4), p = call.Longint(5);
  // Refused before the casts to unsigned, which would turn -1 into 18446744073709551615; zeros
  // pass on to CheckScryptCost, which refuses them.
  if (n < 0 || r < 0 || p < 0) return call.ReturnLongint(crypto::kCryptoBadCost);
  call.ReturnLongint(DeriveInto(call, 7, call.Longint(6), [&](std::span<std::uint8_t> out) {
    return crypto::DeriveScrypt(password.Bytes(), salt.Bytes(), static_cast<std::uint64_t>(n),
                                static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(p), out);
  }));
}

}  // namespace uvo::commands
