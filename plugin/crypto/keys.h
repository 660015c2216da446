// Public and private keys (RSA, EC on P-256/P-384/P-521, Ed25519) kept
// under integer ids, as digest contexts are; and what reads, makes and
// writes them.
//
// A key is loaded from PEM or DER (PKCS#8, encrypted PKCS#8, the
// traditional RSA and EC forms, SubjectPublicKeyInfo, PKCS#1 public keys),
// from an X.509 certificate (its public key), or from a JWK; or it is
// generated. The table holds the only copy: OpenSSL's key object, whose
// private numbers OpenSSL clears when it frees it. Freeing a key, the
// deinit event and unloading the plug-in free it; every buffer that held a
// secret on the way (key files, PEM and JWK texts, passwords) is wiped.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

#include "crypto/jwk.h"
#include "host/command_call.h"

namespace uvo::crypto {

// Results of the key, signature and encryption commands besides ids and 0,
// in the numbering of the other cryptographic commands (crypto_results.h)
// where they mean the same. None of them tells more than what failed: no
// key, password or plaintext byte is ever part of a result.
inline constexpr std::int32_t kKeyUnknown = -1;         // an unknown key id, algorithm name, key type or form
inline constexpr std::int32_t kKeyBadLength = -2;       // a key, nonce or tag of the wrong length; RSA bits out of range
inline constexpr std::int32_t kKeyWrongType = -3;       // the key does not fit the algorithm, or has no private part
inline constexpr std::int32_t kKeyBadPassword = -4;     // encrypted key: the password is wrong or missing
inline constexpr std::int32_t kKeyFailed = -5;          // OpenSSL refused (data too long for RSA-OAEP, ...)
inline constexpr std::int32_t kKeyNotAuthentic = -6;    // signature or tag does not match; decryption refused
inline constexpr std::int32_t kKeyUnreadable = -7;      // no key, certificate or JWK in any form read (empty, cut, corrupt)
inline constexpr std::int32_t kKeyFileUnreadable = -8;  // the key file cannot be read

// Key and certificate files and BLOBs larger than this are no key.
inline constexpr std::size_t kLargestKeyInput = 1u << 20;

struct PKeyFree {
  void operator()(EVP_PKEY* key) const;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const;
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const;
};

// Leaves OpenSSL's error queue as it was found: a refused key, signature or
// tag is a result of its own, not an error for the TLS layer's error texts
// (which could otherwise show what a key file held) to report.
class OpenSslErrorMark {
 public:
  OpenSslErrorMark();
  ~OpenSslErrorMark();
  OpenSslErrorMark(const OpenSslErrorMark&) = delete;
  OpenSslErrorMark& operator=(const OpenSslErrorMark&) = delete;
};

// The contexts a key has signed with, kept with the key so that the next
// signature with the same scheme starts from a context ready for it
// (signatures.cpp); they go with the key.
struct SignerCache;
struct SignerCacheFree {
  void operator()(SignerCache* cache) const;
};
using Signers = std::unique_ptr<SignerCache, SignerCacheFree>;

// A key made, or why none was.
struct KeyOutcome {
  PKey key;
  std::int32_t result = 0;  // 0 with a key, else one of the codes above
};

// The table of keys and the counter their ids are drawn from, with the
// digest contexts' rule: ids run 1, 2, 3 ..., wrap round after 2147483647,
// never take 0 and never repeat the id of a key still held.
class KeyTable {
 public:
  KeyTable() = default;
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;

  std::int32_t Insert(PKey key);
  // The key, or null for an id that names none.
  EVP_PKEY* Find(std::int32_t id) const;
  // Whether the id names a key with its private part.
  bool HasPrivate(std::int32_t id) const;
  // The key's signing contexts (empty until its first signature), or null
  // for an id that names no key.
  Signers* SignersOf(std::int32_t id);
  // False for an id that names no key.
  bool Free(std::int32_t id);
  // Frees every key (the deinit event); ids go on from where they were.
  void Clear() { keys_.clear(); }
  std::size_t Count() const { return keys_.size(); }
  void RestartCounter(std::int32_t counter) { counter_ = counter; }

