// A stream's own certificate from memory rather than from files: a
// PKCS#12 bundle (.pfx, .p12) from a BLOB or a file (UVO_TLSSetPKCS12), or
// a certificate, key and chain from BLOBs in PEM or DER
// (UVO_TLSSetCertificateBLOB): for what UVO_TLSSetCertificate does with a
// stream handle (a client's certificate, a listening stream's own) and
// with handle 0 (the default of listening streams made later).
//
// The password is used for the one load and wiped: it is never kept,
// logged or shown. PKCS#12 files made with the legacy encodings (RC2 and
// 3DES, `openssl pkcs12 -export -legacy`, older Windows exports) need
// OpenSSL's legacy provider, which is loaded, beside the default one, the
// first time such a file is met.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/commands.h"
#include "host/marshal.h"
#include "net/stream_table.h"
#include "net/tls/certificates.h"
#include "net/tls/openssl_owners.h"
#include "net/tls/server_contexts.h"
#include "net/tls/tls_layer.h"
#include "platform/files.h"

namespace uvo::tls {
namespace {

constexpr std::size_t kMaxIdentityFile = 16 * 1024 * 1024;

// Bytes wiped when they go (a password, a key).
class Wiped {
 public:
  Wiped() = default;
  explicit Wiped(std::string value) : value_(std::move(value)) {}
  ~Wiped() {
    if (value_.capacity() > 0) OPENSSL_cleanse(value_.data(), value_.capacity());
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  std::string& Value() { return value_; }

 private:
  std::string value_;
};

struct Identity {
  X509Ptr certificate;
  PrivateKeyPtr key;
  std::vector<X509Ptr> chain;
};

struct Providers {
  OSSL_PROVIDER* legacy = nullptr;
  OSSL_PROVIDER* standard = nullptr;
};

Providers& LoadedProviders() {
  static Providers providers;
  return providers;
}

// The legacy provider, with the default one beside it (loading any
// provider stops OpenSSL from loading the default by itself): once, until
// unload.
bool LoadLegacyProvider() {
  Providers& providers = LoadedProviders();
  if (providers.legacy == nullptr) providers.legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  if (providers.standard == nullptr) providers.standard = OSSL_PROVIDER_load(nullptr, "default");
  ERR_clear_error();
  return providers.legacy != nullptr && providers.standard != nullptr;
}

// 0 parsed; -3 not PKCS#12 (or unreadable); -6 wrong password.
std::int32_t ParsePkcs12(const std::string& bytes, const std::string& password, Identity& identity) {
  const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
  PKCS12* bundle = d2i_PKCS12(nullptr, &der, static_cast<long>(bytes.size()));
  if (bundle == nullptr) return -3;
  std::int32_t result = -3;
  // A bundle without a MAC has no password to check.
  const bool hasMac = PKCS12_mac_present(bundle) == 1;
  if (hasMac && PKCS12_verify_mac(bundle, password.c_str(), static_cast<int>(password.size())) != 1) {
    // A MAC of a legacy algorithm may fail for want of the provider.
    const bool macAlgorithmMissing = ERR_GET_REASON(ERR_peek_last_error()) != PKCS12_R_MAC_VERIFY_FAILURE;
    ERR_clear_error();
    if (!macAlgorithmMissing || !LoadLegacyProvider() ||
        PKCS12_verify_mac(bundle, password.c_str(), static_cast<int>(password.size())) != 1) {
      PKCS12_free(bundle);
      ERR_clear_error();
      ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE);
      return -6;
    }
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    if (PKCS12_parse(bundle, password.c_str(), &key, &certificate, &others) == 1) {
      identity.key.reset(key);
      identity.certificate.reset(certificate);
      while (others != nullptr && sk_X509_num(others) > 0) identity.chain.emplace_back(sk_X509_shift(others));
      sk_X509_free(others);
      result = identity.certificate != nullptr && identity.key != nullptr ? 0 : -3;
      break;
    }
    // RC2 and 3DES bags need the legacy provider: load it and try again.
    if (attempt == 0 && !LoadLegacyProvider()) break;
  }
  PKCS12_free(bundle);
  return result;
}

int KeyPassword(char* buffer, int size, int /*rwflag*/, void* data) {
  const std::string& password = *static_cast<const std::string*>(data);
  if (size < 0 || password.size() > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buffer, password.data(), password.size());
  return static_cast<int>(password.size());
}

PrivateKeyPtr ReadKey(const std::string& bytes, std::string& password) {
  const BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (bio == nullptr) return nullptr;
  PrivateKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, KeyPassword, &password));
  if (key == nullptr) {
    ERR_clear_error();
    const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
    key.reset(d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(bytes.size())));
  }
  return key;
}

