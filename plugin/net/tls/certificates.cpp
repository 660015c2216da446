#include "net/tls/certificates.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "net/tls/tls_layer.h"
#include "platform/files.h"

namespace uvo::tls {
namespace {

// A path OpenSSL can be given: not empty, and without a 0 byte, which would
// make OpenSSL open the file named by the bytes before it.
bool NamesFile(const std::string& path) { return !path.empty() && path.find('\0') == std::string::npos; }

// A path OpenSSL may open: one that names a regular file. Anything else is
// refused before OpenSSL sees it, as a missing file is, with the reason
// queued as a system error: a FIFO or a device would block the host in
// OpenSSL's open or read. (Checked by name, just before OpenSSL opens it.)
bool NamesRegularFile(const std::string& path) {
  if (!NamesFile(path)) return false;
  const int error = platform::RegularFileAt(path);
  if (error != 0) ERR_raise(ERR_LIB_SYS, error);
  return error == 0;
}

// One file attempt: the path when it names a file, skipped otherwise.
bool UseKey(SSL* connection, const std::string& path, int type) {
  return NamesRegularFile(path) && SSL_use_PrivateKey_file(connection, path.c_str(), type) == 1;
}

bool UseCertificate(SSL* connection, const std::string& path, int type) {
  return NamesRegularFile(path) && SSL_use_certificate_file(connection, path.c_str(), type) == 1;
}

void ForgetPassword(SSL* connection) {
  SSL_set_default_passwd_cb(connection, nullptr);
  SSL_set_default_passwd_cb_userdata(connection, nullptr);
}

std::string_view Fitting(std::string_view value, std::size_t limit) {
  return value.size() <= limit ? value : std::string_view{};
}

}  // namespace

void SecretBytes::Assign(std::string_view value) {
  Wipe();
  // Reserving first keeps the bytes in one buffer: an assign that grew the
  // string would leave a copy behind in the freed one.
  value_.reserve(value.size());
  value_.assign(value);
}

void SecretBytes::Wipe() {
  if (value_.capacity() > 0) OPENSSL_cleanse(value_.data(), value_.capacity());
  value_.clear();
}

CertificateFiles& DefaultServerCertificate() {
  static CertificateFiles files;
  return files;
}

void SetDefaultServerCertificate(std::string_view certificate, std::string_view key, std::string_view password,
                                 std::string_view chain) {
  CertificateFiles& files = DefaultServerCertificate();
  files.certificate = Fitting(certificate, kMaxCertificatePath);
  files.key = Fitting(key, kMaxCertificatePath);
  files.password.Assign(Fitting(password, kMaxPassword));
  files.chain = Fitting(chain, kMaxCertificatePath);
}

HostCertificateMap& ServerCertificateTable() {
  static HostCertificateMap table;
  return table;
}

int PasswordCallback(char* buffer, int size, int /*rwflag*/, void* data) {
  if (data == nullptr) return -1;
  const std::string& password = static_cast<const SecretBytes*>(data)->Value();
  // A password that does not fit in OpenSSL's buffer counts as empty.
  if (size < 0 || password.size() > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buffer, password.data(), password.size());
  return static_cast<int>(password.size());
}

void KeepTlsError(std::int32_t& lastTlsError) {
  const unsigned long code = ERR_get_error();
  if (code != 0) lastTlsError = static_cast<std::int32_t>(code);
  ERR_clear_error();
}

namespace {

// The first error of a certificate load: the attempt that failed first says
// why (a missing or undecryptable key), not the check that fails after it.
void KeepFirstError(std::int32_t& first) {
  if (first == 0) {
    KeepTlsError(first);
  } else {
    ERR_clear_error();
  }
}

// One step of a load (key, certificate): its attempts in order until one
// takes. Each failed attempt's first error is read before the next attempt
// runs, since OpenSSL's error queue keeps only the latest sixteen; the
// step's reason is that of its first failed attempt, kept only if no
// attempt took.
class LoadStep {
 public:
  bool Try(bool taken) {
    if (taken) {
      done_ = true;
    } else if (!done_) {
      KeepFirstError(reason_);
    }
    ERR_clear_error();
    return done_;
  }
  bool Done() const { return done_; }
  // The step's reason into firstError, if it failed and none came before.
  void Report(std::int32_t& firstError) const {
    if (!done_ && firstError == 0) firstError = reason_;
  }

