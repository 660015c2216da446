// Authenticated encryption (AES-GCM, ChaCha20-Poly1305) over a BLOB's bytes
// in place, with a key, a nonce and additional data given as BLOBs and the
// 16-byte tag apart.
//
// Decryption releases no plaintext unless the tag checks: the bytes are
// decrypted in place and, when the tag turns out wrong, encrypted back with
// the same key and nonce (both ciphers are counter modes, so this gives the
// ciphertext again, byte for byte). The BLOB is thus either the plaintext
// or exactly what it was.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <iterator>
#include <memory>

#include "crypto/aead.h"
#include "crypto/algorithms.h"
#include "crypto/crypto_results.h"
#include "crypto/keys.h"
#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::crypto {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The ciphers of the Aead rows, fetched once each and kept until unload.
class CipherCache {
 public:
  ~CipherCache() {
    for (auto& [row, cipher] : ciphers_) EVP_CIPHER_free(cipher);
  }
  const EVP_CIPHER* Fetch(const Algorithm& row) {
    for (auto& [known, cipher] : ciphers_) {
      if (known == &row) return cipher;
    }
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, row.openssl, nullptr);
    if (cipher != nullptr && used_ < ciphers_.size()) ciphers_[used_++] = {&row, cipher};
    return cipher;
  }

 private:
  std::array<std::pair<const Algorithm*, EVP_CIPHER*>, 8> ciphers_{};
  std::size_t used_ = 0;
};

const EVP_CIPHER* FetchCipher(const Algorithm& row) {
  // As for the key table: OpenSSL's clean-up at exit runs after the cache's.
  static const bool initialised = OPENSSL_init_crypto(0, nullptr) == 1;
  static CipherCache cache;
  (void)initialised;
  return cache.Fetch(row);
}

constexpr std::size_t kTagLength = 16;
constexpr std::size_t kLargestGcmNonce = 128;

// A context keyed for one direction, or null.
CipherCtx Keyed(const EVP_CIPHER* cipher, bool encrypt, std::span<const std::uint8_t> key,
                std::span<const std::uint8_t> nonce) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1) return nullptr;
  if (nonce.size() != static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher)) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1) {
    return nullptr;
  }
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), nonce.data(), -1, nullptr) != 1) return nullptr;
  return ctx;
}

// Runs the bytes through the context in place.
bool Transform(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const int piece = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    int written = 0;
    if (EVP_CipherUpdate(ctx, data, &written, data, piece) != 1 || written != piece) return false;
    data += piece;
    size -= static_cast<std::size_t>(piece);
  }
  return true;
}

}  // namespace

std::int32_t CheckAead(std::u16string_view name, std::size_t keyLength, std::size_t nonceLength) {
  const Algorithm* row = FindAlgorithm(AlgorithmKind::Aead, name);
  if (row == nullptr) return kKeyUnknown;
  const EVP_CIPHER* cipher = FetchCipher(*row);
  if (cipher == nullptr) return kKeyFailed;
  const bool gcm = EVP_CIPHER_get_mode(cipher) == EVP_CIPH_GCM_MODE;
  const auto standardNonce = static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher));
  // GCM takes nonces of other lengths too (NIST SP 800-38D); ChaCha20-Poly1305 only its own.
  const bool nonceFits = gcm ? nonceLength > 0 && nonceLength <= kLargestGcmNonce : nonceLength == standardNonce;
  return keyLength == static_cast<std::size_t>(row->size) && nonceFits ? 0 : kKeyBadLength;
}

std::int32_t SealOrOpen(std::u16string_view name, bool encrypt, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                        std::span<std::uint8_t> data, std::span<std::uint8_t> tag) {
  if (const std::int32_t fit = CheckAead(name, key.size(), nonce.size()); fit != 0) return fit;
  if (tag.size() != kTagLength) return kKeyBadLength;
  const OpenSslErrorMark mark;
  const EVP_CIPHER* cipher = FetchCipher(*FindAlgorithm(AlgorithmKind::Aead, name));
  CipherCtx ctx = Keyed(cipher, encrypt, key, nonce);
  if (!ctx) return kKeyFailed;
  int written = 0;
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1) {
    return kKeyFailed;
  }
  if (!Transform(ctx.get(), data.data(), data.size())) return kKeyFailed;
  if (encrypt) {
    unsigned char end[1];
    if (EVP_CipherFinal_ex(ctx.get(), end, &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLength), tag.data()) != 1) {
      return kKeyFailed;
    }
    return 0;
  }
  unsigned char end[1];
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength), tag.data()) == 1 &&
      EVP_CipherFinal_ex(ctx.get(), end, &written) == 1) {
    return 0;
  }
  // A wrong tag: the ciphertext goes back, or, should that fail, nothing.
  CipherCtx back = Keyed(cipher, true, key, nonce);
  if (!back || !Transform(back.get(), data.data(), data.size())) OPENSSL_cleanse(data.data(), data.size());
  return kKeyNotAuthentic;
}

}  // namespace uvo::crypto

namespace uvo::commands {
namespace {

// Parameters: 1 algorithm, 2 key, 3 nonce, 4 additional data, 5 data (in
// place), 6 tag (out when encrypting, in when decrypting). Every handle is
// locked, and the tag's made and sized, before a byte changes, so that no
// host refusal can leave the data half done.
void AeadCommand(CommandCall& call, bool encrypt) {
  const HostHandle keyHandle = *call.Blob(2);
  const HostHandle nonceHandle = *call.Blob(3);
  const std::int32_t fit = crypto::CheckAead(
      TextView(call.Text(1)), keyHandle != nullptr ? static_cast<std::size_t>(host::HostGetHandleSize(keyHandle)) : 0,
      nonceHandle != nullptr ? static_cast<std::size_t>(host::HostGetHandleSize(nonceHandle)) : 0);
  if (fit != 0) return call.ReturnLongint(fit);
  if (encrypt && *call.Blob(6) == nullptr) {
    const HostHandle made = host::HostNewHandle(0);
    if (made == nullptr) return call.ReturnLongint(crypto::HostRefusal());
    StoreBLOBParameter(call, 6, made);
  }
  const HostHandle tagHandle = *call.Blob(6);
  if (encrypt && host::HostGetHandleSize(tagHandle) != 16 && !host::HostSetHandleSize(tagHandle, 16)) {
    return call.ReturnLongint(crypto::HostRefusal());
  }
  const LockedHandle key(*call.Blob(2));
  const LockedHandle nonce(*call.Blob(3));
  const LockedHandle aad(*call.Blob(4));
  const LockedHandle data(*call.Blob(5));
  const LockedHandle tag(tagHandle);
  if (key.Refused() || nonce.Refused() || aad.Refused() || data.Refused() || tag.Refused()) {
    return call.ReturnLongint(crypto::HostRefusal());
  }
  call.ReturnLongint(crypto::SealOrOpen(TextView(call.Text(1)), encrypt, key.Bytes(), nonce.Bytes(), aad.Bytes(),
                                        data.Bytes(), tag.Bytes()));
}

}  // namespace

void UVO_AEADEncryptBLOB(CommandCall& call) { AeadCommand(call, true); }
void UVO_AEADDecryptBLOB(CommandCall& call) { AeadCommand(call, false); }

}  // namespace uvo::commands