// The identity into the stream's connection: 0 (ready) or -4 (the key does
// not match the certificate).
std::int32_t Install(net::TlsSession& session, Identity& identity) {
  SSL* connection = session.Connection();
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (X509Ptr& next : identity.chain) {
    if (chain != nullptr) sk_X509_push(chain, next.get());
  }
  SSL_certs_clear(connection);
  const bool used =
      SSL_use_cert_and_key(connection, identity.certificate.get(), identity.key.get(), chain, 1) == 1 &&
      SSL_check_private_key(connection) == 1;
  sk_X509_free(chain);
  KeepTlsError(session.lastTlsError);
  if (!used) return -4;
  session.certificateReady = true;
  return 0;
}

// A stream that may take a certificate now: 0, -1 no such stream, -2 not
// TLS, -5 a client whose handshake has begun. Handle 0 is the default of
// listening streams (record null).
std::int32_t UsableStream(std::int32_t handle, net::StreamRecord*& record, SSL*& connection) {
  record = nullptr;
  connection = nullptr;
  if (handle == 0) return 0;
  record = net::LookupStream(handle);
  if (record == nullptr) return -1;
  connection = ConnectionOf(*record);
  if (connection == nullptr) return -2;
  return HandshakeBegun(*record) ? -5 : 0;
}

// The identity as the default of listening streams made later: 0, or -4
// when the key does not match the certificate (the default stays as it
// was).
std::int32_t InstallDefault(Identity& identity) {
  const bool matches = X509_check_private_key(identity.certificate.get(), identity.key.get()) == 1;
  ERR_clear_error();
  if (!matches) return -4;
  SetDefaultServerCertificate("", "", "", "");
  MemoryIdentity& kept = DefaultMemoryIdentity();
  kept.certificate = std::move(identity.certificate);
  kept.key = std::move(identity.key);
  kept.chain = std::move(identity.chain);
  ForgetServerContexts();
  return 0;
}

// Where an identity goes: the stream's connection, or the default.
std::int32_t InstallFor(net::StreamRecord* record, SSL* connection, Identity& identity) {
  if (record == nullptr) return InstallDefault(identity);
  net::TlsSession* session = connection != nullptr ? SessionOf(*record) : nullptr;
  return session != nullptr ? Install(*session, identity) : -2;
}

// Keeps the reason of a refusal with the stream (none for the default).
void KeepReason(net::StreamRecord* record) {
  if (net::TlsSession* session = record != nullptr ? SessionOf(*record) : nullptr) {
    KeepTlsError(session->lastTlsError);
  } else {
    ERR_clear_error();
  }
}

std::string BlobBytes(const CommandCall& call, int argument, bool& refused) {
  const LockedHandle locked(*call.Blob(argument));
  refused = locked.Refused();
  return std::string(locked.View());
}

}  // namespace

void UnloadLegacyProvider() {
  Providers& providers = LoadedProviders();
  if (providers.legacy != nullptr) OSSL_PROVIDER_unload(providers.legacy);
  if (providers.standard != nullptr) OSSL_PROVIDER_unload(providers.standard);
  providers = Providers{};
}

}  // namespace uvo::tls

