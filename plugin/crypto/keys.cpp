/*
 * Reads RSA, elliptic curve and Ed25519 keys from PEM, DER, certificates and JWK, generates new
 * ones, writes them out again, and keeps them in one table under integer ids for the plug-in
 * commands at the end. Loaded bytes go through ReadAnyKey to the JWK or the OpenSSL decoder path,
 * and a key from either must pass Accepted before Store puts it in the table. Later commands name
 * a key by its id and borrow the pointer, while the table stays the owner. Failures travel as
 * result codes, and reading, generating and writing each run under a mark that puts OpenSSL's
 * error queue back as it was.
 */
#include "crypto/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/algorithms.h"
#include "crypto/crypto_life.h"
#include "crypto/crypto_results.h"
#include "host/commands.h"
#include "host/marshal.h"
#include "platform/files.h"

namespace uvo::crypto {

// This drops one reference, not necessarily the key itself: an OpenSSL context made from the key
// holds a reference of its own.
void PKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void PKeyCtxFree::operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
void MdCtxFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
// The mark and its removal are tied to a scope, so errors queued by failed attempts inside it are
// discarded on every return path, while errors queued before it stay for whoever raised them.
OpenSslErrorMark::OpenSslErrorMark() { ERR_set_mark(); }
OpenSslErrorMark::~OpenSslErrorMark() { ERR_pop_to_mark(); }

namespace {

struct BnFree {
  // Every number read back from a key may be a private one.
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};
struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  // Secure-heap parts (the private numbers) are cleared as they are freed.
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// Takes ownership of a freshly generated key; null, which is how OpenSSL reports failure here,
// becomes kKeyFailed.
KeyOutcome Made(EVP_PKEY* key) {
  KeyOutcome outcome;
  outcome.key.reset(key);
  outcome.result = key != nullptr ? 0 : kKeyFailed;
  return outcome;
}
KeyOutcome Refused(std::int32_t result) {
  KeyOutcome outcome;
  outcome.result = result;
  return outcome;
}

// Only the key types UVO signs and encrypts with enter the table.
KeyOutcome Accepted(PKey key) {
  // Callers may pass on whatever OpenSSL returned without checking it: null is reported as
  // unreadable input. A key that parsed but has no name in KeyTypeName is refused as unknown, and
  // is freed when the parameter goes out of scope.
  if (!key) return Refused(kKeyUnreadable);
  if (KeyTypeName(key.get()).empty()) return Refused(kKeyUnknown);
  KeyOutcome outcome;
  outcome.key = std::move(key);
  return outcome;
}

std::string_view AsChars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// --- PEM, DER and certificates ---

bool HasPemLabel(std::string_view text, std::string_view label) {
  // The closing dashes belong to the search, so "CERTIFICATE" does not match a "-----BEGIN
  // CERTIFICATE REQUEST-----" line.
  return text.find(std::string("-----BEGIN ") + std::string(label) + "-----") != std::string_view::npos;
}

// The public key of a certificate in PEM or DER, or null when the bytes are
// no certificate.
PKey CertificateKey(std::span<const std::uint8_t> bytes) {
  const std::string_view text = AsChars(bytes);
  std::unique_ptr<X509, X509Free> certificate;
  if (HasPemLabel(text, "CERTIFICATE") || HasPemLabel(text, "X509 CERTIFICATE") ||
      HasPemLabel(text, "TRUSTED CERTIFICATE")) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    // The AUX reader takes all three labels tested above, including the trusted form, which has
    // extra data after the certificate that the plain reader does not expect.
    if (bio) certificate.reset(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  } else {
    // d2i_X509 moves the pointer it is given past what it read, so it gets a local copy.
    const unsigned char* p = bytes.data();
    certificate.reset(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
  }
  if (!certificate) return nullptr;
  // X509_get_pubkey returns a reference of its own, so the key outlives the certificate freed at
  // the end of this function.
  return PKey(X509_get_pubkey(certificate.get()));
}

// What the decoder's password call-back saw.
struct PasswordUse {
  std::string_view password;
  bool asked = false;
};

int GivePassword(char* buffer, std::size_t size, std::size_t* length, const OSSL_PARAM*, void* argument) {
  auto* use = static_cast<PasswordUse*>(argument);
  // Set before any refusal, so that ReadKey can tell an encrypted key with a missing or wrong
  // password from bytes that are no key at all.
  use->asked = true;
  // Returning 0 makes the decoder give up on the encrypted data. A password longer than the buffer
  // is refused, not cut short, since a shortened one would be a different password.
  if (use->password.empty() || use->password.size() > size) return 0;
  std::memcpy(buffer, use->password.data(), use->password.size());
  *length = use->password.size();
  return 1;
}

// One decoding attempt for the parts `selection` names.
PKey Decode(std::span<const std::uint8_t> bytes, int selection, PasswordUse& use) {
  // Declared before the decoder because the decoder's context keeps this variable's address and
  // writes the finished key there.
  EVP_PKEY* key = nullptr;
  // The null input type, structure and key type leave all three open, so one call covers PEM and
  // DER and the various key layouts.
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&key, nullptr, nullptr, nullptr, selection, nullptr, nullptr));
  if (!decoder || OSSL_DECODER_CTX_set_passphrase_cb(decoder.get(), GivePassword, &use) != 1) return nullptr;
  // OSSL_DECODER_from_data advances the pointer and lowers the count as it reads. Working on
  // copies lets ReadKey run a second attempt over the same bytes from their start.
  const unsigned char* p = bytes.data();
  std::size_t left = bytes.size();
  if (OSSL_DECODER_from_data(decoder.get(), &p, &left) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return PKey(key);
}

// --- JWK ---

Bn ToBn(const WipedString& bytes, bool secret) {
  // A secret number is made with BN_secure_new, which also makes the parameter builder put its
  // copy among the secure parts that ParamFree clears. A null result means that allocation or
  // conversion failed, and callers must test for it before pushing.
  Bn n(secret ? BN_secure_new() : BN_new());
  if (n && BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), n.get()) ==
               nullptr) {
    n.reset();
  }
  return n;
}