 private:
  bool done_ = false;
  std::int32_t reason_ = 0;
};

// Key, certificate and chain into the connection; firstError gets the
// first error of the step that failed first (a step that succeeded in a
// later form leaves none).
std::int32_t LoadFiles(SSL* connection, const CertificateFiles& files, std::int32_t& firstError) {
  SSL_set_default_passwd_cb(connection, PasswordCallback);
  SSL_set_default_passwd_cb_userdata(connection, const_cast<SecretBytes*>(&files.password));
  // A file holding both key and certificate may be given in either place.
  LoadStep key;
  key.Try(UseKey(connection, files.key, SSL_FILETYPE_PEM)) ||
      key.Try(UseKey(connection, files.key, SSL_FILETYPE_ASN1)) ||
      key.Try(UseKey(connection, files.certificate, SSL_FILETYPE_PEM)) ||
      key.Try(UseKey(connection, files.certificate, SSL_FILETYPE_ASN1));
  // A missing key shows as a mismatch below, with this step's reason.
  key.Report(firstError);
  LoadStep certificate;
  certificate.Try(UseCertificate(connection, files.certificate, SSL_FILETYPE_PEM)) ||
      certificate.Try(UseCertificate(connection, files.certificate, SSL_FILETYPE_ASN1)) ||
      certificate.Try(UseCertificate(connection, files.key, SSL_FILETYPE_PEM)) ||
      certificate.Try(UseCertificate(connection, files.key, SSL_FILETYPE_ASN1));
  if (!files.chain.empty()) {
    // The chain's outcome replaces the certificate's.
    LoadStep chain;
    chain.Try(NamesRegularFile(files.chain) && SSL_use_certificate_chain_file(connection, files.chain.c_str()) == 1);
    chain.Report(firstError);
    if (!chain.Done()) {
      ForgetPassword(connection);
      return -3;
    }
  } else {
    certificate.Report(firstError);
    if (!certificate.Done()) {
      ForgetPassword(connection);
      return -3;
    }
  }
  const bool matches = SSL_check_private_key(connection) == 1;
  ForgetPassword(connection);
  if (!matches && key.Done() && firstError == 0) {
    // OpenSSL drops a key the certificate does not match when it takes the
    // certificate, and then says only that no key is there.
    firstError = static_cast<std::int32_t>(ERR_PACK(ERR_LIB_X509, 0, X509_R_KEY_VALUES_MISMATCH));
  }
  KeepFirstError(firstError);
  return matches ? 0 : -4;
}

}  // namespace

std::int32_t LoadCertificateInto(SSL* connection, const CertificateFiles& files, std::int32_t& lastTlsError) {
  ERR_clear_error();
  std::int32_t first = 0;
  const std::int32_t result = LoadFiles(connection, files, first);
  // Nothing to load (no paths) fails without an OpenSSL error: say so.
  if (result == -3 && first == 0) {
    first = static_cast<std::int32_t>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_NO_CERTIFICATE_ASSIGNED));
  }
  if (first != 0) lastTlsError = first;
  return result;
}