 private:
  struct Entry {
    PKey key;
    bool hasPrivate = false;  // read once, when the key enters
    Signers signers;          // freed before the key (each holds a reference of its own anyway)
  };
  std::int32_t counter_ = 0;
  std::unordered_map<std::int32_t, Entry> keys_;
};

// The table the commands use; it lives until the plug-in is unloaded, and
// the deinit event empties it (ForgetKeys, crypto/crypto_life.h).
KeyTable& Keys();

// A private or public key in PEM or DER, or the public key of a certificate
// in PEM or DER; password opens an encrypted private key (empty: none).
KeyOutcome ReadKey(std::span<const std::uint8_t> bytes, std::string_view password);
// A key from a JWK's JSON text: kty RSA (n, e; d, p, q, dp, dq, qi for a
// private key), EC (crv P-256, P-384 or P-521, x, y; d) or OKP (crv
// Ed25519, x; d).
KeyOutcome ReadJwk(std::string_view json);
// ReadJwk when the bytes are a JSON object, ReadKey otherwise.
KeyOutcome ReadAnyKey(std::span<const std::uint8_t> bytes, std::string_view password);

// A new key: type "RSA" with bits from 2048 to 4096 (0: 2048), or a curve
// name ("P-256", "P-384", "P-521", "Ed25519"; bits are not read).
KeyOutcome GenerateKey(std::u16string_view type, std::int32_t bits);

// The forms a key is written in.
enum KeyForm : std::int32_t {
  kFormPemPrivate = 1,  // PKCS#8 PEM; encrypted (AES-256-CBC, PBKDF2) with a password
  kFormPemPublic = 2,   // SubjectPublicKeyInfo PEM
  kFormDerPrivate = 3,  // PKCS#8 DER; encrypted with a password
  kFormDerPublic = 4,   // SubjectPublicKeyInfo DER
  kFormJwkPrivate = 5,  // JWK with the private members
  kFormJwkPublic = 6,   // JWK with the public members
};
// Writes the key in the form into out; 0, or kKeyUnknown (unknown form), kKeyWrongType (a private form of a key without its private part),
// kKeyFailed. A password is read by the private PEM and DER forms only.
std::int32_t WriteKey(EVP_PKEY* key, bool hasPrivate, std::int32_t form, std::string_view password, WipedString& out);

// The bytes of a key file (at most kLargestKeyInput; wiped when they go):
// 0, kKeyFileUnreadable, or kKeyUnreadable for an empty or a larger file.
std::int32_t ReadKeyFileAt(std::u16string_view path, WipedString& bytes);

// The name UVO_KeyGenerate takes for the key's type ("RSA", "P-256" ...),
// or empty for a key of another kind.
std::string_view KeyTypeName(EVP_PKEY* key);
// Whether the key has its private part.
bool HasPrivatePart(EVP_PKEY* key);
// The length of one coordinate of an EC key's curve in bytes, 0 for others.
std::int32_t CurveFieldLength(EVP_PKEY* key);

// --- Using keys (signatures.cpp) ---

// Signs the bytes with key `id` and the Signature row named `scheme`: 0 and
// the signature, or kKeyUnknown (no such scheme or key),
// kKeyWrongType (the key is of another type or curve, or has no private
// part), kKeyFailed.
std::int32_t Sign(std::int32_t id, std::u16string_view scheme, std::span<const std::uint8_t> data,
                  std::string& signature);
// 0 when the signature is the key's over the bytes, kKeyNotAuthentic when
// it is not (of any length, empty included), or Sign's refusals.
std::int32_t Verify(std::int32_t id, std::u16string_view scheme, std::span<const std::uint8_t> data,
                    std::span<const std::uint8_t> signature);
// RSA-OAEP (a KeyEncryption row): encrypts with the public part, decrypts
// with the private one. kKeyFailed for bytes too long for the key,
// kKeyNotAuthentic for a ciphertext that does not decrypt.
std::int32_t KeyCipher(std::int32_t id, std::u16string_view scheme, bool decrypt, std::span<const std::uint8_t> in,
                       WipedString& out);

}  // namespace uvo::crypto