// A key from parameters, for the parts `selection` names.
PKey FromParameters(const char* type, OSSL_PARAM_BLD* builder, int selection) {
  // This step copies the pushed values into one parameter array, so the numbers and strings behind
  // the builder must still be alive here, but need not be afterwards.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder));
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) return nullptr;
  return PKey(key);
}

// Whether the key holds together: a public part that is a valid point or
// modulus, and a private part that belongs to it.
bool Consistent(EVP_PKEY* key, bool withPrivate) {
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return false;
  // Compared with 1 and not taken as true, because these checks can also answer with negative
  // values, for instance when the operation is not supported.
  return withPrivate ? EVP_PKEY_pairwise_check(ctx.get()) == 1 : EVP_PKEY_public_check(ctx.get()) == 1;
}

// Larger RSA moduli than this are refused from a JWK (no published key comes
// near it, and checking one costs time out of all proportion).
constexpr std::size_t kLargestJwkModulus = 16384 / 8;

// Builds the key in stages: n and e, then d and the factors if present, then the import and its
// check. Values that are missing, empty or out of bounds are the input's fault (kKeyUnreadable),
// while failures to allocate or push are kKeyFailed.
KeyOutcome RsaFromJwk(const JwkMembers& members) {
  const auto n = JwkBytes(members, "n");
  const auto e = JwkBytes(members, "e");
  // The sizes are in bytes: the modulus may have 2048 of them (16384 bits) and the exponent 8 (64
  // bits). Both limits are applied before any arithmetic is done on the numbers.
  if (!n || !e || n->empty() || e->empty() || n->size() > kLargestJwkModulus || e->size() > 8) {
    return Refused(kKeyUnreadable);
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
  if (!builder) return Refused(kKeyFailed);
  // The vector may move its elements as it grows, but these are owning pointers, so the BIGNUMs
  // keep the addresses the builder has noted.
  std::vector<Bn> numbers;  // the builder points at them until the parameters are made
  auto push = [&](const char* name, const WipedString& bytes, bool secret) {
    numbers.push_back(ToBn(bytes, secret));
    return numbers.back() && OSSL_PARAM_BLD_push_BN(builder.get(), name, numbers.back().get()) == 1;
  };
  if (!push(OSSL_PKEY_PARAM_RSA_N, *n, false) || !push(OSSL_PKEY_PARAM_RSA_E, *e, false)) return Refused(kKeyFailed);
  const bool withPrivate = members.Find("d") != nullptr;
  static constexpr const char* kFactors[][2] = {
      {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},       {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},
      {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},    {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2},
      {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
  int factors = 0;
  // Counts names only; whether each value decodes is tested later. A key with p and q but no dp,
  // dq and qi counts 2 and is refused, as is a public key that carries any factor at all.
  for (const auto& factor : kFactors) factors += members.Find(factor[0]) != nullptr ? 1 : 0;
  if (withPrivate) {
    // The factors come all together or not at all (RFC 7518 section 6.3.2).
    if (factors != 0 && factors != 5) return Refused(kKeyUnreadable);
    const auto d = JwkBytes(members, "d");
    if (!d || d->empty()) return Refused(kKeyUnreadable);
    if (!push(OSSL_PKEY_PARAM_RSA_D, *d, true)) return Refused(kKeyFailed);
    // factors is 0 or 5 by now, so this loop either does nothing or walks the whole of kFactors.
    for (int i = 0; i < factors; ++i) {
      const auto value = JwkBytes(members, kFactors[i][0]);
      if (!value || value->empty()) return Refused(kKeyUnreadable);
      if (!push(kFactors[i][1], *value, true)) return Refused(kKeyFailed);
    }
  } else if (factors != 0) {
    return Refused(kKeyUnreadable);
  }
  PKey key = FromParameters("RSA", builder.get(), withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
  if (!key) return Refused(kKeyUnreadable);
  // With its factors a private key can be checked whole; with d alone, only
  // its public part.
  if (!Consistent(key.get(), withPrivate && factors == 5)) return Refused(kKeyUnreadable);
  return Accepted(std::move(key));
}

// A coordinate or private number of an EC JWK, left-padded to the field's
// length: RFC 7518 asks for the full length, and writers that drop leading
// zero bytes (PyJWT 2.6 does, for one key in 256, and for most P-521 keys)
// are read too. Longer, or empty, is no number of the curve.
std::optional<WipedString> FieldBytes(const JwkMembers& members, std::string_view name, std::size_t field) {
  auto bytes = JwkBytes(members, name);
  if (!bytes || bytes->empty() || bytes->size() > field) return std::nullopt;
  WipedString padded;
  // Reserving the final length first means the padding and the append below do not have to move a
  // private number to a larger buffer. With a field of 32 bytes, a 31-byte value gets one zero
  // byte in front.
  padded.reserve(field);
  padded.assign(field - bytes->size(), '\0');
  padded.append(*bytes);
  return padded;
}

// The curve's table row gives the field length in bytes and OpenSSL's group name. The public point
// is handed over as bytes and the private number as a BIGNUM, and the key is accepted only after
// its checks.
KeyOutcome EcFromJwk(const JwkMembers& members, const Algorithm& curve) {
  const auto field = static_cast<std::size_t>(curve.size);
  const auto x = FieldBytes(members, "x", field);
  const auto y = FieldBytes(members, "y", field);
  if (!x || !y) return Refused(kKeyUnreadable);
  WipedString point;
  point.reserve(1 + 2 * field);
  // 0x04 marks an uncompressed point, followed by x and y at full field length. For a 32-byte
  // field that makes 1 + 32 + 32 = 65 bytes; without the padding of FieldBytes, OpenSSL could not
  // tell where y begins.
  point.push_back('\x04');
  point.append(*x);
  point.append(*y);
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.openssl, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return Refused(kKeyFailed);
  }
  const bool withPrivate = members.Find("d") != nullptr;
  // Declared outside the block below because the builder refers to this number until
  // FromParameters has run.
  Bn secret;
  if (withPrivate) {
    const auto d = FieldBytes(members, "d", field);
    if (!d) return Refused(kKeyUnreadable);
    secret = ToBn(*d, true);
    if (!secret || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, secret.get()) != 1) {
      return Refused(kKeyFailed);
    }
  }
  PKey key = FromParameters("EC", builder.get(), withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
  // The public point is checked first, for private keys too; the pairwise check then shows that d
  // belongs to that point.
  if (!key || !Consistent(key.get(), false) || (withPrivate && !Consistent(key.get(), true))) {
    return Refused(kKeyUnreadable);
  }
  return Accepted(std::move(key));
}

// ReadJwk calls this only for the curve row it has matched as Ed25519, so both numbers must be
// exactly 32 bytes. Unlike EC coordinates they are byte strings with no leading zeros to drop, so
// a shorter value is refused, not padded.
KeyOutcome OkpFromJwk(const JwkMembers& members) {
  const auto x = JwkBytes(members, "x");
  if (!x || x->size() != 32) return Refused(kKeyUnreadable);
  const auto* xBytes = reinterpret_cast<const unsigned char*>(x->data());
  if (members.Find("d") == nullptr) return Accepted(PKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, xBytes, 32)));
  const auto d = JwkBytes(members, "d");
  if (!d || d->size() != 32) return Refused(kKeyUnreadable);
  // OpenSSL works out the public key from the private one and never sees the x of the JWK, which
  // is why the two are compared below.
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(d->data()), 32));
  if (!key) return Refused(kKeyUnreadable);
  // The public key given must be the one the private key makes.
  unsigned char derived[32];
  std::size_t length = sizeof derived;
  if (EVP_PKEY_get_raw_public_key(key.get(), derived, &length) != 1 || length != 32 ||
      CRYPTO_memcmp(derived, xBytes, 32) != 0) {
    return Refused(kKeyUnreadable);
  }
  return Accepted(std::move(key));
}

