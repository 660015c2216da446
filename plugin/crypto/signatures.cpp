// Signatures and RSA-OAEP with the keys of the key table, over the bytes of
// BLOBs. The scheme comes from the algorithm table by name ("RS256",
// "ES256", "EdDSA", "RSA-OAEP-256" ...); a key that does not fit the scheme
// is refused before anything is signed, verified or encrypted.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "crypto/algorithms.h"
#include "crypto/crypto_results.h"
#include "crypto/keys.h"
#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::crypto {
namespace {

struct EcdsaSigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using EcdsaSig = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;


// The key and the scheme, once both are known to fit each other.
struct Signing {
  EVP_PKEY* key = nullptr;
  const Algorithm* scheme = nullptr;
  std::int32_t result = 0;
};

Signing FindSigning(std::int32_t id, std::u16string_view name, bool needPrivate) {
  Signing s;
  s.scheme = FindAlgorithm(AlgorithmKind::Signature, name);
  if (s.scheme == nullptr) return {nullptr, nullptr, kKeyUnknown};
  s.key = Keys().Find(id);
  if (s.key == nullptr) return {nullptr, nullptr, kKeyUnknown};
  const bool fits = EVP_PKEY_is_a(s.key, s.scheme->openssl) &&
                    (s.scheme->extra != kSchemeEcdsaRaw || 2 * CurveFieldLength(s.key) == s.scheme->size) &&
                    (!needPrivate || Keys().HasPrivate(id));
  if (!fits) return {nullptr, nullptr, kKeyWrongType};
  return s;
}

// A digest-sign or digest-verify context for the scheme's hash and padding.
std::unique_ptr<EVP_MD_CTX, MdCtxFree> Prepare(const Signing& s, bool sign) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return nullptr;
  const EVP_MD* md = s.scheme->digest != 0 ? FetchDigest(s.scheme->digest) : nullptr;
  if (s.scheme->digest != 0 && md == nullptr) return nullptr;
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  const int ready = sign ? EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, s.key)
                         : EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, s.key);
  if (ready != 1) return nullptr;
  if (s.scheme->extra == kSchemeRsaPss) {
    // JWS's PSS: MGF1 with the same hash, a salt as long as the hash. A
    // signature with another salt length verifies too (OpenSSL's "auto"),
    // as Python's cryptography signs with the longest salt by default.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, sign ? RSA_PSS_SALTLEN_DIGEST : RSA_PSS_SALTLEN_AUTO) != 1) {
      return nullptr;
    }
  }
  return ctx;
}

// r and s of a DER ECDSA signature side by side, each `field` bytes long.
bool DerToRaw(const unsigned char* der, std::size_t length, int field, std::string& raw) {
  const unsigned char* p = der;
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  if (!sig) return false;
  raw.assign(static_cast<std::size_t>(2 * field), '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  return BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, field) == field &&
         BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + field, field) == field;
}

// The DER form of r and s given side by side.
bool RawToDer(std::span<const std::uint8_t> raw, std::string& der) {
  const int field = static_cast<int>(raw.size() / 2);
  EcdsaSig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), field, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + field, field, nullptr);
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return false;
  der.assign(static_cast<std::size_t>(length), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  return i2d_ECDSA_SIG(sig.get(), &p) == length;
}

}  // namespace

// A key's signing contexts, one per scheme it has signed with: for Ed25519
// a digest-sign context (its one-shot signing starts afresh every time),
// for the others a signing context with the scheme's hash and padding set,
// which signs the digest UVO makes of the data.
struct SignerCache {
  std::vector<std::pair<const Algorithm*, std::unique_ptr<EVP_MD_CTX, MdCtxFree>>> whole;
  std::vector<std::pair<const Algorithm*, std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>>> digests;
};
void SignerCacheFree::operator()(SignerCache* cache) const { delete cache; }

namespace {

template <typename Ctx>
auto* Cached(std::vector<std::pair<const Algorithm*, Ctx>>& contexts, const Algorithm* scheme) {
  for (auto& [row, ctx] : contexts) {
    if (row == scheme) return ctx.get();
  }
  return static_cast<decltype(contexts.front().second.get())>(nullptr);
}

// A signing context for a scheme that signs a digest.
std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> DigestSigner(const Signing& s, const EVP_MD* md) {
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, s.key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return nullptr;
  if (s.scheme->extra == kSchemeRsaPss &&
      (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return nullptr;
  }
  return ctx;
}

// Signs with the key's cached context for the scheme (made on first use).
std::int32_t SignWith(const Signing& s, Signers& signers, std::span<const std::uint8_t> data, std::string& signature) {
  if (!signers) signers.reset(new SignerCache);
  static const std::uint8_t kNothing = 0;
  const unsigned char* bytes = data.empty() ? &kNothing : data.data();
  std::size_t length = 0;
  if (s.scheme->extra == kSchemeEdDsa) {
    EVP_MD_CTX* ctx = Cached(signers->whole, s.scheme);
    if (ctx == nullptr) {
      auto made = Prepare(s, true);
      if (!made) return kKeyFailed;
      ctx = made.get();
      signers->whole.emplace_back(s.scheme, std::move(made));
    }
    if (EVP_DigestSign(ctx, nullptr, &length, bytes, data.size()) != 1) return kKeyFailed;
    signature.assign(length, '\0');
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length, bytes, data.size()) != 1) {
      return kKeyFailed;
    }
    signature.resize(length);
    return 0;
  }
  const EVP_MD* md = FetchDigest(s.scheme->digest);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (md == nullptr || EVP_Digest(bytes, data.size(), digest, &digestLength, md, nullptr) != 1) return kKeyFailed;
  EVP_PKEY_CTX* ctx = Cached(signers->digests, s.scheme);
  if (ctx == nullptr) {
    auto made = DigestSigner(s, md);
    if (!made) return kKeyFailed;
    ctx = made.get();
    signers->digests.emplace_back(s.scheme, std::move(made));
  }
  if (EVP_PKEY_sign(ctx, nullptr, &length, digest, digestLength) != 1) return kKeyFailed;
  signature.assign(length, '\0');
  auto* out = reinterpret_cast<unsigned char*>(signature.data());
  if (EVP_PKEY_sign(ctx, out, &length, digest, digestLength) != 1) return kKeyFailed;
  signature.resize(length);
  if (s.scheme->extra == kSchemeEcdsaRaw) {
    std::string raw;
    if (!DerToRaw(out, length, s.scheme->size / 2, raw)) return kKeyFailed;
    signature = std::move(raw);
  }
  return 0;
}

}  // namespace