namespace uvo::commands {

using namespace uvo::tls;

// A certificate, its key and chain from a PKCS#12 bundle, in the BLOB or,
// when it is empty, in the file the path names: 0; -1 invalid handle; -2
// not a TLS stream; -3 no PKCS#12 bundle (or one without a certificate and
// key); -4 the key does not match; -5 a client whose handshake has begun;
// -6 wrong password; a positive system error number for a file that cannot
// be read. The reason is kept for UVO_TLSErrorText.
void UVO_TLSSetPKCS12(CommandCall& call) {
  Wiped password(TextToBytes(TextView(call.Text(4)), abi::kCharsetUTF8));
  net::StreamRecord* record = nullptr;
  SSL* connection = nullptr;
  if (const std::int32_t refused = UsableStream(call.Longint(1), record, connection); refused != 0) {
    return call.ReturnLongint(refused);
  }
  bool hostRefused = false;
  Wiped bytes(BlobBytes(call, 2, hostRefused));
  if (hostRefused) return call.ReturnLongint(-3);
  if (bytes.Value().empty()) {
    const std::string path = TextToBytes(NormalisePath(TextView(call.Text(3))), abi::kCharsetSystem);
    if (path.empty() || path.find('\0') != std::string::npos) return call.ReturnLongint(2);
    if (const int error = platform::ReadRegularFile(path, kMaxIdentityFile, &bytes.Value()); error != 0) {
      return call.ReturnLongint(error);
    }
  }
  ERR_clear_error();
  Identity identity;
  const std::int32_t parsed = ParsePkcs12(bytes.Value(), password.Value(), identity);
  if (parsed != 0) {
    KeepReason(record);
    return call.ReturnLongint(parsed);
  }
  call.ReturnLongint(InstallFor(record, connection, identity));
}

// A certificate (PEM or DER; further PEM certificates after it are its
// chain), its private key (PEM, encrypted with the password or not, or DER)
// and an optional chain (PEM), all from BLOBs: 0; -1 invalid handle; -2 not
// a TLS stream; -3 no certificate; -4 no key, or one that does not match;
// -5 a client whose handshake has begun.
void UVO_TLSSetCertificateBLOB(CommandCall& call) {
  Wiped password(TextToBytes(TextView(call.Text(4)), abi::kCharsetUTF8));
  net::StreamRecord* record = nullptr;
  SSL* connection = nullptr;
  if (const std::int32_t refused = UsableStream(call.Longint(1), record, connection); refused != 0) {
    return call.ReturnLongint(refused);
  }
  bool refusedCertificate = false, refusedKey = false, refusedChain = false;
  const std::string certificateBytes = BlobBytes(call, 2, refusedCertificate);
  Wiped keyBytes(BlobBytes(call, 3, refusedKey));
  const std::string chainBytes = BlobBytes(call, 5, refusedChain);
  ERR_clear_error();
  std::vector<X509Ptr> certificates = ParseCertificates(certificateBytes);
  if (refusedCertificate || certificates.empty()) {
    ERR_raise(ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_ASSIGNED);
    KeepReason(record);
    return call.ReturnLongint(-3);
  }
  Identity identity;
  identity.certificate = std::move(certificates.front());
  for (std::size_t i = 1; i < certificates.size(); ++i) identity.chain.push_back(std::move(certificates[i]));
  if (!refusedChain && !chainBytes.empty()) {
    for (X509Ptr& next : ParseCertificates(chainBytes)) identity.chain.push_back(std::move(next));
  }
  identity.key = refusedKey ? nullptr : ReadKey(keyBytes.Value(), password.Value());
  if (identity.key == nullptr) {
    KeepReason(record);
    return call.ReturnLongint(-4);
  }
  call.ReturnLongint(InstallFor(record, connection, identity));
}

}  // namespace uvo::commands