// --- Writing ---

WipedString BnBytes(const BIGNUM* n, int padTo) {
  const int length = padTo > 0 ? padTo : BN_num_bytes(n);
  WipedString out(static_cast<std::size_t>(length), '\0');
  if (padTo > 0) {
    if (BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), length) != length) out.clear();
  } else {
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  }
  return out;
}

// A number of the key's as bytes (padded to padTo when it is not 0), or
// nothing when the key has no such number.
std::optional<WipedString> KeyNumber(EVP_PKEY* key, const char* name, int padTo = 0) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return std::nullopt;
  const Bn n(raw);
  WipedString bytes = BnBytes(n.get(), padTo);
  if (padTo > 0 && bytes.empty()) return std::nullopt;
  return bytes;
}

// The JSON text of a JWK from its members in order; every value is
// base64url or one of UVO's own names, so nothing needs escaping.
class JwkWriter {
 public:
  // Names are kept as views and must outlive the writer, which string literals do; values are
  // copied into wiped strings. Nothing is escaped here, so a value with a quote or backslash must
  // not be passed in.
  void Name(std::string_view name, std::string_view value) { members_.emplace_back(name, WipedString(std::string(value))); }
  void Bytes(std::string_view name, const WipedString& value) { members_.emplace_back(name, JwkEncode(value)); }
  void Finish(WipedString& out) const {
    std::size_t size = 2;
    // The 6 covers four quotes, a colon and a comma, and the 2 the braces. {"kty":"RSA"} has 13
    // characters and is counted as 2 + 3 + 3 + 6 = 14, as the first member has no comma. Reserving
    // this much keeps private values from being moved while the text grows.
    for (const auto& [name, value] : members_) size += name.size() + value.size() + 6;
    // Wiped before the reserve, which may give the old buffer back.
    out.Wipe();
    out.clear();
    out.reserve(size);
    out.push_back('{');
    for (const auto& [name, value] : members_) {
      // Only the opening brace is there before the first member, so a length above 1 means a comma
      // is due.
      if (out.size() > 1) out.push_back(',');
      out.append("\"").append(name).append("\":\"").append(value).append("\"");
    }
    out.push_back('}');
  }