std::int32_t SetHostCertificate(std::int32_t id, std::string_view hostName, std::string_view certificate,
                                std::string_view key, const SecretBytes& password, std::string_view chain) {
  SeedRandom();
  HostCertificateMap& table = ServerCertificateTable();
  if (id == -1) {
    table.clear();
    return 0;
  }
  std::int32_t result = -1;
  // Streams that hold the old context keep their own reference to it.
  if (table.erase(id) != 0) result = 0;
  if (hostName.empty() || certificate.empty() || key.empty()) return result;

  ERR_clear_error();
  SslContextPtr context(SSL_CTX_new(TLS_server_method()));
  if (context == nullptr) {
    ERR_clear_error();
    return -3;
  }
  const std::string keyPath(key);
  const std::string certificatePath(certificate);
  const std::string chainPath(chain);
  SSL_CTX_set_default_passwd_cb(context.get(), PasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(context.get(), const_cast<SecretBytes*>(&password));
  if (!NamesRegularFile(keyPath) ||
      SSL_CTX_use_PrivateKey_file(context.get(), keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    result = -4;
  } else if (!NamesRegularFile(certificatePath) ||
             SSL_CTX_use_certificate_file(context.get(), certificatePath.c_str(), SSL_FILETYPE_PEM) != 1) {
    result = -3;
  } else if (!chainPath.empty() && (!NamesRegularFile(chainPath) || SSL_CTX_use_certificate_chain_file(
                                                                  context.get(), chainPath.c_str()) != 1)) {
    result = -3;
  } else if (SSL_CTX_check_private_key(context.get()) != 1) {
    result = -4;
  } else {
    result = 0;
  }
  SSL_CTX_set_default_passwd_cb(context.get(), nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(context.get(), nullptr);
  ERR_clear_error();
  if (result != 0) return result;
  table[id] = HostCertificate{std::string(hostName), std::move(context)};
  return 0;
}

namespace {

// The trust UVO_TLSSetTrust chose; unset = OpenSSL's defaults.
struct ClientTrust {
  bool set = false;
  std::string file;
  std::string folder;
};

ClientTrust& CurrentTrust() {
  static ClientTrust trust;
  return trust;
}

// The one store every client stream verifies with, and what its files
// looked like when it was loaded. A folder's certificates are read by
// OpenSSL as they are asked for and then kept: a folder whose listing
// changed (a certificate added, removed or renamed) is read afresh.
struct KeptStore {
  X509StorePtr store;
  std::string file;
  std::string folder;
  platform::FileStamp fileStamp;
  platform::FileStamp folderStamp;
};

KeptStore& Kept() {
  static KeptStore kept;
  return kept;
}

std::uint64_t& StoreLoads() {
  static std::uint64_t loads = 0;
  return loads;
}

// A default location: its environment variable (SSL_CERT_FILE,
// SSL_CERT_DIR) when set, else OpenSSL's built-in path.
std::string DefaultLocation(const char* variable, const char* builtIn) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : (builtIn != nullptr ? builtIn : "");
}

// A new store holding the trust: 0 and the store, or null with the reason
// kept in lastTlsError.
X509StorePtr LoadStore(const ClientTrust& trust, std::int32_t& lastTlsError) {
  ERR_clear_error();
  X509StorePtr store(X509_STORE_new());
  bool loaded = store != nullptr;
  if (loaded) {
    loaded = trust.set ? X509_STORE_load_locations(store.get(), trust.file.empty() ? nullptr : trust.file.c_str(),
                                                   trust.folder.empty() ? nullptr : trust.folder.c_str()) == 1
                       : X509_STORE_set_default_paths(store.get()) == 1;
  }
  KeepTlsError(lastTlsError);
  if (!loaded) return nullptr;
  ++StoreLoads();
  return store;
}

// The pin of a connection lives in its ex_data and goes with it.
void FreePin(void* /*parent*/, void* pin, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*argl*/, void* /*argp*/) {
  delete[] static_cast<unsigned char*>(pin);
}

int PinIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreePin);
  return index;
}

bool KeyDigest(X509* certificate, unsigned char (&digest)[kPinLength]) {
  if (certificate == nullptr) return false;
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  if (length <= 0) return false;
  unsigned int size = 0;
  const bool made = EVP_Digest(der, static_cast<std::size_t>(length), digest, &size, EVP_sha256(), nullptr) == 1 &&
                    size == kPinLength;
  OPENSSL_free(der);
  return made;
}

// Whether the connection was told whom to expect: a host name or an
// address the certificate must match.
bool ExpectsPeerName(SSL* connection) {
  X509_VERIFY_PARAM* param = SSL_get0_param(connection);
  if (X509_VERIFY_PARAM_get0_host(param, 0) != nullptr) return true;
  // Without an address OpenSSL queues an error: it is not one here.
  ERR_set_mark();
  char* address = X509_VERIFY_PARAM_get1_ip_asc(param);
  ERR_pop_to_mark();
  OPENSSL_free(address);
  return address != nullptr;
}

// Verification of a client connection. A pinned one: the chain is still
// verified (so that UVO_TLSErrorText can tell what the pin overrode), but
// the answer is whether the server's key is the pinned one. Otherwise the
// chain must verify and, since any trusted certificate would pass a chain
// check, the connection must have a name or address to match it against:
// without one (an empty host name) it is refused as a name mismatch.
int VerifyServer(X509_STORE_CTX* store, void* /*argument*/) {
  const int verified = X509_verify_cert(store);
  auto* connection = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (connection == nullptr) return verified;
  const auto* pin = static_cast<const unsigned char*>(SSL_get_ex_data(connection, PinIndex()));
  if (pin == nullptr) {
    if (verified == 1 && !ExpectsPeerName(connection)) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
      return 0;
    }
    return verified;
  }
  unsigned char digest[kPinLength];
  if (KeyDigest(X509_STORE_CTX_get0_cert(store), digest) && CRYPTO_memcmp(digest, pin, kPinLength) == 0) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::int32_t SetClientTrust(std::string_view file, std::string_view folder, std::int32_t& lastTlsError) {
  ClientTrust trust;
  trust.set = !file.empty() || !folder.empty();
  trust.file = file;
  trust.folder = folder;
  X509StorePtr store;
  if (trust.set) {
    // OpenSSL takes a folder without looking at it: one that is not there
    // is refused here, not found out at the first handshake.
    std::error_code error;
    if ((!trust.file.empty() && !NamesRegularFile(trust.file)) ||
        (!trust.folder.empty() && (!NamesFile(trust.folder) || !std::filesystem::is_directory(trust.folder, error)))) {
      ERR_clear_error();
      return -3;
    }
    // The setting is loaded once, here, and kept for every stream.
    store = LoadStore(trust, lastTlsError);
    if (store == nullptr) return -3;
  }
  CurrentTrust() = std::move(trust);
  KeptStore& kept = Kept();
  kept = KeptStore{};
  if (store != nullptr) {
    kept.store = std::move(store);
    kept.file = CurrentTrust().file;
    kept.folder = CurrentTrust().folder;
    kept.fileStamp = platform::StampOfNativePath(kept.file);
    kept.folderStamp = platform::StampOfNativePath(kept.folder);
  }
  return 0;
}

X509_STORE* ClientTrustStore(std::int32_t& lastTlsError) {
  const ClientTrust& trust = CurrentTrust();
  const std::string file =
      trust.set ? trust.file : DefaultLocation(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  const std::string folder =
      trust.set ? trust.folder : DefaultLocation(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  const platform::FileStamp fileStamp = platform::StampOfNativePath(file);
  const platform::FileStamp folderStamp = platform::StampOfNativePath(folder);
  KeptStore& kept = Kept();
  if (kept.store != nullptr && kept.file == file && kept.folder == folder && kept.fileStamp == fileStamp &&
      kept.folderStamp == folderStamp) {
    return kept.store.get();
  }
  // Streams that verify with the old store hold their own reference to it.
  kept = KeptStore{};
  X509StorePtr store = LoadStore(trust, lastTlsError);
  if (store == nullptr) return nullptr;
  kept.store = std::move(store);
  kept.file = file;
  kept.folder = folder;
  kept.fileStamp = fileStamp;
  kept.folderStamp = folderStamp;
  return kept.store.get();
}

std::uint64_t ClientTrustLoads() { return StoreLoads(); }

void ApplyClientTrust(SSL_CTX* context) {
  // Every client context gets the same call-back; what it does for a
  // connection it reads from that connection (its pin).
  SSL_CTX_set_cert_verify_callback(context, VerifyServer, nullptr);
}

bool IsPinned(SSL* connection) {
  const int index = PinIndex();
  return connection != nullptr && index >= 0 && SSL_get_ex_data(connection, index) != nullptr;
}

const unsigned char* PinOf(SSL* connection) {
  const int index = PinIndex();
  return connection != nullptr && index >= 0 ? static_cast<const unsigned char*>(SSL_get_ex_data(connection, index))
                                              : nullptr;
}

bool ParsePin(std::string_view text, unsigned char (&digest)[kPinLength]) {
  constexpr std::string_view kPrefix = "sha256//";
  if (text.substr(0, kPrefix.size()) == kPrefix) text.remove_prefix(kPrefix.size());
  if (text.size() == 2 * kPinLength) {
    for (std::size_t i = 0; i < kPinLength; ++i) {
      const int high = HexValue(text[2 * i]);
      const int low = HexValue(text[2 * i + 1]);
      if (high < 0 || low < 0) return false;
      digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
  }
  // 32 bytes in base64: 43 characters and one "=".
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') return false;
  for (const char c : text.substr(0, 43)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  }
  unsigned char decoded[33];
  if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33) return false;
  std::memcpy(digest, decoded, kPinLength);
  return true;
}

bool PinServerKey(SSL* connection, const unsigned char* digest) {
  const int index = PinIndex();
  if (connection == nullptr || index < 0) return false;
  unsigned char* copy = nullptr;
  if (digest != nullptr) {
    copy = new (std::nothrow) unsigned char[kPinLength];
    if (copy == nullptr) return false;
    std::memcpy(copy, digest, kPinLength);
  }
  delete[] static_cast<unsigned char*>(SSL_get_ex_data(connection, index));
  // The context's call-back (ApplyClientTrust) reads it.
  SSL_set_ex_data(connection, index, copy);
  return true;
}

void ReleaseCertificates() {
  ServerCertificateTable().clear();
  CertificateFiles& files = DefaultServerCertificate();
  files.certificate.clear();
  files.key.clear();
  files.password.Wipe();
  files.chain.clear();
  CurrentTrust() = ClientTrust{};
  Kept() = KeptStore{};
}

}  // namespace uvo::tls