std::int32_t Sign(std::int32_t id, std::u16string_view name, std::span<const std::uint8_t> data, std::string& signature) {
  const Signing s = FindSigning(id, name, true);
  if (s.key == nullptr) return s.result;
  const OpenSslErrorMark mark;
  return SignWith(s, *Keys().SignersOf(id), data, signature);
}

std::int32_t Verify(std::int32_t id, std::u16string_view name, std::span<const std::uint8_t> data,
                    std::span<const std::uint8_t> signature) {
  const Signing s = FindSigning(id, name, false);
  if (s.key == nullptr) return s.result;
  const OpenSslErrorMark mark;
  std::string der;
  if (s.scheme->extra == kSchemeEcdsaRaw) {
    if (signature.size() != static_cast<std::size_t>(s.scheme->size) || !RawToDer(signature, der)) {
      return kKeyNotAuthentic;
    }
    signature = {reinterpret_cast<const std::uint8_t*>(der.data()), der.size()};
  }
  if (signature.empty()) return kKeyNotAuthentic;
  const auto ctx = Prepare(s, false);
  if (!ctx) return kKeyFailed;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1
             ? 0
             : kKeyNotAuthentic;
}

// RSA-OAEP with the row's hash (for OAEP and MGF1); decrypting needs the
// private part. The decrypted bytes are wiped when they go.
std::int32_t KeyCipher(std::int32_t id, std::u16string_view name, bool decrypt, std::span<const std::uint8_t> in,
                       WipedString& out) {
  const Algorithm* row = FindAlgorithm(AlgorithmKind::KeyEncryption, name);
  if (row == nullptr) return kKeyUnknown;
  EVP_PKEY* key = Keys().Find(id);
  if (key == nullptr) return kKeyUnknown;
  if (!EVP_PKEY_is_a(key, row->openssl) || (decrypt && !Keys().HasPrivate(id))) return kKeyWrongType;
  const OpenSslErrorMark mark;
  const EVP_MD* md = FetchDigest(row->digest);
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (md == nullptr || !ctx || (decrypt ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1) {
    return kKeyFailed;
  }
  // OpenSSL wants a pointer even for no bytes.
  static const std::uint8_t kNothing = 0;
  const unsigned char* from = in.empty() ? &kNothing : in.data();
  std::size_t length = 0;
  const auto run = [&](unsigned char* to) {
    return decrypt ? EVP_PKEY_decrypt(ctx.get(), to, &length, from, in.size())
                   : EVP_PKEY_encrypt(ctx.get(), to, &length, from, in.size());
  };
  if (run(nullptr) != 1) return decrypt ? kKeyNotAuthentic : kKeyFailed;
  out.assign(length, '\0');
  if (run(reinterpret_cast<unsigned char*>(out.data())) != 1) {
    out.Wipe();
    out.clear();
    // Too long a message to encrypt; a ciphertext that does not decrypt.
    return decrypt ? kKeyNotAuthentic : kKeyFailed;
  }
  out.resize(length);
  return 0;
}

}  // namespace uvo::crypto

namespace uvo::commands {

void UVO_SignBLOB(CommandCall& call) {
  std::string signature;
  std::int32_t result;
  {
    const LockedHandle data(*call.Blob(3));
    if (data.Refused()) return call.ReturnLongint(crypto::HostRefusal());
    result = crypto::Sign(call.Longint(1), TextView(call.Text(2)), data.Bytes(), signature);
  }
  if (result == 0) result = crypto::StoreBytes(call, 4, crypto::AsBytes(signature));
  call.ReturnLongint(result);
}

void UVO_VerifyBLOB(CommandCall& call) {
  const LockedHandle data(*call.Blob(3));
  const LockedHandle signature(*call.Blob(4));
  if (data.Refused() || signature.Refused()) return call.ReturnLongint(crypto::HostRefusal());
  call.ReturnLongint(crypto::Verify(call.Longint(1), TextView(call.Text(2)), data.Bytes(), signature.Bytes()));
}

namespace {

void KeyCipherCommand(CommandCall& call, bool decrypt) {
  crypto::WipedString out;
  std::int32_t result;
  {
    const LockedHandle data(*call.Blob(3));
    if (data.Refused()) return call.ReturnLongint(crypto::HostRefusal());
    result = crypto::KeyCipher(call.Longint(1), TextView(call.Text(2)), decrypt, data.Bytes(), out);
  }
  if (result == 0) result = crypto::StoreBytes(call, 3, crypto::AsBytes(out));
  call.ReturnLongint(result);
}

}  // namespace

void UVO_KeyEncryptBLOB(CommandCall& call) { KeyCipherCommand(call, false); }
void UVO_KeyDecryptBLOB(CommandCall& call) { KeyCipherCommand(call, true); }

}  // namespace uvo::commands