 private:
  std::vector<std::pair<std::string_view, WipedString>> members_;
};

// Picks the members by key type and leaves out untouched until Finish, so a failure part way does
// not damage what the caller had there.
std::int32_t WriteJwk(EVP_PKEY* key, bool withPrivate, WipedString& out) {
  JwkWriter jwk;
  const std::string_view type = KeyTypeName(key);
  if (type == "RSA") {
    const auto n = KeyNumber(key, OSSL_PKEY_PARAM_RSA_N);
    const auto e = KeyNumber(key, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return kKeyFailed;
    jwk.Name("kty", "RSA");
    jwk.Bytes("n", *n);
    jwk.Bytes("e", *e);
    if (withPrivate) {
      const auto d = KeyNumber(key, OSSL_PKEY_PARAM_RSA_D);
      if (!d) return kKeyFailed;
      jwk.Bytes("d", *d);
      static constexpr const char* kFactors[][2] = {
          {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},    {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},
          {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1}, {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2},
          {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
      std::vector<std::pair<const char*, WipedString>> factors;
      for (const auto& factor : kFactors) {
        if (auto value = KeyNumber(key, factor[1])) factors.emplace_back(factor[0], std::move(*value));
      }
      // A key without its factors (loaded from n, e and d) is written so too.
      if (factors.size() == 5) {
        for (const auto& [name, value] : factors) jwk.Bytes(name, value);
      }
    }
  } else if (type == "Ed25519") {
    WipedString x(32, '\0');
    std::size_t length = 32;
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(x.data()), &length) != 1) return kKeyFailed;
    jwk.Name("kty", "OKP");
    jwk.Name("crv", "Ed25519");
    jwk.Bytes("x", x);
    if (withPrivate) {
      WipedString d(32, '\0');
      length = 32;
      if (EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(d.data()), &length) != 1) return kKeyFailed;
      jwk.Bytes("d", d);
    }
  } else {
    const int field = CurveFieldLength(key);
    const auto x = KeyNumber(key, OSSL_PKEY_PARAM_EC_PUB_X, field);
    const auto y = KeyNumber(key, OSSL_PKEY_PARAM_EC_PUB_Y, field);
    // A field of 0 means the curve has no table row. It is tested along with the coordinates
    // because KeyNumber would take 0 as a request for unpadded bytes and succeed.
    if (field == 0 || !x || !y) return kKeyFailed;
    jwk.Name("kty", "EC");
    jwk.Name("crv", type);
    jwk.Bytes("x", *x);
    jwk.Bytes("y", *y);
    if (withPrivate) {
      const auto d = KeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY, field);
      if (!d) return kKeyFailed;
      jwk.Bytes("d", *d);
    }
  }
  jwk.Finish(out);
  return 0;
}

// Private keys are written as PKCS #8 and public keys as SubjectPublicKeyInfo, in PEM or DER. A
// password counts only for a private key: it then encrypts the PKCS #8 form with AES-256-CBC.
std::int32_t WriteEncoded(EVP_PKEY* key, bool withPrivate, bool pem, std::string_view password, WipedString& out) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> encoder(OSSL_ENCODER_CTX_new_for_pkey(
      key, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, pem ? "PEM" : "DER",
      withPrivate ? "PrivateKeyInfo" : "SubjectPublicKeyInfo", nullptr));
  if (!encoder) return kKeyFailed;
  if (withPrivate && !password.empty()) {
    if (OSSL_ENCODER_CTX_set_cipher(encoder.get(), "AES-256-CBC", nullptr) != 1 ||
        OSSL_ENCODER_CTX_set_passphrase(encoder.get(), reinterpret_cast<const unsigned char*>(password.data()),
                                        password.size()) != 1) {
      return kKeyFailed;
    }
  }
  // A null pointer asks the encoder to allocate the buffer itself, which makes this function its
  // owner. It may hold an unencrypted private key, so it is cleared as it is freed.
  unsigned char* data = nullptr;
  std::size_t length = 0;
  if (OSSL_ENCODER_to_data(encoder.get(), &data, &length) != 1 || data == nullptr) return kKeyFailed;
  out.Wipe();
  out.clear();
  out.reserve(length);
  out.assign(reinterpret_cast<const char*>(data), length);
  OPENSSL_clear_free(data, length);
  return 0;
}

// Asks whether the private number can be read, without keeping it. For Ed25519 the null buffer
// requests only the length; the other types hand out a BIGNUM, which is cleared at once, and
// clearing null does nothing when there was none.
bool PrivatePartOf(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "ED25519")) {
    std::size_t length = 0;
    return EVP_PKEY_get_raw_private_key(key, nullptr, &length) == 1 && length > 0;
  }
  BIGNUM* raw = nullptr;
  const char* name = EVP_PKEY_is_a(key, "RSA") ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
  const bool has = EVP_PKEY_get_bn_param(key, name, &raw) == 1;
  BN_clear_free(raw);
  return has;
}

}  // namespace

// The two codes separate a file that could not be opened or read from one whose size rules it out
// as a key. The size is tested before the buffer is made, so a huge file costs no memory.
std::int32_t ReadKeyFileAt(std::u16string_view path, WipedString& bytes) {
  if (path.empty()) return kKeyFileUnreadable;
  platform::File file;
  std::int64_t size = 0;
  if (platform::OpenFileForReading(NormalisePath(path), &file) != 0 || file.Size(&size) != 0) return kKeyFileUnreadable;
  if (size <= 0) return kKeyUnreadable;
  if (static_cast<std::uint64_t>(size) > kLargestKeyInput) return kKeyUnreadable;
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t count = 0;
  if (file.ReadFull(bytes.data(), bytes.size(), &count) != 0) return kKeyFileUnreadable;
  // The file may have become shorter since its size was taken, so only the bytes really read are
  // kept.
  bytes.resize(count);
  return count == 0 ? kKeyUnreadable : 0;
}


// --- The table ---


std::int32_t KeyTable::Insert(PKey key) {
  // Worked out once, while the key is still in hand; HasPrivate and the export then use the stored
  // answer. The key must not be null, which Store makes sure of.
  const bool hasPrivate = PrivatePartOf(key.get());
  do {
    // The addition is done unsigned because overflow of a signed counter is undefined. After long
    // use the counter wraps round: from -1 it comes to 0, which is skipped and becomes 1, and ids
    // still in the table are passed over.
    counter_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter_) + 1u);
    if (counter_ == 0) counter_ = 1;
  } while (keys_.count(counter_) != 0);
  keys_.emplace(counter_, Entry{std::move(key), hasPrivate, nullptr});
  return counter_;
}

// The pointer is borrowed: it stays good only while the id is in the table, so callers must not
// free it or keep it across a Free or ForgetKeys.
EVP_PKEY* KeyTable::Find(std::int32_t id) const {
  const auto found = keys_.find(id);
  return found == keys_.end() ? nullptr : found->second.key.get();
}

bool KeyTable::HasPrivate(std::int32_t id) const {
  const auto found = keys_.find(id);
  return found != keys_.end() && found->second.hasPrivate;
}

// Gives the address of the slot inside the entry, so a caller can fill it in place. Null means an
// unknown id; a known key without signers gives a slot that is itself empty.
Signers* KeyTable::SignersOf(std::int32_t id) {
  const auto found = keys_.find(id);
  return found == keys_.end() ? nullptr : &found->second.signers;
}

// Erasing the entry destroys its signers along with the table's reference to the key. False means
// the id was not there, as on a second call.
bool KeyTable::Free(std::int32_t id) { return keys_.erase(id) != 0; }

KeyTable& Keys() {
  // OpenSSL is initialised before the table is made, so that its clean-up at
  // exit (registered then) runs after the table has freed its keys.
  static const bool initialised = OPENSSL_init_crypto(0, nullptr) == 1;
  static KeyTable table;
  (void)initialised;
  return table;
}

void ForgetKeys() { Keys().Clear(); }

// --- Reading ---

KeyOutcome ReadKey(std::span<const std::uint8_t> bytes, std::string_view password) {
  if (bytes.empty()) return Refused(kKeyUnreadable);
  if (bytes.size() > kLargestKeyInput) return Refused(kKeyUnreadable);
  const OpenSslErrorMark mark;
  // A PEM file that holds a private key among other blocks (a certificate
  // and its key, as servers keep them) gives the private key: the decoder
  // reads from its block on.
  const std::string_view text = AsChars(bytes);
  std::size_t privateBlock = std::string_view::npos;
  for (const char* label : {"PRIVATE KEY-----", "RSA PRIVATE KEY-----", "EC PRIVATE KEY-----",
                            "ENCRYPTED PRIVATE KEY-----"}) {
    // npos is the largest possible value, so std::min keeps the earliest block found and stays at
    // npos when there is none. The labels are matched right after "-----BEGIN ", so "PRIVATE
    // KEY-----" does not also match the RSA or EC forms.
    privateBlock = std::min(privateBlock, text.find(std::string("-----BEGIN ") + label));
  }
  if (privateBlock != std::string_view::npos) {
    bytes = bytes.subspan(privateBlock);
  } else if (PKey key = CertificateKey(bytes)) {
    return Accepted(std::move(key));
  }
  PasswordUse use{password};
  // A private key first: asked for its public part alone, the decoder would
  // give that of a private key too.
  if (PKey key = Decode(bytes, EVP_PKEY_KEYPAIR, use)) return Accepted(std::move(key));
  // Stops here because the data was recognised as encrypted, so a try for a public key could only
  // hide the real reason.
  if (use.asked) return Refused(kKeyBadPassword);
  if (PKey key = Decode(bytes, EVP_PKEY_PUBLIC_KEY, use)) return Accepted(std::move(key));
  return Refused(use.asked ? kKeyBadPassword : kKeyUnreadable);
}

KeyOutcome ReadJwk(std::string_view json) {
  if (json.empty()) return Refused(kKeyUnreadable);
  if (json.size() > kLargestKeyInput) return Refused(kKeyUnreadable);
  const OpenSslErrorMark mark;
  const std::optional<JwkMembers> members = ReadJwkMembers(json);
  if (!members) return Refused(kKeyUnreadable);
  const WipedString* type = members->Find("kty");
  if (type == nullptr) return Refused(kKeyUnreadable);
  // RSA is settled before "crv" is looked up, since an RSA key has no such member.
  if (*type == "RSA") return RsaFromJwk(*members);
  if (*type != "EC" && *type != "OKP") return Refused(kKeyUnknown);
  const WipedString* curveName = members->Find("crv");
  if (curveName == nullptr) return Refused(kKeyUnreadable);
  const Algorithm* curve = FindAlgorithm(AlgorithmKind::Curve, std::string_view(*curveName));
  // JWK names its curves one way only, as written in the table's first rows
  // (the rows whose name is OpenSSL's, not "secp256r1" or "prime256v1"),
  // and with their case ("Ed25519").
  const auto own = [](const Algorithm& row) {
    const std::string_view openssl(row.openssl);
    if (openssl.size() != row.name.size()) return false;
    for (std::size_t i = 0; i < openssl.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(openssl[i])) != std::tolower(static_cast<unsigned char>(row.name[i]))) {
        return false;
      }
    }
    return true;
  };
  if (curve == nullptr || curve->name != *curveName || !own(*curve)) return Refused(kKeyUnknown);
  // The row's extra is 0 for curves used as EC keys and 1 for Ed25519. A pair that does not fit,
  // such as "OKP" with "P-256", names two known things that contradict each other, so it ends as
  // unreadable and not as unknown.
  if (*type == "EC" && curve->extra == 0) return EcFromJwk(*members, *curve);
  if (*type == "OKP" && curve->extra == 1) return OkpFromJwk(*members);
  return Refused(kKeyUnreadable);
}

// The first byte that is not white space decides: "{" means JWK, anything else goes to ReadKey
// with the password. DER starts with 0x30 and PEM with dashes or plain text, so neither is taken
// for JSON. Empty or blank input falls through and is refused there.
KeyOutcome ReadAnyKey(std::span<const std::uint8_t> bytes, std::string_view password) {
  for (const std::uint8_t b : bytes) {
    if (b == ' ' || b == '\t' || b == '\r' || b == '\n') continue;
    if (b == '{') return ReadJwk(AsChars(bytes));
    break;
  }
  return ReadKey(bytes, password);
}

// --- Making ---

KeyOutcome GenerateKey(std::u16string_view type, std::int32_t bits) {
  const OpenSslErrorMark mark;
  if (const Algorithm* rsa = FindAlgorithm(AlgorithmKind::KeyType, type)) {
    // For RSA the row's size is both the default and the smallest length, and its extra the
    // largest. For curves the bits argument is ignored, as the curve fixes the length.
    if (bits == 0) bits = rsa->size;
    if (bits < rsa->size || bits > rsa->extra) return Refused(kKeyBadLength);
    // EVP_PKEY_Q_keygen takes variadic arguments whose kind depends on the type: a size_t for RSA,
    // a group name for EC, none for Ed25519. The compiler cannot check them, so the cast to size_t
    // is needed; an int would be read with the wrong width.
    return Made(EVP_PKEY_Q_keygen(nullptr, nullptr, rsa->openssl, static_cast<std::size_t>(bits)));
  }
  const Algorithm* curve = FindAlgorithm(AlgorithmKind::Curve, type);
  if (curve == nullptr) return Refused(kKeyUnknown);
  if (curve->extra == 1) return Made(EVP_PKEY_Q_keygen(nullptr, nullptr, curve->openssl));
  return Made(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve->openssl));
}

// --- Writing ---

std::int32_t WriteKey(EVP_PKEY* key, bool hasPrivate, std::int32_t form, std::string_view password, WipedString& out) {
  // The tests below depend on how the forms are numbered: private ones odd, public ones even, the
  // PEM pair first and the JWK pair last. A new form has to fit that order.
  if (form < kFormPemPrivate || form > kFormJwkPublic) return kKeyUnknown;
  const bool withPrivate = form % 2 == 1;
  if (withPrivate && !hasPrivate) return kKeyWrongType;
  const OpenSslErrorMark mark;
  if (form == kFormJwkPrivate || form == kFormJwkPublic) return WriteJwk(key, withPrivate, out);
  return WriteEncoded(key, withPrivate, form <= kFormPemPublic, password, out);
}

// --- What a key is ---

std::string_view KeyTypeName(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return "RSA";
  if (EVP_PKEY_is_a(key, "ED25519")) return "Ed25519";
  if (!EVP_PKEY_is_a(key, "EC")) return {};
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1) return {};
  // Goes through the numeric id because one curve has several names: "prime256v1" becomes "P-256"
  // here. A curve without a NIST name, such as secp256k1, gives null and so an empty type, which
  // makes Accepted refuse the key.
  const char* nist = EC_curve_nid2nist(OBJ_txt2nid(group));
  if (nist == nullptr) return {};
  const Algorithm* curve = FindAlgorithm(AlgorithmKind::Curve, std::string_view(nist));
  return curve != nullptr && curve->extra == 0 ? curve->name : std::string_view();
}

// In bytes, as JWK coordinates need it: 66 for P-521, whose 521 bits do not fill the last byte.
// Keys that are not EC give 0.
std::int32_t CurveFieldLength(EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "EC")) return 0;
  const Algorithm* curve = FindAlgorithm(AlgorithmKind::Curve, KeyTypeName(key));
  return curve != nullptr ? curve->size : 0;
}

}  // namespace uvo::crypto

namespace uvo::commands {
namespace {

// A password text's UTF-8 bytes: 0, or the host's error when it would not
// convert them (a password lost on the way is not taken for none).
std::int32_t PasswordBytes(const CommandCall& call, int argument, crypto::WipedString& bytes) {
  const std::u16string_view text = TextView(call.Text(argument));
  if (text.empty()) return 0;
  // Cleared first so that an error left by an earlier host call is not reported as this
  // conversion's.
  host::SetLastHostError(0);
  bytes = crypto::WipedString(TextToBytes(text, abi::kCharsetUTF8));
  if (!bytes.empty()) return 0;
  return crypto::HostRefusal();
}

// Commands return one number for both outcomes: the new id when there is a key, otherwise the
// reason there is none. On success the table takes over the key.
std::int32_t Store(crypto::KeyOutcome outcome) {
  return outcome.key ? crypto::Keys().Insert(std::move(outcome.key)) : outcome.result;
}

}  // namespace

void UVO_KeyLoad(CommandCall& call) {
  crypto::WipedString password;
  if (const std::int32_t refused = PasswordBytes(call, 2, password); refused != 0) return call.ReturnLongint(refused);
  // The password is converted before the blob is locked, and the lock lasts until the key has been
  // read, because the reader works on a view of the blob's own bytes.
  const LockedHandle locked(*call.Blob(1));
  if (locked.Refused()) return call.ReturnLongint(crypto::HostRefusal());
  call.ReturnLongint(Store(crypto::ReadAnyKey(locked.Bytes(), password)));
}

void UVO_KeyLoadFile(CommandCall& call) {
  crypto::WipedString password;
  if (const std::int32_t refused = PasswordBytes(call, 2, password); refused != 0) return call.ReturnLongint(refused);
  crypto::WipedString bytes;
  if (const std::int32_t result = crypto::ReadKeyFileAt(TextView(call.Text(1)), bytes); result != 0) {
    return call.ReturnLongint(result);
  }
  call.ReturnLongint(Store(crypto::ReadAnyKey(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, password)));
}

void UVO_KeyGenerate(CommandCall& call) {
  call.ReturnLongint(Store(crypto::GenerateKey(TextView(call.Text(1)), call.Longint(2))));
}

void UVO_KeyExport(CommandCall& call) {
  const std::int32_t id = call.Longint(1);
  EVP_PKEY* key = crypto::Keys().Find(id);
  if (key == nullptr) return call.ReturnLongint(crypto::kKeyUnknown);
  crypto::WipedString password;
  if (const std::int32_t refused = PasswordBytes(call, 4, password); refused != 0) return call.ReturnLongint(refused);
  crypto::WipedString out;
  const std::int32_t result = crypto::WriteKey(key, crypto::Keys().HasPrivate(id), call.Longint(2), password, out);
  // On failure the command returns before argument 3 is written, so the caller's blob keeps its
  // contents.
  if (result != 0) return call.ReturnLongint(result);
  call.ReturnLongint(crypto::StoreBytes(call, 3, crypto::AsBytes(out)));
}

void UVO_KeyInfo(CommandCall& call) {
  const std::int32_t id = call.Longint(1);
  EVP_PKEY* key = crypto::Keys().Find(id);
  if (key == nullptr) {
    // All outputs are reset for an unknown id, so the caller cannot mistake values from an earlier
    // call for this key's.
    SetText(call.Text(2), std::u16string());
    call.SetLongint(3, 0);
    call.SetLongint(4, 0);
    return call.ReturnLongint(crypto::kKeyUnknown);
  }
  const std::string_view type = crypto::KeyTypeName(key);
  // Widening char by char is enough because the type names are plain ASCII.
  SetText(call.Text(2), std::u16string(type.begin(), type.end()));
  call.SetLongint(3, EVP_PKEY_get_bits(key));
  call.SetLongint(4, crypto::Keys().HasPrivate(id) ? 1 : 0);
  call.ReturnLongint(0);
}

void UVO_KeyFree(CommandCall& call) {
  call.ReturnLongint(crypto::Keys().Free(call.Longint(1)) ? 0 : crypto::kKeyUnknown);
}

}  // namespace uvo::commands
